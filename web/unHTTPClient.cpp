/*
 * Implements the HTTP client declared in the header on top of the WinInet calls, along with the
 * URL splitter, the error-name lookup and the desktop-browser helpers. Get, Post and PostStream
 * fill FVerb, FURL and FRequestBody, then call Execute. Execute opens or reuses the session and
 * connection handles, opens a request, lets Prepare add headers, timeouts and certificate flags,
 * and sends in a retry loop. On a successful send it calls ReadHeaders and ReadBody, which fill
 * the header lists and FResponse. Cleanup then closes the connection and session unless
 * FKeepConnection holds them for the next call.
 */
#include "web/unHTTPClient.h"

#include "message/TextLines.h"
#include "platform/net/browser.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

using namespace platform;

namespace {

void logLine(const std::string& text) {
    std::fprintf(stderr, "tarnix.web: %s\n", text.c_str());
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A port text as InternetConnect takes it; none when it is not a port number.
std::optional<INTERNET_PORT> portNumber(const std::string& text) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return static_cast<INTERNET_PORT>(value);
}

// A Content-Length value as a number; 0 when it is not one.
std::int64_t lengthOf(const std::string& text) {
    std::int64_t value = 0;
    if (text.empty())
        return 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10)
            return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Names for the status-callback codes that are shown; any other code gives nullptr, and
// StatusCallback then reports nothing.
const char* statusText(DWORD status) {
    switch (status) {
    case INTERNET_STATUS_RESOLVING_NAME:
        return "Resolving name";
    case INTERNET_STATUS_NAME_RESOLVED:
        return "Name resolved";
    case INTERNET_STATUS_CONNECTING_TO_SERVER:
        return "Connecting to server";
    case INTERNET_STATUS_CONNECTED_TO_SERVER:
        return "Connected to server";
    case INTERNET_STATUS_SENDING_REQUEST:
        return "Sending request";
    case INTERNET_STATUS_REQUEST_SENT:
        return "Request sent";
    case INTERNET_STATUS_RECEIVING_RESPONSE:
        return "Receiving response";
    case INTERNET_STATUS_RESPONSE_RECEIVED:
        return "Response received";
    case INTERNET_STATUS_CONNECTION_CLOSED:
        return "Connection closed";
    case INTERNET_STATUS_HANDLE_CREATED:
        return "Handle created";
    case INTERNET_STATUS_HANDLE_CLOSING:
        return "Handle closing";
    case INTERNET_STATUS_REQUEST_COMPLETE:
        return "Request complete";
    case INTERNET_STATUS_REDIRECT:
        return "Redirect";
    default:
        return nullptr;
    }
}

struct ErrorName {
    std::uint16_t code;
    const char* name;
};

// Looked up only through WinInetErrorName, which compares the low 16 bits of a code against these
// entries in order; codes missing from this list get an empty name.
constexpr std::array<ErrorName, 69> kErrorNames{{
    {12001, "ERROR_INTERNET_OUT_OF_HANDLES"},
    {12002, "ERROR_INTERNET_TIMEOUT"},
    {12003, "ERROR_INTERNET_EXTENDED_ERROR"},
    {12004, "ERROR_INTERNET_INTERNAL_ERROR"},
    {12005, "ERROR_INTERNET_INVALID_URL"},
    {12006, "ERROR_INTERNET_UNRECOGNIZED_SCHEME"},
    {12007, "ERROR_INTERNET_NAME_NOT_RESOLVED"},
    {12008, "ERROR_INTERNET_PROTOCOL_NOT_FOUND"},
    {12009, "ERROR_INTERNET_INVALID_OPTION"},
    {12010, "ERROR_INTERNET_BAD_OPTION_LENGTH"},
    {12011, "ERROR_INTERNET_OPTION_NOT_SETTABLE"},
    {12012, "ERROR_INTERNET_SHUTDOWN"},
    {12013, "ERROR_INTERNET_INCORRECT_USER_NAME"},
    {12014, "ERROR_INTERNET_INCORRECT_PASSWORD"},
    {12015, "ERROR_INTERNET_LOGIN_FAILURE"},
    {12016, "ERROR_INTERNET_INVALID_OPERATION"},
    {12017, "ERROR_INTERNET_OPERATION_CANCELLED"},
    {12018, "ERROR_INTERNET_INCORRECT_HANDLE_TYPE"},
    {12019, "ERROR_INTERNET_INCORRECT_HANDLE_STATE"},
    {12020, "ERROR_INTERNET_NOT_PROXY_REQUEST"},
    {12021, "ERROR_INTERNET_REGISTRY_VALUE_NOT_FOUND"},
    {12022, "ERROR_INTERNET_BAD_REGISTRY_PARAMETER"},
    {12023, "ERROR_INTERNET_NO_DIRECT_ACCESS"},
    {12024, "ERROR_INTERNET_NO_CONTEXT"},
    {12025, "ERROR_INTERNET_NO_CALLBACK"},
    {12026, "ERROR_INTERNET_REQUEST_PENDING"},
    {12027, "ERROR_INTERNET_INCORRECT_FORMAT"},
    {12028, "ERROR_INTERNET_ITEM_NOT_FOUND"},
    {12029, "Cannot connect to host"},
    {12030, "ERROR_INTERNET_CONNECTION_ABORTED"},
    {12031, "ERROR_INTERNET_CONNECTION_RESET"},
    {12032, "ERROR_INTERNET_FORCE_RETRY"},
    {12033, "ERROR_INTERNET_INVALID_PROXY_REQUEST"},
    {12034, "ERROR_INTERNET_NEED_UI"},
    {12036, "ERROR_INTERNET_HANDLE_EXISTS"},
    {12037, "ERROR_INTERNET_SEC_CERT_DATE_INVALID"},
    {12038, "ERROR_INTERNET_SEC_CERT_CN_INVALID"},
    {12039, "ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR"},
    {12040, "ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR"},
    {12041, "ERROR_INTERNET_MIXED_SECURITY"},
    {12042, "ERROR_INTERNET_CHG_POST_IS_NON_SECURE"},
    {12043, "ERROR_INTERNET_POST_IS_NON_SECURE"},
    {12044, "ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED"},
    {12045, "ERROR_INTERNET_INVALID_CA"},
    {12046, "ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP"},
    {12047, "ERROR_INTERNET_ASYNC_THREAD_FAILED"},
    {12048, "ERROR_INTERNET_REDIRECT_SCHEME_CHANGE"},
    {12110, "ERROR_FTP_TRANSFER_IN_PROGRESS"},
    {12111, "ERROR_FTP_DROPPED"},
    {12130, "ERROR_GOPHER_PROTOCOL_ERROR"},
    {12131, "ERROR_GOPHER_NOT_FILE"},
    {12132, "ERROR_GOPHER_DATA_ERROR"},
    {12133, "ERROR_GOPHER_END_OF_DATA"},
    {12134, "ERROR_GOPHER_INVALID_LOCATOR"},
    {12135, "ERROR_GOPHER_INCORRECT_LOCATOR_TYPE"},
    {12136, "ERROR_GOPHER_NOT_GOPHER_PLUS"},
    {12137, "ERROR_GOPHER_ATTRIBUTE_NOT_FOUND"},
    {12138, "ERROR_GOPHER_UNKNOWN_LOCATOR"},
    {12150, "ERROR_HTTP_HEADER_NOT_FOUND"},
    {12151, "ERROR_HTTP_DOWNLEVEL_SERVER"},
    {12152, "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
    {12153, "ERROR_HTTP_INVALID_HEADER"},
    {12154, "ERROR_HTTP_INVALID_QUERY_REQUEST"},
    {12155, "ERROR_HTTP_HEADER_ALREADY_EXISTS"},
    {12156, "ERROR_HTTP_REDIRECT_FAILED"},
    {12157, "ERROR_INTERNET_SECURITY_CHANNEL_ERROR"},
    {12158, "ERROR_INTERNET_UNABLE_TO_CACHE_FILE"},
    {12159, "ERROR_INTERNET_TCPIP_NOT_INSTALLED"},
    {12160, "ERROR_HTTP_NOT_REDIRECTED"},
}};

// Value of one hexadecimal digit in either letter case, or -1, which formDecode treats as "not an
// escape".
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// "+" as a blank and "%" with two hexadecimal digits as that byte; anything
// else, a lone "%" included, as it stands.
std::string formDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The fields of a form-encoded body; pieces without a name carry nothing.
std::vector<FormField> formFields(const std::string& body) {
    std::vector<FormField> fields;
    std::size_t start = 0;
    // Using <= rather than < lets the text after the last "&" be read as a piece too; start then
    // moves past the end and the loop stops.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string piece = body.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t equals = piece.find('=');
            if (equals == std::string::npos)
                fields.push_back({formDecode(piece), ""});
            else
                fields.push_back(
                    {formDecode(piece.substr(0, equals)), formDecode(piece.substr(equals + 1))});
        }
        start = end + 1;
    }
    return fields;
}

