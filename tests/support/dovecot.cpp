/*
 * Runs a private Dovecot IMAP server for tests and tears it down afterwards. The constructor makes
 * a temporary folder, picks the account the server will run as, and creates an OpenSSL
 * certificate. Start chooses two loopback ports, writes the configuration, certificate and key
 * into the folder, then forks and execs Dovecot in the foreground, polling until the plain IMAP
 * port greets with "* OK". Stop, Kill and the destructor end the server's whole process group, and
 * the destructor then deletes the folder. Ports kept from the first Start are reused by later
 * Starts, so a restarted server keeps its addresses.
 */
#include "tests/support/dovecot.h"

#include "platform/core/atomicfile.h"
#include "platform/core/tempdir.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <ftw.h>
#include <grp.h>
#include <memory>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace imaptesting {
namespace {

// What Dovecot 2.3 offers after login; the options take some away.
constexpr const char* kCapabilities[] = {"IMAP4rev1",
                                         "SASL-IR",
                                         "LOGIN-REFERRALS",
                                         "ID",
                                         "ENABLE",
                                         "IDLE",
                                         "SORT",
                                         "SORT=DISPLAY",
                                         "THREAD=REFERENCES",
                                         "THREAD=REFS",
                                         "THREAD=ORDEREDSUBJECT",
                                         "MULTIAPPEND",
                                         "URL-PARTIAL",
                                         "CATENATE",
                                         "UNSELECT",
                                         "CHILDREN",
                                         "NAMESPACE",
                                         "UIDPLUS",
                                         "LIST-EXTENDED",
                                         "I18NLEVEL=1",
                                         "CONDSTORE",
                                         "QRESYNC",
                                         "ESEARCH",
                                         "ESORT",
                                         "SEARCHRES",
                                         "WITHIN",
                                         "CONTEXT=SEARCH",
                                         "LIST-STATUS",
                                         "BINARY",
                                         "MOVE",
                                         "SNIPPET=FUZZY",
                                         "PREVIEW=FUZZY",
                                         "PREVIEW",
                                         "STATUS=SIZE",
                                         "SAVEDATE",
                                         "LITERAL+",
                                         "NOTIFY",
                                         "SPECIAL-USE"};

// Returns the first of three fixed paths that is executable, or an empty string; Missing treats
// the empty result as "not installed".
std::string findDovecot() {
    for (const char* path : {"/usr/sbin/dovecot", "/usr/local/sbin/dovecot", "/sbin/dovecot"})
        if (::access(path, X_OK) == 0)
            return path;
    return {};
}

// The deleter is a stateless lambda calling Free, so each OpenSSL object is released by its
// matching free function without a stored function pointer.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// The PEM text is written into a memory BIO, and its buffer is copied into the string before the
// BIO is freed at scope end, because `data` points into BIO-owned memory.
std::string pemOf(X509* certificate) {
    Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string pemOf(EVP_PKEY* key) {
    Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    // Null cipher and callback arguments write the private key unencrypted, so the server reads it
    // without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Formats the SHA-256 digest as uppercase hex pairs joined by colons: bytes 0xAB,0x0F give
// "AB:0F", and 32 bytes give 95 characters.
std::string fingerprintOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        if (i)
            out.push_back(':');
        // High nibble first, then the low nibble via the mask with 15.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// Builds an extension from OpenSSL's text syntax, with issuer and subject in the context so values
// such as "hash" can be computed from the subject's key; an unparsable value throws.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        throw std::runtime_error("cannot make a certificate extension");
    // The certificate stores its own copy, so the local extension is freed right after.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `subject`, signed by `issuerKey` (itself when the issuer is null).
X509* makeCertificate(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                      bool authority, bool expired) {
    // A process-wide counter offset by pid*1000, so serials differ between calls and between
    // processes: pid 4242's first call gives 2 + 4242000 = 4242002.
    static long serial = 1;
    X509* certificate = X509_new();
    // Version value 2 is X.509 v3, the version that allows the extensions added below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial + ::getpid() * 1000L);
    long day = 24 * 3600;
    // An expired certificate spans ten to five days ago; otherwise it starts one hour back and
    // lasts three days ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate), expired ? -10 * day : -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), expired ? -5 * day : 3 * day);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
    // A self-signed certificate names itself as issuer; otherwise the issuer's subject is copied.
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    // The extension context takes the signer as issuer, which is the certificate itself when there
    // is no issuer.
    X509* signer = issuer ? issuer : certificate;
    // An authority may sign certificates; a leaf is not a CA, carries the subject as a DNS
    // alternative name and is limited to server authentication.
    if (authority) {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, signer, NID_basic_constraints, "CA:FALSE");
        addExtension(certificate, signer, NID_subject_alt_name, ("DNS:" + subject).c_str());
        addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    }
    addExtension(certificate, signer, NID_subject_key_identifier, "hash");
    // Signed with the issuer's key when given, else with its own key.
    X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256());
    return certificate;
}

// Binding to port 0 lets the kernel pick an unused loopback port, read back with getsockname; the
// socket is closed, so another program could take the port before Dovecot binds it.
std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// True only when a connection succeeds and the first read of up to 63 bytes is longer than 4 bytes
// and begins "* OK", the IMAP greeting; the read waits at most 2 seconds.
bool answers(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    char greeting[64] = {};
    if (ok) {
        timeval wait{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ok = ::recv(fd, greeting, sizeof greeting - 1, 0) > 4 && std::string(greeting, 4) == "* OK";
    }
    ::close(fd);
    return ok;
}

// nftw takes a plain function, so the lambda cannot capture, and uid and gid reach it through
// static variables; lchown with FTW_PHYS changes symlinks themselves without following them, and
// errors are ignored so the walk continues.
void chownTree(const std::string& path, uid_t uid, gid_t gid) {
    static uid_t sUid;
    static gid_t sGid;
    sUid = uid;
    sGid = gid;
    ::nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, FTW*) {
            [[maybe_unused]] int ignored = ::lchown(p, sUid, sGid);
            return 0;
        },
        16, FTW_PHYS);
}

} // namespace

