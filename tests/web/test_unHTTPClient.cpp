/*
 * Tests the HTTP client against HttpTestServer on the loopback: first SplitURL and
 * WinInetErrorName on their own, then TvtHTTPClient's Get, Post and PostStream. These cover status
 * texts, headers, error codes, retries and certificate handling, with HttpGet checked alongside.
 * StatusLog captures the texts the client passes to OnStatus, and BoxRecorder answers message
 * boxes through the platform hook, so tests see dialogs without a window. Error codes are checked
 * by the names WinInetErrorName gives them.
 */
#include "web/unHTTPClient.h"

#include "platform/core/hooks.h"
#include "tests/platform/net/HttpTestServer.h"

#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

using namespace testing_net;
using namespace std::chrono_literals;

namespace {

// Records the client's status texts.
struct StatusLog {
    // Every status text, in the order the client reported it.
    std::vector<std::string> lines;
    explicit StatusLog(TvtHTTPClient& client) {
        // Replaces the client's OnStatus. The callback keeps a pointer to this log, so the log has
        // to outlive every call on the client that reports.
        client.OnStatus = [this](const std::string& text) { lines.push_back(text); };
    }
    // How many times exactly this text was reported; the tests use it where the order of lines is
    // not the point.
    std::size_t count(const std::string& text) const {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
};

// Message boxes are recorded and answered with `answer`.
struct BoxRecorder {
    std::vector<std::string> texts;
    // Starts as IDNO, so a dialog that asks is refused unless a test sets IDYES.
    int answer = platform::IDNO;
    BoxRecorder() {
        // Installed for the recorder's lifetime; the title and flags are ignored and only the text
        // is kept.
        platform::SetMessageBoxHook([this](const std::string& text, const std::string&, unsigned) {
            texts.push_back(text);
            return answer;
        });
    }
    // Clearing the hook on destruction keeps later tests from answering into a destroyed recorder.
    ~BoxRecorder() { platform::SetMessageBoxHook({}); }
};

// Fills size bytes with letters cycling through 26 values from first, e.g. repeated(28, 'a') is a
// to z then ab, so a byte out of place shows in a comparison.
std::string repeated(std::size_t size, char first) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(first + i % 26);
    return text;
}

} // namespace

TEST(SplitURL, SplitsHostPortAndPath) {
    struct Row {
        const char* url;
        const char* host;
        const char* port;
        const char* path;
    } rows[] = {
        {"http://www.example.com/scan/index.php?a=1&b=2", "www.example.com", "80",
         "/scan/index.php?a=1&b=2"},
        {"HTTPS://Secure.Example:8443", "Secure.Example", "8443", "/"},
        {"https://secure.example/x", "secure.example", "443", "/x"},
        {"hTtP://host", "host", "80", "/"},
        {"www.example.com:81/a/b", "www.example.com", "81", "/a/b"},
        {"host/path:with/colon", "host", "80", "/path:with/colon"},
        {"ftp://files.example/f", "ftp", "", "//files.example/f"},
        {"", "", "80", "/"},
    };
    // The rows fix the rules: the scheme matches in any case, and http gives port 80 and https
    // 443. A missing path becomes /, and a colon after the first / stays in the path. An unknown
    // scheme such as ftp: reads as a host named ftp with an empty port, and an empty URL gives an
    // empty host, port 80 and /.
    for (const Row& row : rows) {
        std::string host, port, path;
        SplitURL(row.url, host, port, path);
        EXPECT_EQ(host, row.host) << row.url;
        EXPECT_EQ(port, row.port) << row.url;
        EXPECT_EQ(path, row.path) << row.url;
    }
}