// Returns the value of the first "Content-Type:" line (name in any letter case), trimmed of blanks
// and tabs, or "" when that value is empty. Headers with no such line give the form encoding,
// which matches Post's default.
std::string contentTypeOf(const std::string& headers) {
    for (const std::string& line : SplitLines(headers)) {
        if (lowerCase(line.substr(0, 13)) != "content-type:")
            continue;
        std::size_t first = line.find_first_not_of(" \t", 13);
        std::size_t last = line.find_last_not_of(" \t");
        return first == std::string::npos ? "" : line.substr(first, last - first + 1);
    }
    return "application/x-www-form-urlencoded";
}

class TDesktopBrowser : public IWebBrowser2 {
public:
    // The flags and target-frame arguments are ignored. Without post data the address is simply
    // opened; with post data, the body is decoded back into fields so the browser helper can
    // submit them as a form with the content type taken from Headers.
    bool Navigate2(const std::string& URL, int, const std::string&, const TByteArray& PostData,
                   const std::string& Headers) override {
        std::string address = URL;
        if (address.find("://") == std::string::npos)
            address = "http://" + address;
        if (!PostData)
            return OpenInBrowser(address);
        const std::string body(PostData->begin(), PostData->end());
        return SubmitFormInBrowser(address, formFields(body), contentTypeOf(Headers));
    }
};

} // namespace