// A fresh P-256 key and a self-signed leaf for `host`; both OpenSSL objects are freed on return,
// leaving only the PEM texts and the fingerprint.
Certificate MakeSelfSigned(const std::string& host, bool expired) {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    Owned<X509, X509_free> certificate(
        makeCertificate(host, key.get(), nullptr, nullptr, false, expired));
    return {pemOf(certificate.get()), pemOf(key.get()), fingerprintOf(certificate.get())};
}

// Creates a CA, then a leaf for `host` signed by it; `leaf` receives the leaf's certificate, key
// and fingerprint, while `authorityPem` receives only the CA certificate, and the CA key is
// discarded.
void MakeSignedByAuthority(const std::string& host, Certificate& leaf, std::string& authorityPem) {
    Owned<EVP_PKEY, EVP_PKEY_free> authorityKey(EVP_EC_gen("P-256"));
    Owned<X509, X509_free> authority(makeCertificate("Tarnix Test Authority", authorityKey.get(),
                                                     nullptr, nullptr, true, false));
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    Owned<X509, X509_free> certificate(
        makeCertificate(host, key.get(), authority.get(), authorityKey.get(), false, false));
    leaf = {pemOf(certificate.get()), pemOf(key.get()), fingerprintOf(certificate.get())};
    authorityPem = pemOf(authority.get());
}

// An empty result means both the master binary and the IMAP program are present; otherwise the
// text explains what is missing.
std::string Dovecot::Missing() {
    if (findDovecot().empty())
        return "Dovecot is not installed (apt-get install dovecot-imapd)";
    if (::access("/usr/lib/dovecot/imap", X_OK) != 0)
        return "Dovecot's IMAP server is not installed (apt-get install dovecot-imapd)";
    return {};
}

Dovecot::Dovecot(DovecotOptions options) : options_(std::move(options)) {
    // The server's user must reach the folder: under root's own $TMPDIR it
    // might not, so root uses /tmp.
    std::string base = ::geteuid() == 0 ? std::string("/tmp/") : platform::TempDirectory();
    // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed and
    // then copied into folder_.
    std::string pattern = base + "tarnix-dovecot-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a folder for Dovecot");
    folder_ = pattern;
    // Dovecot's programs never run as root here: as "nobody" when we are root.
    const passwd* user = ::geteuid() == 0 ? ::getpwnam("nobody") : ::getpwuid(::geteuid());
    if (!user)
        throw std::runtime_error("no user to run Dovecot as");
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    user_ = user->pw_name;
    const group* userGroup = ::getgrgid(gid_);
    // Falls back to the numeric gid when the group has no name.
    group_ = userGroup ? userGroup->gr_name : std::to_string(gid_);
    switch (options_.certificate) {
    case CertificateKind::SelfSigned:
        certificate_ = MakeSelfSigned("localhost");
        break;
    case CertificateKind::ExpiredSelfSigned:
        certificate_ = MakeSelfSigned("localhost", true);
        break;
    case CertificateKind::Authority:
        MakeSignedByAuthority("localhost", certificate_, authorityPem_);
        break;
    }
}