TEST(WinInetErrorName, NamesTheSixtyNineCodesInOrder) {
    // The names as the table lists them; the codes are the ranges they fill.
    const std::vector<std::string> names = {"ERROR_INTERNET_OUT_OF_HANDLES",
                                            "ERROR_INTERNET_TIMEOUT",
                                            "ERROR_INTERNET_EXTENDED_ERROR",
                                            "ERROR_INTERNET_INTERNAL_ERROR",
                                            "ERROR_INTERNET_INVALID_URL",
                                            "ERROR_INTERNET_UNRECOGNIZED_SCHEME",
                                            "ERROR_INTERNET_NAME_NOT_RESOLVED",
                                            "ERROR_INTERNET_PROTOCOL_NOT_FOUND",
                                            "ERROR_INTERNET_INVALID_OPTION",
                                            "ERROR_INTERNET_BAD_OPTION_LENGTH",
                                            "ERROR_INTERNET_OPTION_NOT_SETTABLE",
                                            "ERROR_INTERNET_SHUTDOWN",
                                            "ERROR_INTERNET_INCORRECT_USER_NAME",
                                            "ERROR_INTERNET_INCORRECT_PASSWORD",
                                            "ERROR_INTERNET_LOGIN_FAILURE",
                                            "ERROR_INTERNET_INVALID_OPERATION",
                                            "ERROR_INTERNET_OPERATION_CANCELLED",
                                            "ERROR_INTERNET_INCORRECT_HANDLE_TYPE",
                                            "ERROR_INTERNET_INCORRECT_HANDLE_STATE",
                                            "ERROR_INTERNET_NOT_PROXY_REQUEST",
                                            "ERROR_INTERNET_REGISTRY_VALUE_NOT_FOUND",
                                            "ERROR_INTERNET_BAD_REGISTRY_PARAMETER",
                                            "ERROR_INTERNET_NO_DIRECT_ACCESS",
                                            "ERROR_INTERNET_NO_CONTEXT",
                                            "ERROR_INTERNET_NO_CALLBACK",
                                            "ERROR_INTERNET_REQUEST_PENDING",
                                            "ERROR_INTERNET_INCORRECT_FORMAT",
                                            "ERROR_INTERNET_ITEM_NOT_FOUND",
                                            "Cannot connect to host",
                                            "ERROR_INTERNET_CONNECTION_ABORTED",
                                            "ERROR_INTERNET_CONNECTION_RESET",
                                            "ERROR_INTERNET_FORCE_RETRY",
                                            "ERROR_INTERNET_INVALID_PROXY_REQUEST",
                                            "ERROR_INTERNET_NEED_UI",
                                            "ERROR_INTERNET_HANDLE_EXISTS",
                                            "ERROR_INTERNET_SEC_CERT_DATE_INVALID",
                                            "ERROR_INTERNET_SEC_CERT_CN_INVALID",
                                            "ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR",
                                            "ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR",
                                            "ERROR_INTERNET_MIXED_SECURITY",
                                            "ERROR_INTERNET_CHG_POST_IS_NON_SECURE",
                                            "ERROR_INTERNET_POST_IS_NON_SECURE",
                                            "ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED",
                                            "ERROR_INTERNET_INVALID_CA",
                                            "ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP",
                                            "ERROR_INTERNET_ASYNC_THREAD_FAILED",
                                            "ERROR_INTERNET_REDIRECT_SCHEME_CHANGE",
                                            "ERROR_FTP_TRANSFER_IN_PROGRESS",
                                            "ERROR_FTP_DROPPED",
                                            "ERROR_GOPHER_PROTOCOL_ERROR",
                                            "ERROR_GOPHER_NOT_FILE",
                                            "ERROR_GOPHER_DATA_ERROR",
                                            "ERROR_GOPHER_END_OF_DATA",
                                            "ERROR_GOPHER_INVALID_LOCATOR",
                                            "ERROR_GOPHER_INCORRECT_LOCATOR_TYPE",
                                            "ERROR_GOPHER_NOT_GOPHER_PLUS",
                                            "ERROR_GOPHER_ATTRIBUTE_NOT_FOUND",
                                            "ERROR_GOPHER_UNKNOWN_LOCATOR",
                                            "ERROR_HTTP_HEADER_NOT_FOUND",
                                            "ERROR_HTTP_DOWNLEVEL_SERVER",
                                            "ERROR_HTTP_INVALID_SERVER_RESPONSE",
                                            "ERROR_HTTP_INVALID_HEADER",
                                            "ERROR_HTTP_INVALID_QUERY_REQUEST",
                                            "ERROR_HTTP_HEADER_ALREADY_EXISTS",
                                            "ERROR_HTTP_REDIRECT_FAILED",
                                            "ERROR_INTERNET_SECURITY_CHANNEL_ERROR",
                                            "ERROR_INTERNET_UNABLE_TO_CACHE_FILE",
                                            "ERROR_INTERNET_TCPIP_NOT_INSTALLED",
                                            "ERROR_HTTP_NOT_REDIRECTED"};
    // 69 is the sum of the ranges below: 34 + 13 + 2 + 9 + 11.
    ASSERT_EQ(names.size(), 69u);
    const std::pair<std::uint32_t, std::uint32_t> ranges[] = {
        {12001, 12034}, {12036, 12048}, {12110, 12111}, {12130, 12138}, {12150, 12160}};
    std::size_t next = 0;
    // Each range must be filled in order from names and be bordered by codes that have no name;
    // next carries on across ranges, so the ranges together take all 69 names.
    for (auto [first, last] : ranges) {
        EXPECT_EQ(WinInetErrorName(first - 1), "") << "gap before " << first;
        for (std::uint32_t code = first; code <= last; ++code)
            EXPECT_EQ(WinInetErrorName(code), names.at(next++)) << code;
        EXPECT_EQ(WinInetErrorName(last + 1), "") << "gap after " << last;
    }
    // Only the low 16 bits of the code count: 0x80000000 + 12029 is named as 12029.
    EXPECT_EQ(WinInetErrorName(0x80000000u + 12029), "Cannot connect to host") << "low 16 bits";
    EXPECT_EQ(WinInetErrorName(0), "");
    // 12035 lies between the first two ranges and has no name.
    EXPECT_EQ(WinInetErrorName(12035), "");
}

