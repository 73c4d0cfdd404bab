#pragma once
// tarnix store account: the mail store's backing and the IMAP account.
#include <string>
#include <vector>

namespace tarnix {

// `args` are the words after "account".
int StoreAccountCommand(const std::vector<std::string>& args);

} // namespace tarnix
