/*
 * Reads, checks and writes the mail store settings as strings under kStoreKey: which backing to
 * use, and the IMAP account's host, port, security, user, password file, fingerprint and idle
 * renewal. LoadAccount and SaveAccount convert between those strings and an Account.
 * SetAccountValue checks and applies one named setting at a time and returns a message when it
 * refuses. The password is fetched separately from a 0600 file or the secret store, and EndpointOf
 * joins it with the account. LocalStateFolder derives a per-account folder from the account's
 * name.
 */
#include "platform/store/imap/imapaccount.h"

#include "platform/core/registry.h"
#include "platform/store/imap/imaplog.h"
#include "platform/store/imap/secretstore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::imap {
namespace {

constexpr const char* kBacking = "backing";
constexpr const char* kHost = "imapHost";
constexpr const char* kPort = "imapPort";
constexpr const char* kSecurity = "imapSecurity";
constexpr const char* kUser = "imapUser";
constexpr const char* kPasswordFile = "imapPasswordFile";
constexpr const char* kFingerprint = "imapFingerprint";
constexpr const char* kIdleRenew = "imapIdleRenew";

// Only the whole string as a decimal from 10 to Account::kLongestIdleRenew passes; "30s" and " 30"
// fail, which is why callers trim first.
bool parseIdleRenew(const std::string& text, std::uint32_t& seconds) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 10 ||
        value > Account::kLongestIdleRenew)
        return false;
    seconds = value;
    return true;
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    // Trims only spaces and tabs; an all-blank string gives an empty one.
    std::size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos)
        return {};
    std::size_t to = text.find_last_not_of(" \t");
    return text.substr(from, to - from + 1);
}

bool parsePort(const std::string& text, std::uint16_t& port) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Checking 65535 before the narrowing cast keeps 70000 from wrapping; 0 is refused, and a
    // failure leaves port untouched.
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::string homeFolder() {
    // HOME wins when set and non-empty, then the password database entry, then "/".
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    const passwd* user = ::getpwuid(::getuid());
    return user && user->pw_dir ? user->pw_dir : "/";
}

std::string absolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/')
        return path;
    // Only a leading "~/" is expanded, and substr(1) keeps its slash: "~/pw" becomes the home
    // folder plus "/pw". "~user/x" is taken as relative.
    if (path.rfind("~/", 0) == 0)
        return homeFolder() + path.substr(1);
    char here[4096];
    // When the working directory cannot be read, the relative path is returned unchanged.
    if (!::getcwd(here, sizeof here))
        return path;
    return std::string(here) + "/" + path;
}