TEST(StringToByteArray, HoldsTheBytesOrNothing) {
    // An empty string gives no array at all, not an empty one.
    EXPECT_FALSE(StringToByteArray("").has_value());
    const TByteArray bytes = StringToByteArray(std::string("a\0\xff", 3));
    ASSERT_TRUE(bytes.has_value());
    // The NUL and 0xFF bytes are kept as they are.
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x61, 0x00, 0xFF}));
}

TEST(TvtHTTPClient, GetReturnsTheBodyAsTheServerSentIt) {
    const std::string twoBlocks = repeated(2050, 'a'); // two full 1025-byte reads, then none
    const std::string zeros(65536, '\0');
    std::map<std::string, Response> answers = {
        {"/length", Response::text("hello")},
        {"/nolength", Response::untilClose("to the end")},
        {"/chunked", Response::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "5\r\nchunk\r\n6\r\ned up.\r\n0\r\n\r\n")},
        {"/missing", Response::text("<h1>Not here</h1>", 404, "Not Found")},
        {"/blocks", Response::text(twoBlocks)},
        {"/zeros", Response::text(zeros)},
        {"/moved", Response::text("", 302, "Found", "Location: /length\r\n")},
    };
    // Only the targets listed in answers have a response.
    HttpTestServer server([&](const Request& request) { return answers.at(request.target); });
    struct Row {
        const char* path;
        std::string body;
        std::uint32_t code; // FLastErrorCode after the Get
    } rows[] = {
        {"/length", "hello", 0},
        {"/nolength", "to the end", 12150}, // the length query's error, the Get succeeds
        {"/chunked", "chunked up.", 12150},
        {"/missing", "<h1>Not here</h1>", 0},
        {"/blocks", twoBlocks, 0},
        {"/zeros", zeros, 0},
        {"/moved", "hello", 0},
    };
    // By the name table, 12150 is ERROR_HTTP_HEADER_NOT_FOUND, kept by the rows that have no
    // Content-Length header. The 404 page still comes back as a body with code 0, and the 302 is
    // followed to /length.
    for (const Row& row : rows) {
        TvtHTTPClient client;
        EXPECT_EQ(client.Get(server.origin() + row.path), row.body) << row.path;
        EXPECT_EQ(client.FLastErrorCode, row.code) << row.path;
        EXPECT_EQ(client.FLastError, WinInetErrorName(row.code)) << row.path;
        // FSent is set for every row, the 404 included.
        EXPECT_TRUE(client.FSent) << row.path;
        // HttpGet must return the same body as a client's Get.
        EXPECT_EQ(HttpGet(server.origin() + row.path), row.body) << row.path;
    }
}