TvtHTTPClient::TvtHTTPClient() = default;

// FKeepConnection is cleared first because Cleanup does nothing while it is set; the session and
// connection would otherwise stay open after the client is gone.
TvtHTTPClient::~TvtHTTPClient() {
    if (FRequest)
        InternetCloseHandle(FRequest);
    FKeepConnection = false;
    Cleanup();
}

// FExtraHeaders is not cleared here, so any lines an earlier Post added to it are sent with this
// GET as well.
std::string TvtHTTPClient::Get(const std::string& URL) {
    FLastError.clear();
    FLastErrorCode = 0;
    FVerb = "GET";
    FResponse.clear();
    FRequestBody.clear();
    FURL = URL;
    Execute();
    return FResponse;
}

std::string TvtHTTPClient::Post(const std::string& URL, const std::string& Data) {
    FLastErrorCode = 0;
    FLastError.clear();
    FVerb = "POST";
    FResponse.clear();
    FRequestBody = Data;
    // The line stays in FExtraHeaders after the call, so every further Post on the same client
    // adds another Content-Type line.
    FExtraHeaders.push_back(
        "Content-Type: " +
        (FContentType.empty() ? std::string("application/x-www-form-urlencoded") : FContentType));
    FURL = URL;
    Execute();
    return FResponse;
}

