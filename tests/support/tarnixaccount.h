#pragma once
// Points the settings of this process (and of every process that shares its
// TARNIX_REGISTRY_DIR) at an account on the test server: the IMAP backing,
// IMAPS to "localhost" with the server's certificate pinned, and a password
// file of mode 0600 in `folder`. The program-level tests use it as they are.
// `port`: where to connect instead of the server's IMAPS port (a Relay).
#include "platform/store/imap/imapaccount.h"
#include "tests/support/dovecot.h"

#include "platform/core/atomicfile.h"

#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace imaptesting {

inline void ConfigureTarnixAccount(const Dovecot& server, const std::string& user,
                                   const std::string& folder, std::uint16_t port = 0) {
    std::string passwordFile = folder + "/imap-password";
    if (!platform::WriteFileAtomically(passwordFile, std::string(Dovecot::kPassword) + "\n") ||
        ::chmod(passwordFile.c_str(), 0600) != 0)
        throw std::runtime_error("cannot write " + passwordFile);
    platform::imap::Account account;
    platform::imap::Backing backing = platform::imap::Backing::Imap;
    std::string error;
    const std::pair<const char*, std::string> settings[] = {
        {"host", "localhost"},           {"port", std::to_string(port ? port : server.imapsPort())},
        {"security", "imaps"},           {"user", user},
        {"password-file", passwordFile}, {"fingerprint", server.certificate().fingerprint},
    };
    for (const auto& [name, value] : settings)
        if (!platform::imap::SetAccountValue(account, backing, name, value, error))
            throw std::runtime_error(error);
    platform::imap::SaveAccount(account);
    platform::imap::SaveBacking(backing);
}

} // namespace imaptesting