TEST(TvtHTTPClient, ReportsItsStepsAndTheDownloadProgress) {
    const std::string big = repeated(2 * 101 * 1025, 'A');
    HttpTestServer server([&](const Request& request) {
        if (request.target == "/big")
            return Response::text(big);
        if (request.target == "/bigopen")
            return Response::untilClose(big);
        return Response::text("hello");
    });
    const std::string port = std::to_string(server.port());
    {
        TvtHTTPClient client;
        StatusLog log(client);
        client.Get(server.origin() + "/small");
        // A small body reports four steps in this order, the last being the Content-Length header.
        EXPECT_EQ(log.lines, (std::vector<std::string>{
                                 "Initializing wininet", "Connecting to 127.0.0.1 on port " + port,
                                 "Opened: " + server.origin() + "/small", "Content-Length: 5"}));
        // FStatus keeps the last status text.
        EXPECT_EQ(client.FStatus, "Content-Length: 5");
        ASSERT_FALSE(client.FResponseHeaders.empty());
        EXPECT_EQ(client.FResponseHeaders.front(), "HTTP/1.1 200 OK");
        ASSERT_FALSE(client.FRequestHeaders.empty());
        // The first lines of the two header lists are the status line and the request line.
        EXPECT_EQ(client.FRequestHeaders.front(), "GET /small HTTP/1.1");
    }
    {
        TvtHTTPClient client;
        StatusLog log(client);
        EXPECT_EQ(client.Get(server.origin() + "/big").size(), big.size());
        // big is 2 × 101 × 1025 = 207050 bytes, so 103525 bytes is half of it; each progress text
        // must come exactly once.
        EXPECT_EQ(log.count("Downloaded 103525 bytes (50%)"), 1u);
        EXPECT_EQ(log.count("Downloaded 207050 bytes (100%)"), 1u);
    }
    {
        TvtHTTPClient client;
        StatusLog log(client);
        EXPECT_EQ(client.Get(server.origin() + "/bigopen"), big);
        // Without a Content-Length, the progress text has no percentage.
        EXPECT_EQ(log.count("Downloaded 103525 bytes"), 1u) << "after the 101st read";
    }
    {
        TvtHTTPClient client;
        // FTraceStatus adds the session callback's own texts to the log, each once for a small
        // Get.
        client.FTraceStatus = true;
        StatusLog log(client);
        client.Get(server.origin() + "/small");
        EXPECT_EQ(log.count("Sending request"), 1u) << "the session's status callback";
        EXPECT_EQ(log.count("Response received"), 1u);
    }
}

