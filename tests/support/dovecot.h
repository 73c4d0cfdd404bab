#pragma once
// A throwaway Dovecot for the tests and the IMAP benchmark: started as a
// non-root user on 127.0.0.1 (when the tests run as root, as "nobody"), with
// a static password database (every user name, the password kPassword), a
// Maildir per user in a temporary folder, IMAP on one port (STARTTLS
// offered, plaintext allowed: it is this machine) and IMAPS on another, and
// a certificate made for the run. Every user name is a fresh mailbox, so
// tests that share a server pick names of their own.
//
// Where Dovecot is not installed, Missing() says so and the tests skip.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace imaptesting {

struct Certificate {
    std::string certificatePem;
    std::string keyPem;
    std::string fingerprint; // SHA-256, "AB:CD:..."
};

enum class CertificateKind {
    SelfSigned, // for "localhost", signed by itself
    Authority,  // for "localhost", signed by an authority of the run
    ExpiredSelfSigned,
};

struct DovecotOptions {
    CertificateKind certificate = CertificateKind::SelfSigned;
    bool specialUse = true;            // Sent, Trash and Drafts marked
    bool autoCreate = true;            // Sent and Trash made at every login
    std::vector<std::string> withhold; // capabilities not offered after login ("NOTIFY", "MOVE")
};

class Dovecot {
public:
    static constexpr const char* kPassword = "secret";

    // Why no Dovecot can run here (not installed), or empty.
    static std::string Missing();

    explicit Dovecot(DovecotOptions options = {});
    ~Dovecot(); // stops it and removes its folder
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    // Starts it, or starts it again after Stop or Kill (same ports, same
    // mail). False, with its log, when it does not come up.
    bool Start(std::string& error);
    // Asks it to stop and waits.
    void Stop();
    // Kills every process of the server at once, as a crash would.
    void Kill();

    std::uint16_t imapPort() const { return imapPort_; }
    std::uint16_t imapsPort() const { return imapsPort_; }
    const Certificate& certificate() const { return certificate_; }
    // The authority that signed the certificate (CertificateKind::Authority).
    const std::string& authorityPem() const { return authorityPem_; }
    const std::string& folder() const { return folder_; }
    std::string Log() const;

private:
    bool writeConfiguration(std::string& error);
    bool launch(std::string& error);

    DovecotOptions options_;
    std::string folder_;
    std::uint16_t imapPort_ = 0;
    std::uint16_t imapsPort_ = 0;
    Certificate certificate_;
    std::string authorityPem_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string user_, group_;
    pid_t pid_ = -1;
};

// Certificates for a run (OpenSSL).
Certificate MakeSelfSigned(const std::string& host, bool expired = false);
// An authority and a certificate for `host` it signed.
void MakeSignedByAuthority(const std::string& host, Certificate& leaf, std::string& authorityPem);

} // namespace imaptesting