// Stops the server first, then removes the folder depth-first so files go before the directories
// holding them.
Dovecot::~Dovecot() {
    Stop();
    ::nftw(
        folder_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

std::string Dovecot::Log() const {
    std::string text;
    platform::ReadWholeFile(folder_ + "/dovecot.log", text);
    return text;
}

// Writes dovecot.conf, cert.pem and key.pem into the folder, then hands the whole tree to the
// server's user; false with `error` set when a write fails.
bool Dovecot::writeConfiguration(std::string& error) {
    std::string capabilities;
    // A capability list is built only when something is withheld or SPECIAL-USE is off; otherwise
    // no imap_capability line is written and Dovecot announces its defaults. Withholding {"MOVE"}
    // yields every listed name except MOVE, joined by spaces.
    if (!options_.withhold.empty() || !options_.specialUse) {
        for (const char* capability : kCapabilities) {
            std::string name = capability;
            bool withheld = false;
            for (const std::string& w : options_.withhold)
                withheld = withheld || w == name;
            if (name == "SPECIAL-USE" && !options_.specialUse)
                withheld = true;
            if (!withheld)
                capabilities += (capabilities.empty() ? "" : " ") + name;
        }
    }
    // With special use off, the special_use lines become comments, so the mailboxes carry no
    // \Trash, \Sent or \Drafts flags.
    std::string specialUse = options_.specialUse ? "    special_use = " : "    # special_use = ";
    // Auto-subscribe is added to Trash and Sent only, not Drafts.
    std::string autoCreate = options_.autoCreate ? "    auto = subscribe\n" : "";
    // The static passdb accepts any user name with kPassword, and each user gets a home at
    // folder_/home/<user>; the instance name includes the IMAP port, so concurrent servers have
    // distinct names.
    std::string config = "base_dir = " + folder_ +
                         "/run\n"
                         "state_dir = " +
                         folder_ +
                         "/state\n"
                         "instance_name = tarnix-test-" +
                         std::to_string(imapPort_) +
                         "\n"
                         "log_path = " +
                         folder_ +
                         "/dovecot.log\n"
                         "protocols = imap\n"
                         "listen = 127.0.0.1\n"
                         "default_internal_user = " +
                         user_ +
                         "\n"
                         "default_internal_group = " +
                         group_ +
                         "\n"
                         "default_login_user = " +
                         user_ +
                         "\n"
                         "ssl = yes\n"
                         "ssl_cert = <" +
                         folder_ +
                         "/cert.pem\n"
                         "ssl_key = <" +
                         folder_ +
                         "/key.pem\n"
                         "disable_plaintext_auth = no\n"
                         "auth_mechanisms = plain login\n"
                         "passdb {\n  driver = static\n  args = password=" +
                         kPassword +
                         "\n}\n"
                         "userdb {\n  driver = static\n  args = uid=" +
                         std::to_string(uid_) + " gid=" + std::to_string(gid_) +
                         " home=" + folder_ +
                         "/home/%u\n}\n"
                         "mail_location = maildir:~/Maildir\n"
                         "mailbox_list_index = yes\n"
                         "namespace inbox {\n  inbox = yes\n"
                         "  mailbox Trash {\n" +
                         autoCreate + specialUse +
                         "\\Trash\n  }\n"
                         "  mailbox Sent {\n" +
                         autoCreate + specialUse +
                         "\\Sent\n  }\n"
                         "  mailbox Drafts {\n" +
                         specialUse +
                         "\\Drafts\n  }\n"
                         "}\n" +
                         (capabilities.empty() ? "" : "imap_capability = " + capabilities + "\n") +
                         "service imap-login {\n  chroot =\n"
                         "  inet_listener imap {\n    address = 127.0.0.1\n    port = " +
                         std::to_string(imapPort_) +
                         "\n  }\n"
                         "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " +
                         std::to_string(imapsPort_) +
                         "\n    ssl = yes\n  }\n}\n"
                         "service anvil {\n  chroot =\n}\n"
                         "service stats {\n  unix_listener stats-reader {\n    mode = 0600\n  }\n"
                         "  unix_listener stats-writer {\n    mode = 0600\n  }\n}\n";
    // The configuration refers to the certificate and key through "<" paths, so all three files
    // must exist before launch.
    if (!platform::WriteFileAtomically(folder_ + "/dovecot.conf", config) ||
        !platform::WriteFileAtomically(folder_ + "/cert.pem", certificate_.certificatePem) ||
        !platform::WriteFileAtomically(folder_ + "/key.pem", certificate_.keyPem)) {
        error = "cannot write Dovecot's configuration";
        return false;
    }
    ::mkdir((folder_ + "/home").c_str(), 0700);
    chownTree(folder_, uid_, gid_);
    return true;
}

// Forks and execs Dovecot in the foreground with this folder's configuration, then waits until it
// answers or exits.
bool Dovecot::launch(std::string& error) {
    std::string program = findDovecot();
    std::string config = folder_ + "/dovecot.conf";
    std::string output = folder_ + "/dovecot.out";
    // If the output file cannot be opened, the child keeps the inherited stdout and stderr.
    int outputFd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const bool root = ::geteuid() == 0;
    pid_t child = ::fork();
    if (child < 0) {
        error = "cannot start Dovecot";
        return false;
    }
    if (child == 0) {
        // Only system calls from here (the parent has threads).
        ::setpgid(0, 0);
        if (outputFd >= 0) {
            ::dup2(outputFd, 1);
            ::dup2(outputFd, 2);
        }
        // Groups and gid are dropped before the uid, since after setuid the process may no longer
        // change its groups; failure exits with 126, while a failed exec exits with 127.
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0))
            ::_exit(126);
        // A test that dies takes its server along (set after the change of
        // user, which clears it).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const char* argv[] = {program.c_str(), "-F", "-c", config.c_str(), nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    if (outputFd >= 0)
        ::close(outputFd);
    ::setpgid(child, child);
    pid_ = child;
    // Polls every 20 ms for up to 20 seconds; an early exit is reaped and reported with both
    // dovecot.out and the log.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::string text;
            platform::ReadWholeFile(output, text);
            error = "Dovecot ended at once: " + text + Log();
            return false;
        }
        if (answers(imapPort_)) // both listeners belong to one process
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "Dovecot did not answer: " + Log();
    // A server that never answered is killed, so no process is left running after a false return.
    Kill();
    return false;
}