TEST(TvtHTTPClient, SendsItsAgentAcceptTypesAndPosts) {
    HttpTestServer server([](const Request&) { return Response::text("thanks"); });
    {
        TvtHTTPClient client;
        client.FReferrer = "http://referrer.example/";
        client.Get(server.origin() + "/a?b=c");
        // With the agent cleared, the second request must carry the fallback agent string checked
        // below instead.
        client.FUserAgent.clear();
        client.Get(server.origin() + "/second");
    }
    {
        TvtHTTPClient client;
        std::istringstream stream("from=stream");
        EXPECT_EQ(client.PostStream(server.origin() + "/post", stream), "thanks");
        // PostStream leaves the form content type in FExtraHeaders after posting.
        EXPECT_EQ(client.FExtraHeaders,
                  (std::vector<std::string>{"Content-Type: application/x-www-form-urlencoded"}));
        client.FContentType = "text/plain";
        client.Post(server.origin() + "/post", "plain text");
    }
    const std::vector<Request> seen = server.requests();
    // Four requests reached the server in order: the two Gets, then the stream post and the text
    // post.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/a?b=c");
    // The first Get carries the client's own agent, the accept types and the referrer that was
    // set.
    EXPECT_EQ(seen[0].header("User-Agent"), "Vantor HTTP Client");
    EXPECT_EQ(seen[0].header("Accept"), "*/*, text/xml");
    EXPECT_EQ(seen[0].header("Referer"), "http://referrer.example/");
    EXPECT_EQ(seen[1].header("User-Agent"), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].body, "from=stream");
    EXPECT_EQ(seen[2].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[3].body, "plain text");
    // The earlier line stays: each post adds one, the first wins.
    EXPECT_EQ(seen[3].head.find("Content-Type: text/plain") != std::string::npos, true);
}

TEST(TvtHTTPClient, HeadersTooLongForTheBufferStillGiveTheBody) {
    // A single header over 5000 bytes long makes the response headers too long for the client's
    // buffer.
    const std::string longHeader = "X-Long: " + std::string(5000, 'h') + "\r\n";
    HttpTestServer server(
        [&](const Request&) { return Response::text("body", 200, "OK", longHeader); });
    TvtHTTPClient client;
    StatusLog log(client);
    EXPECT_EQ(client.Get(server.origin() + "/"), "body");
    // The failed header read is reported once and the header list stays empty, yet the body is
    // returned.
    EXPECT_EQ(log.count("Headers could not be read. Error = 122 ()"), 1u);
    EXPECT_TRUE(client.FResponseHeaders.empty());
}

TEST(TvtHTTPClient, ARefusedConnectionGetsOneDialogStepAndOneMoreAttempt) {
    BoxRecorder boxes;
    // Every attempt on this port fails at connect with 12029.
    const std::string url = "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/";
    const std::string error = "Download error: 12029 (Cannot connect to host)";
    {
        TvtHTTPClient client;
        StatusLog log(client);
        EXPECT_EQ(client.Get(url), "");
        EXPECT_EQ(client.FLastErrorCode, 12029u);
        EXPECT_EQ(client.FLastError, "Cannot connect to host");
        // First attempt, second attempt, and the final report.
        EXPECT_EQ(log.count(error), 3u);
        // FSent stays false when no connection was made.
        EXPECT_FALSE(client.FSent);
    }
    {
        TvtHTTPClient client;
        // With dialogs off there is no second attempt.
        client.FShowErrorDialogs = false;
        StatusLog log(client);
        client.Get(url);
        EXPECT_EQ(log.count(error), 2u) << "one attempt and its report";
    }
    EXPECT_TRUE(boxes.texts.empty()) << "the dialog shows no window for this error";
    EXPECT_EQ(HttpGet(url), "");
}

