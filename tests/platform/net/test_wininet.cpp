/*
 * Tests the WinInet-style API over libcurl against the local HttpTestServer, SilentListener and
 * RefusingPort. Call builds the session, connection and request chain; most tests set options on
 * the request, send it, then query headers or read the body. MapCurlError is checked on its own as
 * a table from libcurl codes, certificate verify results and error texts to WinInet error numbers,
 * and the later tests expect those outcomes from GetLastError after a failed send. A status
 * callback and BoxRecorder capture progress notices and message boxes; gStatuses is global and
 * cleared by the test that uses it.
 */
#include "platform/core/hooks.h"
#include "platform/net/wininet.h"
#include "tests/platform/net/HttpTestServer.h"

#include <chrono>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <vector>

using namespace platform;
using namespace testing_net;
using namespace std::chrono_literals;

namespace {

// A session, a connection and a request, closed in reverse order.
struct Call {
    // Each handle stays null when its open fails; the destructor skips nulls, which lets a test
    // close parents itself and null the fields.
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;

    Call(const std::string& host, std::uint16_t port, const std::string& object, DWORD flags = 0,
         const char* verb = "GET") {
        session = InternetOpen("test agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        connection =
            InternetConnect(session, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 7);
        static const char* const accept[] = {"*/*", "text/xml", nullptr};
        request = HttpOpenRequest(connection, verb, object, nullptr, nullptr, accept, flags, 8);
    }
    ~Call() {
        for (HINTERNET handle : {request, connection, session})
            if (handle)
                InternetCloseHandle(handle);
    }
    // Sets both the send and the receive time-out; 4 is the size of a DWORD.
    void setTimeouts(DWORD milliseconds) {
        InternetSetOption(request, INTERNET_OPTION_SEND_TIMEOUT, &milliseconds, 4);
        InternetSetOption(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &milliseconds, 4);
    }
    // The flags waive certificate checks for this request only.
    void setSecurityFlags(DWORD flags) {
        InternetSetOption(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, 4);
    }
    bool send() { return HttpSendRequest(request, nullptr, 0, nullptr, 0); }
    // Reads 1025-byte blocks until a read fails or returns 0 bytes (the end of the body), so a
    // failed read leaves the part read so far.
    std::string readAll() {
        std::string body;
        char buffer[1025];
        DWORD got = 0;
        while (InternetReadFile(request, buffer, sizeof buffer, &got) && got > 0)
            body.append(buffer, got);
        return body;
    }
};

// Global because the status callback is a plain function with no state of its own to hold the
// list.
std::vector<DWORD> gStatuses;
void recordStatus(HINTERNET, DWORD_PTR, DWORD status, const void*, DWORD) {
    gStatuses.push_back(status);
}

// Records message boxes and answers with a chosen button.
struct BoxRecorder {
    struct Box {
        std::string text, caption;
        unsigned flags;
    };
    std::vector<Box> boxes;
    // Starts as IDNO, so an unanswered certificate question is refused.
    int answer = IDNO;
    // The hook lasts as long as the recorder; the destructor clears it.
    BoxRecorder() {
        SetMessageBoxHook([this](const std::string& text, const std::string& caption, unsigned f) {
            boxes.push_back({text, caption, f});
            return answer;
        });
    }
    ~BoxRecorder() { SetMessageBoxHook({}); }
};

} // namespace

// One libcurl code can map to several WinInet numbers: peer-verification failure splits by verify
// result (expired or not yet valid 12037, host mismatch 12038, self-signed or unknown issuer
// 12045), and a verify result of 1 with libcurl's host-name message still gives 12038, so the text
// decides when the verify result alone does not. A receive error likewise splits by its message
// into 12044 or 12031.
TEST(WinInet, MapsLibcurlOutcomesOntoWinInetErrors) {
    struct Row {
        const char* name;
        int curl;
        long verify;
        const char* message;
        DWORD expected;
    } rows[] = {
        {"nothing listening", CURLE_COULDNT_CONNECT, 0, "", 12029},
        {"no answer in time", CURLE_OPERATION_TIMEDOUT, 0, "", 12002},
        {"name not resolved", CURLE_COULDNT_RESOLVE_HOST, 0, "", 12007},
        {"expired certificate", CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, "",
         12037},
        {"certificate not yet valid", CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_NOT_YET_VALID,
         "", 12037},
        {"another host's certificate", CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_HOSTNAME_MISMATCH,
         "", 12038},
        {"another host's certificate, found by libcurl", CURLE_PEER_FAILED_VERIFICATION, 1,
         "SSL: no alternative certificate subject name matches target host name 'x'", 12038},
        {"self-signed certificate", CURLE_PEER_FAILED_VERIFICATION,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "", 12045},
        {"unknown issuer", CURLE_PEER_FAILED_VERIFICATION,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "", 12045},
        {"client certificate demanded", CURLE_RECV_ERROR, 0, "tlsv13 alert certificate required",
         12044},
        {"bad local client certificate", CURLE_SSL_CERTPROBLEM, 0, "", 12044},
        {"connection reset", CURLE_RECV_ERROR, 0, "Connection reset by peer", 12031},
        {"empty answer", CURLE_GOT_NOTHING, 0, "", 12152},
        {"handshake failed", CURLE_SSL_CONNECT_ERROR, 0, "wrong version number", 12157},
        {"redirect loop", CURLE_TOO_MANY_REDIRECTS, 0, "", 12156},
        {"body cut short", CURLE_PARTIAL_FILE, 0, "", 12030},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MapCurlError(row.curl, row.verify, row.message), row.expected) << row.name;
}

TEST(WinInet, SendsTheRequestAndHandsOutTheAnswer) {
    HttpTestServer server(
        [](const Request&) { return Response::text("hello", 200, "OK", "X-Test: yes\r\n"); });
    gStatuses.clear();
    Call call("127.0.0.1", server.port(), "/path?a=1&b=2");
    ASSERT_NE(call.request, nullptr);
    InternetSetStatusCallback(call.session, recordStatus);
    const std::string headers = "X-Extra: 1\r\nReferer-Like: 2\r\n";
    // A header length of DWORD(-1) tells the call that the headers are NUL-terminated.
    ASSERT_TRUE(HttpSendRequest(call.request, headers.c_str(), DWORD(-1), nullptr, 0));

    char text[4095];
    DWORD length = sizeof text;
    // The value comes back as text; length is set to its characters without the terminator.
    ASSERT_TRUE(HttpQueryInfo(call.request, HTTP_QUERY_CONTENT_LENGTH, text, &length, nullptr));
    EXPECT_EQ(std::string(text, length), "5");
    length = sizeof text;
    ASSERT_TRUE(HttpQueryInfo(call.request, HTTP_QUERY_RAW_HEADERS_CRLF, text, &length, nullptr));
    // The raw block is the server's header lines in the order they were sent, ending with an empty
    // line.
    EXPECT_EQ(std::string(text, length),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\nX-Test: yes\r\n\r\n");
    length = sizeof text;
    ASSERT_TRUE(HttpQueryInfo(call.request,
                              HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS, text,
                              &length, nullptr));
    // 28 characters is exactly the request line: "GET " 4, the target 13, " HTTP/1.1" 9 and CRLF
    // 2.
    EXPECT_EQ(std::string(text, length).substr(0, 28), "GET /path?a=1&b=2 HTTP/1.1\r\n");
    EXPECT_EQ(call.readAll(), "hello");

    const Request seen = server.requests().at(0);
    EXPECT_EQ(seen.target, "/path?a=1&b=2");
    EXPECT_EQ(seen.header("User-Agent"), "test agent");
    EXPECT_EQ(seen.header("Accept"), "*/*, text/xml");
    EXPECT_EQ(seen.header("X-Extra"), "1");
    EXPECT_EQ(seen.header("Expect"), "");

    // The callback heard the request from resolving to completion, in order.
    const std::vector<DWORD> order = {
        INTERNET_STATUS_RESOLVING_NAME, INTERNET_STATUS_CONNECTED_TO_SERVER,
        INTERNET_STATUS_SENDING_REQUEST, INTERNET_STATUS_RESPONSE_RECEIVED,
        INTERNET_STATUS_REQUEST_COMPLETE};
    // Each search starts at the previous match, so the five statuses must occur in this order,
    // with others allowed between them; once one is missing, at stays at the end and every later
    // one fails too.
    auto at = gStatuses.begin();
    for (DWORD status : order) {
        at = std::find(at, gStatuses.end(), status);
        EXPECT_NE(at, gStatuses.end()) << "status " << status;
    }
}

// The pieces arrive at about 0, 200 and 400 ms; the first read needs 1025 bytes, so it waits
// through both pauses, the second gets the remaining 1500 - 1025 = 475 once the body is complete,
// and the third returns 0 for the end.
TEST(WinInet, AReadWaitsForAFullBlockOrTheEnd) {
    // 1500 bytes in three pieces, 200 ms apart: a read of 1025 bytes is only
    // short at the very end, so a reader that stops at a short block gets it all.
    const std::string body(1500, 'x');
    HttpTestServer server([&](const Request&) {
        Response response;
        response.chunks = {"HTTP/1.1 200 OK\r\nContent-Length: 1500\r\n\r\n" + body.substr(0, 500),
                           body.substr(500, 500), body.substr(1000)};
        response.pause = 200ms;
        return response;
    });
    Call call("127.0.0.1", server.port(), "/");
    ASSERT_TRUE(call.send());
    char buffer[1025];
    DWORD got = 0;
    ASSERT_TRUE(InternetReadFile(call.request, buffer, 1025, &got));
    EXPECT_EQ(got, 1025u);
    ASSERT_TRUE(InternetReadFile(call.request, buffer, 1025, &got));
    EXPECT_EQ(got, 475u);
    ASSERT_TRUE(InternetReadFile(call.request, buffer, 1025, &got));
    EXPECT_EQ(got, 0u);
}

// The answer has no Content-Length and ends when the connection closes.
TEST(WinInet, QueriesReportTheBufferSizeNeededAndAbsentHeaders) {
    HttpTestServer server([](const Request&) { return Response::untilClose("no length"); });
    Call call("127.0.0.1", server.port(), "/");
    ASSERT_TRUE(call.send());
    char small[8];
    DWORD length = sizeof small;
    EXPECT_FALSE(HttpQueryInfo(call.request, HTTP_QUERY_RAW_HEADERS_CRLF, small, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The size needed counts the terminating NUL, hence the header block's length plus 1.
    EXPECT_EQ(length, std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n").size() + 1);
    length = sizeof small;
    EXPECT_FALSE(HttpQueryInfo(call.request, HTTP_QUERY_CONTENT_LENGTH, small, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    EXPECT_EQ(call.readAll(), "no length");
}

// Each phase gets its own 500 ms time-out: first the answer never starts, then the body stops
// partway through.
TEST(WinInet, AStallEndsWithTheTimeOutOfItsPhase) {
    {
        // Connected, and not a byte of answer.
        SilentListener silent;
        Call call("127.0.0.1", silent.port(), "/");
        call.setTimeouts(500);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(call.send());
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
        // Twenty seconds is far above the 500 ms time-out, so only a hang can fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "hang guard";
    }
    {
        // The headers come, the body never does.
        HttpTestServer server([](const Request&) {
            Response response;
            response.chunks = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "defghij"};
            // The 30 s pause is much longer than the 500 ms receive time-out, so the second chunk
            // never arrives in time.
            response.pause = 30s;
            return response;
        });
        Call call("127.0.0.1", server.port(), "/");
        call.setTimeouts(500);
        ASSERT_TRUE(call.send());
        char buffer[1025];
        DWORD got = 0;
        // Unlike a complete body, a stalled one gives the bytes already received ("abc") first,
        // and only the next read reports the time-out.
        EXPECT_TRUE(InternetReadFile(call.request, buffer, sizeof buffer, &got));
        EXPECT_EQ(std::string(buffer, got), "abc") << "what came before the stall";
        EXPECT_FALSE(InternetReadFile(call.request, buffer, sizeof buffer, &got));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
        server.stop();
    }
}

// Covers three failures: a port nobody listens on, a host text with an @, and a path with blanks,
// line breaks and #.
TEST(WinInet, RefusedConnectionsUnknownHostsAndUnsafePaths) {
    {
        Call call("127.0.0.1", RefusingPort(), "/");
        EXPECT_FALSE(call.send());
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
    }
    HttpTestServer server([](const Request&) { return Response::text("ok"); });
    {
        // A host text that a URL would read as user "evil" at 127.0.0.1.
        Call call("evil@127.0.0.1", server.port(), "/");
        // The whole text is treated as a host name, which does not resolve, so no connection
        // reaches the server.
        EXPECT_FALSE(call.send());
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_NAME_NOT_RESOLVED);
        EXPECT_EQ(server.connections(), 0u);
    }
    {
        // Blanks and line breaks cannot end the request line or add headers.
        Call call("127.0.0.1", server.port(), "/a b?v=1 2\r\nX-Injected: 1#x");
        ASSERT_TRUE(call.send());
        // The first request on this server, since the @ host never connected.
        const Request seen = server.requests().at(0);
        // Blanks become %20, CR LF become %0D%0A and # becomes %23, so nothing is cut off as a
        // fragment and no header line is added.
        EXPECT_EQ(seen.target, "/a%20b?v=1%202%0D%0AX-Injected:%201%23x");
        EXPECT_EQ(seen.header("X-Injected"), "");
    }
}

// Each row gets its own server and certificate; each flag waives only its own check, so waiving
// the unknown authority still leaves a wrong name (12038) or an expired date (12037) to fail.
TEST(WinInet, SecurityFlagsWaiveSingleCertificateChecks) {
    struct Row {
        const char* name;
        std::vector<std::string> names;
        int notBefore, notAfter;
        DWORD waived;
        DWORD expected; // 0: the answer comes
    } rows[] = {
        {"self-signed, nothing waived", {"127.0.0.1"}, -1, 30, 0, 12045},
        {"self-signed, authority waived",
         {"127.0.0.1"},
         -1,
         30,
         SECURITY_FLAG_IGNORE_UNKNOWN_CA,
         0},
        {"another host's, authority waived",
         {"other.example"},
         -1,
         30,
         SECURITY_FLAG_IGNORE_UNKNOWN_CA,
         12038},
        {"another host's, authority and name waived",
         {"other.example"},
         -1,
         30,
         SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
         0},
        {"expired, authority waived",
         {"127.0.0.1"},
         -30,
         -1,
         SECURITY_FLAG_IGNORE_UNKNOWN_CA,
         12037},
        {"expired, authority and dates waived",
         {"127.0.0.1"},
         -30,
         -1,
         SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID,
         0},
    };
    for (const Row& row : rows) {
        HttpTestServer server([](const Request&) { return Response::text("secret"); },
                              TlsOptions{MakeSelfSigned(row.names, row.notBefore, row.notAfter)});
        Call call("127.0.0.1", server.port(), "/", INTERNET_FLAG_SECURE);
        call.setSecurityFlags(row.waived);
        const bool sent = call.send();
        if (row.expected == 0) {
            EXPECT_TRUE(sent) << row.name << ": " << GetLastError();
            EXPECT_EQ(call.readAll(), "secret") << row.name;
        } else {
            EXPECT_FALSE(sent) << row.name;
            EXPECT_EQ(GetLastError(), row.expected) << row.name;
            // A failed check ends the handshake before any request is sent, so the server records
            // nothing.
            EXPECT_TRUE(server.requests().empty()) << row.name << ": nothing reached the server";
        }
    }
}

TEST(WinInet, TheErrorDialogShowsWindowsOnlyForCertificates) {
    BoxRecorder recorder;
    HttpTestServer server([](const Request&) { return Response::text("secret"); },
                          TlsOptions{MakeSelfSigned({"127.0.0.1"})});
    Call call("127.0.0.1", server.port(), "/", INTERNET_FLAG_SECURE);
    const DWORD flags = FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                        FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;

    // The connection, time-out, name and empty-answer codes from the table above return success
    // without showing a box.
    for (DWORD code : {12029u, 12002u, 12007u, 12152u})
        EXPECT_EQ(InternetErrorDlg(0, call.request, code, flags, nullptr), ERROR_SUCCESS) << code;
    EXPECT_TRUE(recorder.boxes.empty()) << "no window for what the dialog does not know";

    ASSERT_FALSE(call.send());
    ASSERT_EQ(GetLastError(), ERROR_INTERNET_INVALID_CA);
    recorder.answer = IDNO;
    // IDNO makes the dialog return ERROR_CANCELLED, and the next send on the same request fails
    // again.
    EXPECT_EQ(InternetErrorDlg(0, call.request, ERROR_INTERNET_INVALID_CA, flags, nullptr),
              ERROR_CANCELLED);
    EXPECT_FALSE(call.send()) << "a refused certificate stays refused";
    recorder.answer = IDYES;
    // IDYES returns success and lets the same request pass the authority check on its next send.
    EXPECT_EQ(InternetErrorDlg(0, call.request, ERROR_INTERNET_INVALID_CA, flags, nullptr),
              ERROR_SUCCESS);
    ASSERT_TRUE(call.send()) << "accepted for this request";
    EXPECT_EQ(call.readAll(), "secret");
    // One box for each certificate question, with the fixed caption, text and buttons checked
    // below.
    ASSERT_EQ(recorder.boxes.size(), 2u);
    EXPECT_EQ(recorder.boxes[0].caption, "Security Alert");
    EXPECT_EQ(recorder.boxes[0].text,
              "The security certificate of 127.0.0.1 was not issued by an authority this "
              "computer trusts.\r\n\r\nDo you want to proceed?");
    EXPECT_EQ(recorder.boxes[0].flags, unsigned(MB_YESNO | MB_ICONWARNING));
}

TEST(WinInet, AClientCertificateDemandIsNamedAndThenGoneWithout) {
    TlsOptions options{MakeSelfSigned({"127.0.0.1"})};
    options.requireClientCertificate = true;
    HttpTestServer server([](const Request&) { return Response::text("secret"); }, options);
    Call call("127.0.0.1", server.port(), "/", INTERNET_FLAG_SECURE);
    // The unknown authority is waived, so the demand for a client certificate is the only failure
    // left.
    call.setSecurityFlags(SECURITY_FLAG_IGNORE_UNKNOWN_CA);
    EXPECT_FALSE(call.send());
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
    DWORD none = 0;
    // A value of 0 selects no certificate, and the next send goes ahead without one.
    ASSERT_TRUE(InternetSetOption(call.request, INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT, &none,
                                  sizeof none));
    EXPECT_FALSE(call.send());
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_SECURITY_CHANNEL_ERROR)
        << "told to go without, the refusal is no longer a question";
}

TEST(WinInet, HandlesAreCheckedAndOutliveTheirClosedParents) {
    HttpTestServer server([](const Request&) { return Response::text("ok"); });
    Call call("127.0.0.1", server.port(), "/");
    // A read before any send fails with a handle-state error.
    EXPECT_FALSE(InternetReadFile(call.request, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE) << "read before a send";
    // A session handle where a connection is expected gives a handle-type error.
    EXPECT_EQ(HttpOpenRequest(call.session, "GET", "/", nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);

    InternetCloseHandle(call.connection);
    InternetCloseHandle(call.session);
    HINTERNET closed = call.session;
    // The fields are nulled so the Call destructor does not close these handles a second time.
    call.connection = call.session = nullptr;
    ASSERT_TRUE(call.send()) << "the request keeps what it was made from";
    EXPECT_EQ(call.readAll(), "ok");
    // Closing an already closed handle fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(InternetCloseHandle(closed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Writing TLS to a closed connection must fail the request, not raise
// SIGPIPE in the program.
TEST(WinInet, APeerThatHangsUpDuringTheUploadEndsTheRequestNotTheProgram) {
    TlsOptions options{MakeSelfSigned({"127.0.0.1"})};
    // The server completes the handshake and then closes without reading anything.
    options.hangUpAfterHandshake = true;
    HttpTestServer server([](const Request&) { return Response::text("never"); }, options);
    // 8 << 20 is 8,388,608 bytes, large enough that the upload is still being written when the
    // peer has gone.
    const std::string body(8 << 20, 'b');
    // Three attempts on the same server must each end in a connection reset while the process
    // keeps running.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Call call("127.0.0.1", server.port(), "/upload", INTERNET_FLAG_SECURE, "POST");
        call.setSecurityFlags(SECURITY_FLAG_IGNORE_UNKNOWN_CA);
        EXPECT_FALSE(HttpSendRequest(call.request, nullptr, 0, body.data(),
                                     static_cast<DWORD>(body.size())));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_CONNECTION_RESET);
    }
}
