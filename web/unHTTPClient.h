#pragma once
// TvtHTTPClient: a small HTTP client over the WinInet calls, the URL splitter
// it uses, the names of the WinInet errors, and the browser helpers.
//
// The client never raises: a failure leaves its code and name in
// FLastErrorCode / FLastError, is reported as a status text, and the caller
// gets the body read so far (empty when nothing came). The HTTP status is
// not looked at: an error page's body is returned like any other.
//
// Every request blocks the calling thread: the connect, then at most FTimeOut
// seconds of silence while sending and again while receiving, per attempt.
//
// The browser helpers stand in for driving a browser window: GetIEBrowser
// gives the user's desktop browser, whose Navigate2 opens an address there,
// or, with post data, submits the data there as a form (platform/net/browser.h).
#include "platform/net/wininet.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TvtHTTPClient {
public:
    using TStatusEvent = std::function<void(const std::string& Text)>;
    using TErrorEvent = std::function<void(std::uint32_t Code, const std::string& Text)>;

    TvtHTTPClient();
    virtual ~TvtHTTPClient();
    TvtHTTPClient(const TvtHTTPClient&) = delete;
    TvtHTTPClient& operator=(const TvtHTTPClient&) = delete;

    // Data as the body, with a Content-Type line (FContentType, else the
    // form encoding) added to FExtraHeaders; the answer's body.
    virtual std::string Post(const std::string& URL, const std::string& Data);
    // As Post, with the stream's text as the body.
    virtual std::string PostStream(const std::string& URL, std::istream& Stream);
    // The answer's body.
    virtual std::string Get(const std::string& URL);

    std::string FURL;
    std::string FVerb = "POST";
    // Sent as the user agent; when empty, the browser-like agent below.
    std::string FUserAgent = "Vantor HTTP Client";
    std::string FUserName;
    std::string FPassword;
    std::string FReferrer;
    // Content type of a post; empty means the form encoding.
    std::string FContentType;
    std::vector<std::string> FExtraHeaders;
    std::string FRequestBody;
    std::string FResponse;
    std::vector<std::string> FResponseHeaders;
    std::vector<std::string> FRequestHeaders;
    // Seconds of silence allowed while sending and while receiving.
    std::int32_t FTimeOut = 15;
    // Show the error dialog for a failed send and try once more.
    bool FShowErrorDialogs = true;
    bool FIgnoreUnknownCA = true;
    bool FIgnoreCertName = true;
    bool FIgnoreCertDate = true;
    bool FKeepConnection = false;
    // The last send succeeded: the next request keeps the handle defaults
    // instead of setting FTimeOut again.
    bool FSent = false;
    platform::HINTERNET FSession = nullptr;
    platform::HINTERNET FConnection = nullptr;
    platform::HINTERNET FRequest = nullptr;
    std::string FLastError;
    std::uint32_t FLastErrorCode = 0;
    std::string FStatus;
    // Hands the texts of the session's status callback to ReportStatus; off,
    // as the program never reads them.
    bool FTraceStatus = false;

    TStatusEvent OnStatus;
    TErrorEvent OnError;

    static constexpr const char* kDefaultAgent =
        "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
    static constexpr std::uint32_t kReadBlock = 1025;

protected:
    void Execute();
    void ReportStatus(const std::string& Text);

private:
    static void StatusCallback(platform::HINTERNET handle, platform::DWORD_PTR context,
                               platform::DWORD status, const void* info, platform::DWORD length);
    void Prepare(bool secure, std::string& headers);
    void ReadHeaders();
    void ReadBody();
    void SetSecurityFlags();
    void Cleanup();
};

// A client with the initial switches except that certificates are verified
// and no error dialog is offered: the body of the answer to a GET, empty on
// failure. Never raises.
std::string HttpGet(const std::string& URL);

// Splits an address into host, port and path. "http://" or "https://" (any
// letter case) at the start is dropped; the host and port are the text up to
// the first "/" (split at the first ":"; port "443" for https, else "80"),
// the path the rest ("/" when empty).
void SplitURL(const std::string& URL, std::string& Host, std::string& Port, std::string& Path);

// The name of a WinInet error (low 16 bits of the code), "" for others.
std::string WinInetErrorName(std::uint32_t Code);

// A text's bytes for the browser's post data; no array at all for "".
using TByteArray = std::optional<std::vector<std::uint8_t>>;
TByteArray StringToByteArray(const std::string& Text);

// The user's web browser, as the browser's automation interface offers it.
// (Not TWebBrowser: that is the browser control of the information pages, a
// class of its own in the same program.)
class IWebBrowser2 {
public:
    virtual ~IWebBrowser2() = default;
    // Opens URL in the browser (an address without a scheme is taken as
    // http). With PostData, the data (form-encoded) is posted to URL as a
    // form with the content type named by a "Content-Type:" line of Headers.
    // Flags and TargetFrameName are accepted for the caller's sake; the
    // desktop browser chooses its own window. False when nothing could be
    // opened.
    virtual bool Navigate2(const std::string& URL, int Flags, const std::string& TargetFrameName,
                           const TByteArray& PostData, const std::string& Headers) = 0;
};

// The desktop browser, or none when no browser can be started here.
std::unique_ptr<IWebBrowser2> GetIEBrowser();
// Opens URL in the desktop browser; nothing happens without one.
void OpenURLInIE(const std::string& URL);