TEST(TvtHTTPClient, AServerThatNeverAnswersTimesOut) {
    SilentListener silent;
    TvtHTTPClient client;
    // The listener never answers, so the Get must end in 12002, ERROR_INTERNET_TIMEOUT in the
    // table.
    client.FTimeOut = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Get("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), "");
    EXPECT_EQ(client.FLastErrorCode, 12002u);
    EXPECT_EQ(client.FLastError, "ERROR_INTERNET_TIMEOUT");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "hang guard: two attempts of 1 s";
}

TEST(TvtHTTPClient, CertificatesAreCheckedByHttpGetAndWaivedByTheSwitches) {
    BoxRecorder boxes;
    HttpTestServer selfSigned([](const Request&) { return Response::text("NEW VERSION\r\nx"); },
                              TlsOptions{MakeSelfSigned({"127.0.0.1"})});
    EXPECT_EQ(HttpGet(selfSigned.origin() + "/"), "");
    EXPECT_TRUE(selfSigned.requests().empty()) << "refused before any request";
    EXPECT_TRUE(boxes.texts.empty()) << "HttpGet offers no way round the check";

    TvtHTTPClient trusting; // the three switches as they start: set
    // A client with its switches as constructed gets the body from the same server.
    EXPECT_EQ(trusting.Get(selfSigned.origin() + "/"), "NEW VERSION\r\nx");

    // Another host's certificate with the name check on: the dialog asks;
    // refused, the request ends at once instead of asking again.
    HttpTestServer otherHost([](const Request&) { return Response::text("other"); },
                             TlsOptions{MakeSelfSigned({"other.example"})});
    TvtHTTPClient strictName;
    strictName.FIgnoreCertName = false;
    boxes.answer = platform::IDNO;
    EXPECT_EQ(strictName.Get(otherHost.origin() + "/"), "");
    // 12038 is ERROR_INTERNET_SEC_CERT_CN_INVALID in the table. Each Get asks in exactly one
    // dialog, so the second Get, answered IDYES, brings the count to 2.
    EXPECT_EQ(strictName.FLastErrorCode, 12038u);
    EXPECT_EQ(boxes.texts.size(), 1u);
    boxes.answer = platform::IDYES;
    EXPECT_EQ(strictName.Get(otherHost.origin() + "/"), "other") << "accepted in the dialog";
    EXPECT_EQ(boxes.texts.size(), 2u);
}

TEST(TvtHTTPClient, AClientCertificateDemandEndsAfterGoingWithoutOne) {
    BoxRecorder boxes;
    TlsOptions options{MakeSelfSigned({"127.0.0.1"})};
    options.requireClientCertificate = true;
    HttpTestServer server([](const Request&) { return Response::text("secret"); }, options);
    const std::string demanded = "Download error: 12044 (ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED)";
    const std::string refused = "Download error: 12157 (ERROR_INTERNET_SECURITY_CHANNEL_ERROR)";
    for (bool dialogs : {false, true}) {
        TvtHTTPClient client;
        // The loop runs without dialogs, then with them. Either way the demand is logged once and
        // the request ends with 12157, ERROR_INTERNET_SECURITY_CHANNEL_ERROR.
        client.FShowErrorDialogs = dialogs;
        StatusLog log(client);
        EXPECT_EQ(client.Get(server.origin() + "/"), "") << dialogs;
        EXPECT_EQ(client.FLastErrorCode, 12157u) << dialogs;
        EXPECT_EQ(log.count(demanded), 1u) << dialogs;
        // Without dialogs: the refusal and its report; with them, one more
        // attempt after the (windowless) dialog step.
        EXPECT_EQ(log.count(refused), dialogs ? 3u : 2u) << dialogs;
    }
    // Only the run with dialogs shows a box, once, for the client certificate demand.
    ASSERT_EQ(boxes.texts.size(), 1u) << "one window, for the demand";
    EXPECT_EQ(boxes.texts[0], "127.0.0.1 asks for a client certificate. None is available; the "
                              "request goes on without one.");
}

TEST(TvtHTTPClient, LargeBodiesAreReadWhole) {
    const std::string megabyte = repeated(1 << 20, 'a');
    HttpTestServer server([&](const Request&) {
        Response response;
        // A Content-Length of 100 << 20 bytes (100 MiB), then the one-megabyte chunk, which
        // repeatLast sends 99 more times for 100 MiB of body.
        response.chunks = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(100 << 20) +
                               "\r\n\r\n",
                           megabyte};
        response.repeatLast = 99;
        return response;
    });
    const std::string body = HttpGet(server.origin() + "/");
    ASSERT_EQ(body.size(), std::size_t(100) << 20);
    // The last megabyte, at offset 99 << 20, must match the pattern, so the end of the body was
    // read and put in its place.
    EXPECT_EQ(body.compare(99u << 20, megabyte.size(), megabyte), 0);
}