std::string modeText(mode_t mode) {
    char text[8];
    // Keeps permission and special bits and prints four octal digits, e.g. "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

const char* BackingName(Backing backing) {
    return backing == Backing::Imap ? "imap" : "maildir";
}

Backing ConfiguredBacking() {
    // A missing setting defaults to "maildir" and passes silently; only unknown values are logged.
    std::string value = lowerCase(trimmed(RegReadString(kStoreKey, kBacking, "maildir")));
    if (value == "imap")
        return Backing::Imap;
    if (value != "maildir")
        qCWarning(lcImap) << "unknown store backing" << value.c_str()
                          << "- using the Maildir store";
    return Backing::Maildir;
}

void SaveBacking(Backing backing) {
    RegWriteString(kStoreKey, kBacking, BackingName(backing));
}

const char* SecurityName(Security security) {
    switch (security) {
    case Security::StartTls:
        return "starttls";
    case Security::Plain:
        return "plain";
    case Security::Imaps:
        // Imaps breaks out to the common return, so any value outside the enumerators also reads
        // "imaps".
        break;
    }
    return "imaps";
}

bool ParseSecurity(const std::string& text, Security& security) {
    std::string value = lowerCase(trimmed(text));
    // "tls" and "ssl" are aliases and are saved back as "imaps"; on failure security is left
    // unchanged.
    if (value == "imaps" || value == "tls" || value == "ssl")
        security = Security::Imaps;
    else if (value == "starttls")
        security = Security::StartTls;
    else if (value == "plain")
        security = Security::Plain;
    else
        return false;
    return true;
}

std::uint16_t Account::EffectivePort() const {
    if (port != 0)
        return port;
    // Port 0 means unset: 993 for IMAPS, 143 for STARTTLS and plain.
    return security == Security::Imaps ? 993 : 143;
}

bool Account::Complete(std::string& missing) const {
    // Reports only the first missing field, host before user.
    if (host.empty())
        missing = "host";
    else if (user.empty())
        missing = "user";
    else
        return true;
    return false;
}

std::string Account::Name() const {
    return user + "@" + host + ":" + std::to_string(EffectivePort());
}

Account LoadAccount() {
    Account account;
    account.host = trimmed(RegReadString(kStoreKey, kHost, ""));
    std::uint16_t port = 0;
    if (parsePort(trimmed(RegReadString(kStoreKey, kPort, "")), port))
        account.port = port;
    // Not trimmed here because ParseSecurity trims.
    std::string security = RegReadString(kStoreKey, kSecurity, "imaps");
    if (!ParseSecurity(security, account.security)) {
        // Never weaker than asked for: an unreadable value means IMAPS.
        qCWarning(lcImap) << "unknown IMAP security" << security.c_str() << "- using imaps";
        account.security = Security::Imaps;
    }
    account.user = RegReadString(kStoreKey, kUser, "");
    account.passwordFile = RegReadString(kStoreKey, kPasswordFile, "");
    account.fingerprint = NormalizeFingerprint(RegReadString(kStoreKey, kFingerprint, ""));
    std::uint32_t renew = 0;
    if (parseIdleRenew(trimmed(RegReadString(kStoreKey, kIdleRenew, "")), renew))
        account.idleRenewSeconds = renew;
    return account;
}

void SaveAccount(const Account& account) {
    RegWriteString(kStoreKey, kHost, account.host);
    // An unset port or renewal (0) is written empty, which the parsers reject on load, so the
    // field keeps its default.
    RegWriteString(kStoreKey, kPort, account.port ? std::to_string(account.port) : "");
    RegWriteString(kStoreKey, kSecurity, SecurityName(account.security));
    RegWriteString(kStoreKey, kUser, account.user);
    RegWriteString(kStoreKey, kPasswordFile, account.passwordFile);
    RegWriteString(kStoreKey, kFingerprint, account.fingerprint);
    RegWriteString(kStoreKey, kIdleRenew,
                   account.idleRenewSeconds ? std::to_string(account.idleRenewSeconds) : "");
}

// The backing is returned through its own parameter, not the account. Host and user accept an
// empty value; port, fingerprint and idle-renew treat empty as clearing.
bool SetAccountValue(Account& account, Backing& backing, const std::string& name,
                     const std::string& value, std::string& error) {
    std::string text = trimmed(value);
    if (name == "backing") {
        std::string wanted = lowerCase(text);
        if (wanted != "imap" && wanted != "maildir") {
            error = "backing is \"maildir\" or \"imap\"";
            return false;
        }
        backing = wanted == "imap" ? Backing::Imap : Backing::Maildir;
    } else if (name == "host") {
        if (text.find_first_of(" /\r\n") != std::string::npos) {
            error = "a host is a name or an address";
            return false;
        }
        account.host = text;
    } else if (name == "port") {
        std::uint16_t port = 0;
        // Empty resets port to 0, so EffectivePort picks the default.
        if (!text.empty() && !parsePort(text, port)) {
            error = "a port is a number from 1 to 65535";
            return false;
        }
        account.port = port;
    } else if (name == "security") {
        if (!ParseSecurity(text, account.security)) {
            error = "security is \"imaps\", \"starttls\" or \"plain\" (this machine only)";
            return false;
        }
    } else if (name == "user") {
        if (text.find_first_of("\r\n") != std::string::npos) {
            error = "a user name is one line";
            return false;
        }
        account.user = text;
    } else if (name == "password-file") {
        // Stored absolute so it resolves the same from any working directory; an empty value makes
        // ReadPassword use the secret store.
        account.passwordFile = absolutePath(text);
    } else if (name == "fingerprint") {
        std::string fingerprint = NormalizeFingerprint(text);
        // Empty input clears the pin; non-empty input that normalises to nothing is refused.
        if (!text.empty() && fingerprint.empty()) {
            error = "a fingerprint is the certificate's SHA-256 digest: 64 hexadecimal digits, "
                    "colons allowed";
            return false;
        }
        account.fingerprint = fingerprint;
    } else if (name == "idle-renew") {
        std::uint32_t seconds = 0;
        if (!text.empty() && !parseIdleRenew(text, seconds)) {
            error = "idle-renew is a number of seconds from 10 to 1740";
            return false;
        }
        account.idleRenewSeconds = seconds;
    } else if (name == "password") {
        error = "the password is never kept in the settings: store it with `tarnix store "
                "account password`, or name a file of mode 0600 with password-file=PATH";
        return false;
    } else {
        error = "unknown setting " + name +
                " (backing, host, port, security, user, password-file, fingerprint, idle-renew)";
        return false;
    }
    return true;
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    // The checks run through fstat on the open descriptor, so they and the read concern the same
    // file. O_NONBLOCK keeps opening a FIFO from waiting for a writer; the regular-file check then
    // refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (ok && !S_ISREG(info.st_mode)) {
        error = "the password file " + path + " is not a regular file";
        ok = false;
    } else if (ok && info.st_uid != ::geteuid()) {
        error = "the password file " + path + " belongs to another user";
        ok = false;
    } else if (ok && (info.st_mode & 07777) != 0600) {
        error = "the password file " + path + " has mode " + modeText(info.st_mode) +
                "; it must be 0600 (readable and writable by you alone): chmod 600 " + path;
        ok = false;
    }
    std::string text;
    if (ok) {
        char buffer[4096];
        ssize_t n;
        // Reading ends at end of file or once the text holds at least 65536 bytes.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
            text.append(buffer, static_cast<std::size_t>(n));
        if (n < 0) {
            error = "cannot read the password file " + path + ": " + std::strerror(errno);
            ok = false;
        }
    }
    ::close(fd);
    if (!ok)
        return false;
    // The password is the first line without its terminator; the read buffer is then zeroed so the
    // file's contents do not remain in it.
    std::size_t end = text.find_first_of("\r\n");
    password = text.substr(0, end);
    std::fill(text.begin(), text.end(), '\0');
    if (password.empty()) {
        error = "the password file " + path + " is empty";
        return false;
    }
    return true;
}