// Reads the whole stream into memory and posts it. FRequestBody is set aside and restored
// afterwards, so when the call returns it holds whatever it held before, not the stream's text.
std::string TvtHTTPClient::PostStream(const std::string& URL, std::istream& Stream) {
    std::string data{std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
    std::string own = std::exchange(FRequestBody, std::string());
    std::string answer = Post(URL, data);
    FRequestBody = std::move(own);
    return answer;
}

void TvtHTTPClient::ReportStatus(const std::string& Text) {
    FStatus = Text;
    if (OnStatus)
        OnStatus(Text);
}

// The context is the client pointer passed to InternetConnect and HttpOpenRequest. Texts are
// reported only when FTraceStatus is on and the code has a name; info is taken as length bytes of
// text.
void TvtHTTPClient::StatusCallback(HINTERNET, DWORD_PTR context, DWORD status, const void* info,
                                   DWORD length) {
    auto* client = reinterpret_cast<TvtHTTPClient*>(context);
    const char* text = statusText(status);
    if (!client || !client->FTraceStatus || !text)
        return;
    std::string line = text;
    if (info && length > 0)
        line += ": " + std::string(static_cast<const char*>(info), length);
    client->ReportStatus(line);
}

void TvtHTTPClient::Execute() {
    ReportStatus("Initializing wininet");
    // A session is reused only when FKeepConnection is set and an earlier call left one open;
    // otherwise a new one is opened with the status callback installed.
    if (!(FSession && FKeepConnection)) {
        FSession = InternetOpen(FUserAgent.empty() ? kDefaultAgent : FUserAgent,
                                INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        if (!FSession) {
            ReportStatus("Could not initialize wininet");
            return;
        }
        InternetSetStatusCallback(FSession, &TvtHTTPClient::StatusCallback);
    }

    std::string Host, Port, Path;
    SplitURL(FURL, Host, Port, Path);
    const bool secure = FURL.find("https://") != std::string::npos;
    ReportStatus("Connecting to " + Host + " on port " + Port);

    if (!(FConnection && FKeepConnection)) {
        const std::optional<INTERNET_PORT> port = portNumber(Port);
        FConnection =
            port ? InternetConnect(FSession, Host, *port,
                                   FUserName.empty() ? nullptr : FUserName.c_str(),
                                   FPassword.empty() ? nullptr : FPassword.c_str(),
                                   INTERNET_SERVICE_HTTP, 0, reinterpret_cast<DWORD_PTR>(this))
                 : nullptr;
        if (!FConnection) {
            Cleanup();
            return;
        }
    }

    // RELOAD makes the answer come from the server rather than the cache. KEEP_CONNECTION asks
    // WinInet to keep the socket alive for later requests.
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION;
    if (secure)
        flags |= INTERNET_FLAG_SECURE;
    if (FIgnoreCertName)
        flags |= INTERNET_FLAG_IGNORE_CERT_CN_INVALID;
    if (FIgnoreCertDate)
        flags |= INTERNET_FLAG_IGNORE_CERT_DATE_INVALID;
    static const char* const acceptTypes[] = {"*/*", "text/xml", nullptr};
    FRequest = HttpOpenRequest(FConnection, FVerb.c_str(), Path, nullptr,
                               FReferrer.empty() ? nullptr : FReferrer.c_str(), acceptTypes, flags,
                               reinterpret_cast<DWORD_PTR>(this));
    // Failing to open the request is the only failure reported through OnError, always with code
    // 1. Clearing FKeepConnection makes Cleanup close the handles that were kept.
    if (!FRequest) {
        FLastError = "Vantor error: could not connect to the server";
        FLastErrorCode = 1;
        ReportStatus("Download error: 1 (" + FLastError + ")");
        if (OnError)
            OnError(1, FLastError);
        FKeepConnection = false;
        Cleanup();
        return;
    }

    std::string headers;
    Prepare(secure, headers);

    const DWORD dialogFlags = FLAGS_ERROR_UI_FILTER_FOR_ERRORS |
                              FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                              FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
    DWORD lastDialog = 0;
    auto giveUp = [this](DWORD code) {
        FLastError = WinInetErrorName(code);
        FLastErrorCode = code;
    };
    bool retry = false;
    // Each pass sends the same headers and body again. The loop repeats only when a branch below
    // sets retry; after a successful send, continue tests retry, which is false, and so ends the
    // loop.
    do {
        retry = false;
        const bool sent = HttpSendRequest(FRequest, headers.empty() ? nullptr : headers.c_str(),
                                          static_cast<DWORD>(headers.size()),
                                          FRequestBody.empty() ? nullptr : FRequestBody.data(),
                                          static_cast<DWORD>(FRequestBody.size()));
        if (sent) {
            ReportStatus("Opened: " + FURL);
            FSent = true;
            ReadHeaders();
            ReadBody();
            continue;
        }
        FSent = false;
        const DWORD code = GetLastError();
        ReportStatus("Download error: " + std::to_string(code) + " (" + WinInetErrorName(code) +
                     ")");
        // With dialogs off, a certificate name mismatch gives up at once. With dialogs on, the
        // user may accept the certificate, and the send is then repeated.
        if (code == ERROR_INTERNET_SEC_CERT_CN_INVALID) {
            if (!FShowErrorDialogs) {
                giveUp(code);
            } else {
                lastDialog = code;
                // A certificate the user refused stays refused: sending again
                // would only ask again, for ever.
                if (InternetErrorDlg(0, FRequest, code, dialogFlags, nullptr) == ERROR_CANCELLED)
                    giveUp(code);
                else
                    retry = true;
            }
        } else if (code == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) {
            if (FShowErrorDialogs) {
                lastDialog = code;
                retry =
                    InternetErrorDlg(0, FRequest, code, dialogFlags, nullptr) != ERROR_CANCELLED;
                if (!retry)
                    giveUp(code);
            } else {
                // With dialogs off, the request is told to go on without a client certificate, the
                // ignore flags are applied again, and the send is repeated.
                DWORD none = 0;
                InternetSetOption(FRequest, INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT, &none,
                                  sizeof none);
                if (secure && (FIgnoreUnknownCA || FIgnoreCertName || FIgnoreCertDate))
                    SetSecurityFlags();
                retry = true;
            }
        } else if (FShowErrorDialogs && code != lastDialog) {
            lastDialog = code;
            InternetErrorDlg(0, FRequest, code, dialogFlags, nullptr);
            retry = true;
        } else {
            giveUp(code);
            ReportStatus("Download error: " + std::to_string(code) + " (" + FLastError + ")");
            FKeepConnection = false;
        }
    } while (retry);

    // The request handle is closed after every attempt, successful or not. Only the session and
    // connection can outlive Execute.
    InternetCloseHandle(FRequest);
    FRequest = nullptr;
    Cleanup();
}

// Each FExtraHeaders entry becomes one CRLF-terminated line. Example: FTimeOut 15 sets 15000 ms
// receive and send timeouts. Widening to int64 before multiplying keeps large second counts from
// overflowing int. The timeouts are skipped once FSent is true.
void TvtHTTPClient::Prepare(bool secure, std::string& headers) {
    headers.clear();
    for (const std::string& line : FExtraHeaders)
        headers += line + "\r\n";
    if (!FSent) {
        const DWORD milliseconds = static_cast<DWORD>(static_cast<std::int64_t>(FTimeOut) * 1000);
        InternetSetOption(FRequest, INTERNET_OPTION_RECEIVE_TIMEOUT, &milliseconds,
                          sizeof milliseconds);
        InternetSetOption(FRequest, INTERNET_OPTION_SEND_TIMEOUT, &milliseconds,
                          sizeof milliseconds);
    }
    if (secure && (FIgnoreUnknownCA || FIgnoreCertName || FIgnoreCertDate))
        SetSecurityFlags();
}

// INTERNET_FLAG_SECURE is always part of the value, and each ignore switch that is on adds its own
// security flag. The result replaces the request's security flags.
void TvtHTTPClient::SetSecurityFlags() {
    DWORD flags = INTERNET_FLAG_SECURE;
    if (FIgnoreUnknownCA)
        flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (FIgnoreCertName)
        flags |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    if (FIgnoreCertDate)
        flags |= SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    InternetSetOption(FRequest, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
}

// Both queries use one 4095-byte buffer with length reset between them. The response headers are
// read only when the request headers could be read. A failure is recorded in FLastError but does
// not stop ReadBody.
void TvtHTTPClient::ReadHeaders() {
    char buffer[4095];
    DWORD length = sizeof buffer;
    bool read =
        HttpQueryInfo(FRequest, HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS,
                      buffer, &length, nullptr);
    if (read) {
        FRequestHeaders = SplitLines(std::string(buffer, length));
        length = sizeof buffer;
        read = HttpQueryInfo(FRequest, HTTP_QUERY_RAW_HEADERS_CRLF, buffer, &length, nullptr);
        if (read)
            FResponseHeaders = SplitLines(std::string(buffer, length));
    }
    if (!read) {
        const DWORD code = GetLastError();
        FLastError = WinInetErrorName(code);
        FLastErrorCode = code;
        ReportStatus("Headers could not be read. Error = " + std::to_string(code) + " (" +
                     FLastError + ")");
    }
}

void TvtHTTPClient::ReadBody() {
    char buffer[kReadBlock];
    char value[4095];
    DWORD valueLength = sizeof value;
    // With a Content-Length, reading stops at the first failed or empty read, or at a read shorter
    // than kReadBlock. The length is used only for the progress percentage.
    if (HttpQueryInfo(FRequest, HTTP_QUERY_CONTENT_LENGTH, value, &valueLength, nullptr)) {
        const std::string text(value, valueLength);
        ReportStatus("Content-Length: " + text);
        const std::int64_t length = lengthOf(text);
        int blocks = 0;
        DWORD got = 0;
        do {
            got = 0;
            if (!InternetReadFile(FRequest, buffer, kReadBlock, &got) || got == 0)
                break;
            FResponse.append(buffer, got);
            // Progress is reported every 101 blocks. Example: 2050 of 4100 bytes gives "(50%)".
            // Without a usable length (0 from lengthOf), the percentage is omitted.
            if (++blocks % 101 == 0) {
                std::string status = "Downloaded " + std::to_string(FResponse.size()) + " bytes";
                if (length > 0) {
                    const double percent =
                        std::nearbyint(static_cast<double>(FResponse.size()) / length * 100.0);
                    status += " (" + std::to_string(static_cast<long long>(percent)) + "%)";
                }
                ReportStatus(status);
            }
        } while (got == kReadBlock);
        return;
    }
    // Without a Content-Length, the failed header query's error stays in FLastError even if the
    // body then downloads fully.
    const DWORD code = GetLastError();
    FLastError = WinInetErrorName(code);
    FLastErrorCode = code;
    int reads = 0;
    for (;;) {
        DWORD got = 0;
        const bool ok = InternetReadFile(FRequest, buffer, kReadBlock, &got);
        if (ok && got > 0)
            FResponse.append(buffer, got);
        if (++reads % 101 == 0)
            ReportStatus("Downloaded " + std::to_string(FResponse.size()) + " bytes");
        // A pending read waits 50 ms and tries again. Any other failure, or a read of zero bytes,
        // ends the body.
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (!ok || got == 0)
            break;
    }
}

// With FKeepConnection set, the handles stay open for the next Execute. The status callback is
// removed before the session is closed, so no callback arrives for a session being torn down.
void TvtHTTPClient::Cleanup() {
    if (FKeepConnection)
        return;
    if (FConnection)
        InternetCloseHandle(FConnection);
    FConnection = nullptr;
    if (FSession) {
        InternetSetStatusCallback(FSession, nullptr);
        InternetCloseHandle(FSession);
    }
    FSession = nullptr;
}

std::string HttpGet(const std::string& URL) {
    try {
        TvtHTTPClient client;
        client.FIgnoreUnknownCA = false;
        client.FIgnoreCertName = false;
        client.FIgnoreCertDate = false;
        client.FShowErrorDialogs = false;
        std::string body = client.Get(URL);
        if (!client.FSent) {
            std::string Host, Port, Path;
            SplitURL(URL, Host, Port, Path);
            logLine("GET " + Host + ":" + Port + Path.substr(0, Path.find('?')) + " failed: " +
                    std::to_string(client.FLastErrorCode) + " (" + client.FLastError + ")");
        }
        return body;
    } catch (const std::exception& error) {
        logLine(std::string("GET failed: ") + error.what());
        return {};
    }
}

void SplitURL(const std::string& URL, std::string& Host, std::string& Port, std::string& Path) {
    bool https = false;
    std::string rest = URL;
    if (lowerCase(URL.substr(0, 7)) == "http://") {
        rest = URL.substr(7);
    } else if (lowerCase(URL.substr(0, 8)) == "https://") {
        rest = URL.substr(8);
        https = true;
    }
    std::string hostPort = rest;
    Path = "/";
    if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
        hostPort = rest.substr(0, slash);
        Path = rest.substr(slash);
    }
    if (const std::size_t colon = hostPort.find(':'); colon != std::string::npos) {
        Host = hostPort.substr(0, colon);
        Port = hostPort.substr(colon + 1);
    } else {
        Host = hostPort;
        Port = https ? "443" : "80";
    }
}

// Only the low 16 bits are compared. Example: 12002 gives the timeout name, while a code with
// extra high bits set but the same low part gives the same name.
std::string WinInetErrorName(std::uint32_t Code) {
    const std::uint16_t low = static_cast<std::uint16_t>(Code & 0xFFFF);
    for (const ErrorName& entry : kErrorNames)
        if (entry.code == low)
            return entry.name;
    return {};
}

// Returning no array rather than an empty one for "" makes Navigate2 open the address instead of
// posting an empty form.
TByteArray StringToByteArray(const std::string& Text) {
    if (Text.empty())
        return std::nullopt;
    return std::vector<std::uint8_t>(Text.begin(), Text.end());
}

// Returns nullptr when BrowserAvailable reports false, so every caller must test the result, as
// OpenURLInIE does.
std::unique_ptr<IWebBrowser2> GetIEBrowser() {
    if (!BrowserAvailable())
        return nullptr;
    return std::make_unique<TDesktopBrowser>();
}

void OpenURLInIE(const std::string& URL) {
    if (auto browser = GetIEBrowser())
        browser->Navigate2(URL, 0, "", std::nullopt, "");
}
