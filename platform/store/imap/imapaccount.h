#pragma once
// Which mail store the store layer works on, and the one IMAP account.
//
// Both live in the settings (the registry layer's INI file of the current
// user), under HKEY_CURRENT_USER\Software\Vantor\Filtrum\Store:
//
//   backing           "maildir" (the default) or "imap"
//   imapHost          the server's name
//   imapPort          its port; empty: 993 for imaps, 143 otherwise
//   imapSecurity      "imaps" (the default), "starttls", or "plain" (this machine only)
//   imapUser          the user name
//   imapPasswordFile  a file holding the password (mode 0600, yours); empty:
//                     the desktop's secret store
//   imapFingerprint   the pinned SHA-256 fingerprint of a self-signed server's
//                     certificate ("AB:CD:..."), empty when the certificate
//                     is verified the ordinary way
//   imapIdleRenew     seconds after which a waiting IDLE is ended, the folder
//                     checked and the IDLE begun again (10 to 1740; empty:
//                     1500); lower it for a network that drops quiet
//                     connections sooner
//
// The password itself is never written to the settings, and never logged.
#include "platform/store/imap/imapconnection.h"

#include <cstdint>
#include <string>

namespace platform::imap {

inline constexpr const char* kStoreKey = "HKEY_CURRENT_USER\\Software\\Vantor\\Filtrum\\Store";

enum class Backing { Maildir, Imap };

// The backing the settings choose; an unknown value means Maildir (and says
// so in the log).
Backing ConfiguredBacking();
void SaveBacking(Backing backing);
const char* BackingName(Backing backing);

struct Account {
    std::string host;
    std::uint16_t port = 0;
    Security security = Security::Imaps;
    std::string user;
    std::string passwordFile;
    std::string fingerprint;
    std::uint32_t idleRenewSeconds = 0; // 0: kDefaultIdleRenew

    static constexpr std::uint32_t kDefaultIdleRenew = 1500;
    static constexpr std::uint32_t kLongestIdleRenew = 1740; // servers end an IDLE after 30 minutes

    std::uint16_t EffectivePort() const;
    std::uint32_t EffectiveIdleRenew() const {
        return idleRenewSeconds ? idleRenewSeconds : kDefaultIdleRenew;
    }
    // False (and the first missing setting) when it cannot be used.
    bool Complete(std::string& missing) const;
    // "user@host:port": how the account is named in messages and folders.
    std::string Name() const;
};

const char* SecurityName(Security security);
bool ParseSecurity(const std::string& text, Security& security);

Account LoadAccount();
void SaveAccount(const Account& account);

// Changes one setting by its name in `tarnix store account set` ("backing",
// "host", "port", "security", "user", "password-file", "fingerprint",
// "idle-renew"); an empty value clears it. False, and why, for an unknown name or a value
// that cannot be used; nothing changes then.
bool SetAccountValue(Account& account, Backing& backing, const std::string& name,
                     const std::string& value, std::string& error);

// The password: from the password file, else from the desktop's secret
// store. False with a message that says what to do.
bool ReadPassword(const Account& account, std::string& password, std::string& error);
// A password file must be a regular file of the user's own with mode 0600;
// its first line is the password.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error);

// Where the store keeps what it knows of this account on this machine
// (folder ids, message id epochs, the special-folder file):
// $XDG_DATA_HOME/tarnix/imap/NAME, else ~/.local/share/tarnix/imap/NAME.
std::string LocalStateFolder(const Account& account);

Endpoint EndpointOf(const Account& account, std::string password);

} // namespace platform::imap
