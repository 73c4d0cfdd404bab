// tarnix store account ...: shows, sets and tests the IMAP account the store
// works on (and which backing the store uses).
//
//   store account                       the settings, the password never
//   store account set NAME=VALUE...     backing, host, port, security, user,
//                                       password-file, fingerprint, idle-renew
//                                       (empty: cleared)
//   store account password              keeps a password read from standard
//                                       input in the desktop's secret store
//   store account test                  logs in, lists the folders, says what
//                                       was found and what is missing
#include "command.h"
#include "store_account.h"

#include "platform/store/imap/imapaccount.h"
#include "platform/store/imap/imapconnection.h"
#include "platform/store/imap/imapstore.h"
#include "platform/store/imap/secretstore.h"

#include <cstdio>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace tarnix {
namespace {

using namespace platform::imap;

// Security::Imaps and any value outside the listed cases fall through to the shared imaps text.
const char* securityText(Security security) {
    switch (security) {
    case Security::StartTls:
        return "starttls (STARTTLS on the plain port)";
    case Security::Plain:
        return "plain (no encryption: this machine only)";
    case Security::Imaps:
        break;
    }
    return "imaps (TLS from the first byte)";
}

// The password itself is never printed, only where it is read from.
int show() {
    Account account = LoadAccount();
    std::printf("backing      %s\n", BackingName(ConfiguredBacking()));
    std::printf("host         %s\n", account.host.empty() ? "(none)" : account.host.c_str());
    // A stored port of 0 means unset; EffectivePort supplies the default and the line is marked
    // "(default)". The same holds for idle-renew below.
    std::printf("port         %u%s\n", account.EffectivePort(), account.port ? "" : " (default)");
    std::printf("security     %s\n", securityText(account.security));
    std::printf("user         %s\n", account.user.empty() ? "(none)" : account.user.c_str());
    if (account.passwordFile.empty())
        std::printf("password     from the desktop's secret store\n");
    else
        std::printf("password     from the file %s\n", account.passwordFile.c_str());
    if (account.fingerprint.empty())
        std::printf("fingerprint  none: the certificate is verified against the system's "
                    "authorities\n");
    else
        std::printf("fingerprint  %s (pinned)\n", account.fingerprint.c_str());
    std::printf("idle-renew   %u seconds%s\n", account.EffectiveIdleRenew(),
                account.idleRenewSeconds ? "" : " (default)");
    // The local state folder is printed only when both host and user are set.
    if (!account.host.empty() && !account.user.empty())
        std::printf("local state  %s\n", LocalStateFolder(account).c_str());
    return kExitOk;
}

// Every pair is applied to in-memory copies first. The first pair without '=' or rejected by
// SetAccountValue returns a usage error before anything is saved, so a bad pair leaves the stored
// settings as they were.
int set(const std::vector<std::string>& pairs) {
    Account account = LoadAccount();
    Backing backing = ConfiguredBacking();
    for (const std::string& pair : pairs) {
        // The split is at the first '=', so the value may contain '=': "password-file=/a=b" sets
        // password-file to "/a=b". "host=" passes an empty value.
        std::size_t equals = pair.find('=');
        if (equals == std::string::npos) {
            PrintError("account set: NAME=VALUE, not " + pair);
            return kExitUsage;
        }
        std::string error;
        if (!SetAccountValue(account, backing, pair.substr(0, equals), pair.substr(equals + 1),
                             error)) {
            PrintError("account set: " + error);
            return kExitUsage;
        }
    }
    // Account and backing are both saved, even when the pairs changed only one of them. Afterwards
    // the resulting settings are shown.
    SaveAccount(account);
    SaveBacking(backing);
    return show();
}

std::string readPassword() {
    // The prompt and the closing newline go to standard error so standard output stays clean.
    // Piped input gets neither a prompt nor any terminal changes.
    bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "password: ");
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        // Only ECHO is cleared: the line is still read in canonical mode and ends at Enter.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    // Only the first line of the input is taken as the password.
    std::getline(std::cin, password);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    // A trailing CR from input with CRLF line ends is removed from the password.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

int password() {
    Account account = LoadAccount();
    std::string missing;
    // Complete names the first missing setting in `missing`; the secret store needs host and user
    // to file the password under.
    if (!account.Complete(missing)) {
        PrintError("account password: set the " + missing + " first");
        return kExitError;
    }
    std::string secret = readPassword();
    if (secret.empty()) {
        PrintError("account password: no password given");
        return kExitUsage;
    }
    std::string error;
    // The password is filed under host and user, so changing either one later needs the password
    // stored again.
    if (!StoreSecret(account.host, account.user, secret, error)) {
        PrintError(error);
        return kExitError;
    }
    std::printf("the password of %s on %s is in the desktop's secret store\n", account.user.c_str(),
                account.host.c_str());
    // The note is printed because, as it says, a set password file is used in place of the stored
    // password.
    if (!account.passwordFile.empty())
        std::printf("note: the password file %s is used as long as it is set "
                    "(tarnix store account set password-file=)\n",
                    account.passwordFile.c_str());
    return kExitOk;
}

// Missing and any other source give an empty suffix.
const char* sourceText(ImapStore::SpecialSource source) {
    switch (source) {
    case ImapStore::SpecialSource::SpecialUse:
        return " (marked by the server)";
    case ImapStore::SpecialSource::File:
        return " (named by the special-folder file)";
    default:
        return "";
    }
}

int test() {
    Account account = LoadAccount();
    // A Maildir backing only prints a note; the IMAP test still runs.
    if (ConfiguredBacking() != Backing::Imap)
        std::printf("note: the store works on the Maildir (backing maildir); testing the IMAP "
                    "account all the same\n");
    std::string missing;
    if (!account.Complete(missing)) {
        PrintError("the account has no " + missing + ": tarnix store account set " + missing +
                   "=...");
        return kExitError;
    }
    std::string secret, error;
    // ReadPassword supplies the secret from wherever the account takes it: the password file or
    // the secret store.
    if (!ReadPassword(account, secret, error)) {
        PrintError(error);
        return kExitError;
    }
    Endpoint endpoint = EndpointOf(account, secret);
    std::printf("connecting to %s:%u (%s)\n", account.host.c_str(), account.EffectivePort(),
                SecurityName(account.security));
    Connection connection;
    Connection::Failure failure = Connection::Failure::None;
    if (!connection.Open(endpoint, error, &failure)) {
        PrintError(error);
        // The peer fingerprint is read even after a failed open; it is offered for pinning only
        // when the failure was TLS and a certificate was actually seen.
        const std::string& seen = connection.transport().PeerFingerprint();
        if (failure == Connection::Failure::Tls && !seen.empty()) {
            std::fprintf(stderr,
                         "the server's certificate has the SHA-256 fingerprint\n  %s\n"
                         "if this is your own server with a certificate of its own (compare the "
                         "fingerprint on the server: openssl x509 -noout -fingerprint -sha256 -in "
                         "CERT), pin it:\n  tarnix store account set fingerprint=%s\n",
                         seen.c_str(), seen.c_str());
        }
        return kExitError;
    }
    const Transport& transport = connection.transport();
    if (!transport.IsEncrypted())
        std::printf("connection: not encrypted (this machine only)\n");
    else if (transport.AcceptedByPin())
        std::printf("connection: encrypted; the certificate is the pinned one\n");
    else
        std::printf("connection: encrypted; the certificate is verified (SHA-256 %s)\n",
                    transport.PeerFingerprint().c_str());
    std::printf("logged in as %s\n", account.user.c_str());
    std::string offered, lacking;
    // Each capability is appended with a leading blank to one of two strings. "offered" prints
    // straight after the colon. "lacking" skips its first blank because its label already ends in
    // one: " IDLE MOVE" prints as "IDLE MOVE".
    for (const char* capability :
         {"IDLE", "NOTIFY", "MOVE", "UIDPLUS", "SPECIAL-USE", "NAMESPACE", "LITERAL+"})
        (connection.Has(capability) ? offered : lacking) += std::string(" ") + capability;
    std::printf("the server offers:%s\n", offered.c_str());
    if (!lacking.empty())
        std::printf("the server lacks: %s\n", lacking.c_str() + 1);
    // NOTIFY is preferred over IDLE; without either, the folders are polled.
    std::printf("notifications: %s\n",
                connection.Has("NOTIFY") ? "NOTIFY (one connection for all watched folders)"
                : connection.Has("IDLE") ? "IDLE (one connection per watched folder)"
                                         : "none: the folders are asked every 30 seconds");
    // The move method is chosen the same way: MOVE first, then UIDPLUS, then plain copy and flag.
    std::printf("moves: %s\n", connection.Has("MOVE") ? "UID MOVE"
                               : connection.Has("UIDPLUS")
                                   ? "UID COPY, STORE \\Deleted and UID EXPUNGE"
                                   : "UID COPY and STORE \\Deleted (the moved message "
                                     "stays marked deleted until the mail client "
                                     "expunges it)");
    // The probe connection is closed before ImapStore opens a connection of its own.
    connection.Close();

    ImapStore store(endpoint, LocalStateFolder(account));
    if (!store.Open(error)) {
        PrintError(error);
        return kExitError;
    }
    std::vector<ImapStore::Folder> folders;
    if (platform::Failed(store.TopLevelFolders(folders))) {
        PrintError("cannot list the folders");
        return kExitError;
    }
    std::string names;
    // The top-level folder names are joined with ", ". With no folders, nothing follows
    // "folders:".
    for (const auto& folder : folders)
        names += (names.empty() ? "" : ", ") + folder.display;
    std::printf("folders: %s\n", names.c_str());
    std::printf("special folders:\n");
    // kinds[kind] is the name of the special folder with that index.
    const char* kinds[] = {"inbox", "outbox", "sent", "deleted", "drafts"};
    for (int kind = 0; kind < platform::kSpecialFolderCount; ++kind) {
        ImapStore::Folder found;
        ImapStore::SpecialSource source = ImapStore::SpecialSource::Missing;
        platform::HRESULT result = store.SpecialFolder(kind, false, found, &source);
        // There are three outcomes: found, with where its name came from; not there but already
        // named, so it will be made on first use; or no name at all.
        if (result == platform::S_OK)
            std::printf("  %-8s %s%s\n", kinds[kind], found.display.c_str(), sourceText(source));
        else if (!found.display.empty())
            std::printf("  %-8s missing: \"%s\" is made when it is first used\n", kinds[kind],
                        found.display.c_str());
        else
            std::printf("  %-8s missing, and the special-folder file names none\n", kinds[kind]);
    }
    std::printf("the program's folders:\n");
    // Only exact matches among the top-level display names count, so a folder nested elsewhere
    // shows as missing.
    for (const char* wanted : {"Spam", "Spam (filtered)"}) {
        bool there = false;
        for (const auto& folder : folders)
            there = there || folder.display == wanted;
        std::printf("  %-16s %s\n", wanted,
                    there ? "found" : "missing: made when the program starts");
    }
    std::printf("special-folder file: %s/tarnix-special-folders\n",
                LocalStateFolder(account).c_str());
    return kExitOk;
}

} // namespace

int StoreAccountCommand(const std::vector<std::string>& args) {
    if (args.empty())
        return show();
    // "set" needs at least one pair. {"set","host=x","port=993"} passes {"host=x","port=993"},
    // while a bare "set" falls through to the usage error.
    if (args[0] == "set" && args.size() > 1)
        return set({args.begin() + 1, args.end()});
    // "password" and "test" take no further words; any extra word gives the usage error.
    if (args[0] == "password" && args.size() == 1)
        return password();
    if (args[0] == "test" && args.size() == 1)
        return test();
    PrintError("store account [set NAME=VALUE... | password | test]");
    return kExitUsage;
}

} // namespace tarnix
