#pragma once
// The IMAP password in the desktop's secret store (the Secret Service on the
// session bus: GNOME Keyring, KWallet, KeePassXC, ...), through libsecret.
// Items carry the attributes service "tarnix-imap", server HOST and user
// USER, so `secret-tool store --label=Tarnix service tarnix-imap server HOST
// user USER` stores one too.
//
// Many machines have no secret service (a server, a minimal desktop, a
// session without D-Bus): the error then says so plainly and names the
// alternative, a password file.
#include <string>

namespace platform::imap {

bool LookupSecret(const std::string& server, const std::string& user, std::string& password,
                  std::string& error);
bool StoreSecret(const std::string& server, const std::string& user, const std::string& password,
                 std::string& error);

} // namespace platform::imap