bool ReadPassword(const Account& account, std::string& password, std::string& error) {
    // A named password file takes precedence over the secret store.
    if (!account.passwordFile.empty())
        return ReadPasswordFile(account.passwordFile, password, error);
    return LookupSecret(account.host, account.user, password, error);
}

std::string LocalStateFolder(const Account& account) {
    std::string base;
    // XDG_DATA_HOME counts only when absolute; otherwise ~/.local/share is used.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        base = data;
    else
        base = homeFolder() + "/.local/share";
    std::string name = account.Name();
    // E.g. user "a/b" at host h with IMAPS gives the folder "a_b@h:993"; a leading '.' becomes '_'
    // so the folder is not hidden.
    std::replace(name.begin(), name.end(), '/', '_');
    if (name.front() == '.')
        name.front() = '_';
    return base + "/tarnix/imap/" + name;
}

// The password is taken by value and moved in, so a caller that moves theirs avoids a copy.
Endpoint EndpointOf(const Account& account, std::string password) {
    Endpoint endpoint;
    endpoint.host = account.host;
    endpoint.port = account.EffectivePort();
    endpoint.security = account.security;
    endpoint.user = account.user;
    endpoint.password = std::move(password);
    endpoint.pinnedSha256 = account.fingerprint;
    return endpoint;
}

} // namespace platform::imap
