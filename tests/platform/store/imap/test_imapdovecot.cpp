// The protocol layer against a real Dovecot: how the connection is secured,
// and which certificates it takes.
#include "platform/store/imap/imapconnection.h"
#include "tests/support/dovecot.h"

#include <gtest/gtest.h>

#include <memory>

using imaptesting::CertificateKind;
using imaptesting::Dovecot;
using platform::imap::Command;
using platform::imap::Connection;
using platform::imap::Endpoint;
using platform::imap::Security;

namespace {

// Each test calls start before endpoint, because endpoint reads the ports of the server that start
// makes.
class DovecotConnection : public ::testing::Test {
protected:
    void start(CertificateKind kind) {
        // Dovecot::Missing gives a reason when no server can be run here, and the test is skipped
        // with that reason.
        if (std::string missing = Dovecot::Missing(); !missing.empty())
            GTEST_SKIP() << missing;
        imaptesting::DovecotOptions options;
        options.certificate = kind;
        server = std::make_unique<Dovecot>(options);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
    }
    Endpoint endpoint(Security security, const std::string& host = "localhost") {
        Endpoint e;
        e.host = host;
        e.security = security;
        // Only Imaps uses the port with TLS from the first byte; StartTls and Plain both go to the
        // plain port.
        e.port = security == Security::Imaps ? server->imapsPort() : server->imapPort();
        e.user = "joe";
        e.password = Dovecot::kPassword;
        return e;
    }
    std::unique_ptr<Dovecot> server;
};

TEST_F(DovecotConnection, ACertificateFromATrustedAuthorityIsVerifiedForItsNameOnly) {
    start(CertificateKind::Authority);
    Endpoint trusted = endpoint(Security::Imaps);
    // The test's own authority is trusted for this connection, in addition to what the system
    // trusts.
    trusted.extraCa = QSslCertificate::fromData(QByteArray::fromStdString(server->authorityPem()));
    Connection connection;
    std::string error;
    ASSERT_TRUE(connection.Open(trusted, error)) << error;
    EXPECT_TRUE(connection.transport().IsEncrypted());
    // The chain to the authority took the certificate, not a pin.
    EXPECT_FALSE(connection.transport().AcceptedByPin());
    EXPECT_EQ(connection.transport().PeerFingerprint(), server->certificate().fingerprint);
    EXPECT_TRUE(connection.Run(Command("NOOP")).Ok());
    connection.Close();

    // STARTTLS on the plain port, the same checks.
    Endpoint upgraded = endpoint(Security::StartTls);
    // STARTTLS needs the same extra authority, or the upgraded connection would be refused like an
    // unknown certificate.
    upgraded.extraCa = trusted.extraCa;
    ASSERT_TRUE(connection.Open(upgraded, error)) << error;
    EXPECT_TRUE(connection.transport().IsEncrypted());
    connection.Close();

    // The certificate is for "localhost", not for the address.
    Endpoint byAddress = endpoint(Security::Imaps, "127.0.0.1");
    byAddress.extraCa = trusted.extraCa;
    // Starting from None shows that Open itself wrote the failure kind.
    Connection::Failure failure = Connection::Failure::None;
    EXPECT_FALSE(connection.Open(byAddress, error, &failure));
    EXPECT_EQ(failure, Connection::Failure::Tls);
    EXPECT_NE(error.find("not trusted"), std::string::npos) << error;

    // Without the authority it is just a certificate nobody vouches for.
    EXPECT_FALSE(connection.Open(endpoint(Security::Imaps), error, &failure));
    EXPECT_EQ(failure, Connection::Failure::Tls);
}

TEST_F(DovecotConnection, ASelfSignedCertificateIsTakenByItsPinnedFingerprintOnly) {
    start(CertificateKind::SelfSigned);
    Connection connection;
    std::string error;
    Connection::Failure failure = Connection::Failure::None;

    EXPECT_FALSE(connection.Open(endpoint(Security::Imaps), error, &failure));
    EXPECT_EQ(failure, Connection::Failure::Tls);
    EXPECT_EQ(error, "the server's certificate is not trusted (The certificate is self-signed, "
                     "and untrusted)");
    // Even after a refusal the fingerprint of the offered certificate can be read, and it is the
    // server's.
    EXPECT_EQ(connection.transport().PeerFingerprint(), server->certificate().fingerprint);

    Endpoint pinned =
        endpoint(Security::Imaps, "127.0.0.1"); // name mismatch too: the pin covers it
    // The pin is the server's own fingerprint, so the certificate is taken despite being
    // self-signed and named for "localhost".
    pinned.pinnedSha256 = server->certificate().fingerprint;
    ASSERT_TRUE(connection.Open(pinned, error)) << error;
    EXPECT_TRUE(connection.transport().AcceptedByPin());
    EXPECT_TRUE(connection.Run(Command("NOOP")).Ok());
    connection.Close();

    Endpoint upgraded = endpoint(Security::StartTls);
    upgraded.pinnedSha256 = server->certificate().fingerprint;
    ASSERT_TRUE(connection.Open(upgraded, error)) << error;
    connection.Close();

    Endpoint wrongPin = endpoint(Security::Imaps);
    // A new self-signed certificate for the same name has its own key, so its fingerprint differs
    // from the server's.
    wrongPin.pinnedSha256 = imaptesting::MakeSelfSigned("localhost").fingerprint;
    EXPECT_FALSE(connection.Open(wrongPin, error, &failure));
    EXPECT_EQ(failure, Connection::Failure::Tls);
    EXPECT_NE(error.find("it is not the pinned one"), std::string::npos) << error;

    // Plaintext to this machine works (and logs in).
    ASSERT_TRUE(connection.Open(endpoint(Security::Plain, "127.0.0.1"), error)) << error;
    EXPECT_FALSE(connection.transport().IsEncrypted());
}

TEST_F(DovecotConnection, AnExpiredCertificateIsRefusedEvenWhenPinned) {
    start(CertificateKind::ExpiredSelfSigned);
    Endpoint pinned = endpoint(Security::Imaps);
    // The pin matches, yet the expired certificate is still refused with a Tls failure.
    pinned.pinnedSha256 = server->certificate().fingerprint;
    Connection connection;
    std::string error;
    Connection::Failure failure = Connection::Failure::None;
    EXPECT_FALSE(connection.Open(pinned, error, &failure));
    EXPECT_EQ(failure, Connection::Failure::Tls);
    EXPECT_NE(error.find("expired"), std::string::npos) << error;
}

TEST_F(DovecotConnection, AWrongPasswordIsALoginFailure) {
    start(CertificateKind::SelfSigned);
    Endpoint wrong = endpoint(Security::Plain, "127.0.0.1");
    wrong.password = "not it";
    Connection connection;
    std::string error;
    Connection::Failure failure = Connection::Failure::None;
    EXPECT_FALSE(connection.Open(wrong, error, &failure));
    EXPECT_EQ(failure, Connection::Failure::Login);
    // rfind with position 0 checks only for a prefix, so the server's text after the code may be
    // anything.
    EXPECT_EQ(
        error.rfind("the server refused the user name or password: NO [AUTHENTICATIONFAILED]", 0),
        0u)
        << error;
}

} // namespace