// Already running returns true at once; after an earlier Start the configuration on disk is reused
// with the same ports.
bool Dovecot::Start(std::string& error) {
    if (pid_ > 0)
        return true;
    if (imapPort_ != 0) // again, on the same ports
        return launch(error);
    // Up to three fresh port pairs are tried, and a pair that collides still uses up an attempt;
    // `error` keeps the last failure's message.
    for (int attempt = 0; attempt < 3; ++attempt) {
        imapPort_ = freePort();
        imapsPort_ = freePort();
        if (imapPort_ == imapsPort_)
            continue;
        if (writeConfiguration(error) && launch(error))
            return true;
    }
    // Zeroed ports make the next Start choose new ones and rewrite the configuration.
    imapPort_ = imapsPort_ = 0;
    return false;
}

// SIGTERM goes to the main process only, and its exit is awaited for up to 500 × 20 ms = 10
// seconds; once it exits, the group gets SIGKILL for any leftovers, and on timeout Kill takes
// over.
void Dovecot::Stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ::kill(-pid_, SIGKILL); // anything of it still there
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
}

// SIGKILL to the whole group, then a blocking waitpid reaps the main process before the lock files
// are cleared.
void Dovecot::Kill() {
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A session killed while it held a mailbox's uidlist dotlock leaves the
    // lock file behind, and the next server waits two minutes before it
    // takes it as stale (every client's SELECT or APPEND of that mailbox
    // with it). What a crashed server's administrator clears, the tests
    // clear at once.
    std::error_code ignored;
    // Error codes replace exceptions, so a missing home folder or an unreadable entry ends or
    // skips the scan instead of throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(folder_ + "/home", ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->path().filename() == "dovecot-uidlist.lock")
            std::filesystem::remove(it->path(), ignored);
}

} // namespace imaptesting
