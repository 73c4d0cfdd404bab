/*
 * Provides WinInet-style HTTP calls on top of libcurl and OpenSSL. Session, connection and request
 * handles are InternetHandle objects kept in the gHandles table under their own address, which is
 * the HINTERNET handed out; each child holds a shared_ptr to its parent. A request owns a Transfer
 * with its own libcurl easy and multi handle. HttpSendRequest configures the Transfer and drives
 * it in the calling thread until the final answer's headers are in; InternetReadFile drives it
 * further until enough body is buffered. libcurl callbacks reach the handle through a RequestLink
 * and report stages to the session's status callback, and failures go into a per-thread last
 * error.
 */
#include "platform/net/wininet.h"

#include "platform/core/hooks.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Kept per thread: calls that fail set it, and GetLastError reads it back on the same thread.
thread_local DWORD tLastError = 0;

// Defaults of a handle whose time-outs nobody set (the values WinInet uses).
constexpr DWORD kDefaultConnectTimeout = 60000;
constexpr DWORD kDefaultSendTimeout = 30000;
constexpr DWORD kDefaultReceiveTimeout = 30000;
constexpr long kMaxRedirects = 20;
constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;
// The low 16 bits of an information level select what is asked; the bits above, such as
// HTTP_QUERY_FLAG_NUMBER, change how it is returned.
constexpr DWORD kQueryLevelMask = 0x0000FFFF;

void logLine(const std::string& text) {
    std::fprintf(stderr, "tarnix.net: %s\n", text.c_str());
}

enum class Kind { Session, Connection, Request };

// Copied from the parent when a connection or request is created, so a later change to a parent's
// time-outs does not reach handles made before it.
struct Timeouts {
    DWORD connect = kDefaultConnectTimeout;
    DWORD send = kDefaultSendTimeout;
    DWORD receive = kDefaultReceiveTimeout;
};

// One request's libcurl transfer and what it has received so far.
struct Transfer {
    // The easy handle leaves the multi handle before either is cleaned up.
    ~Transfer() {
        if (multi && easy)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        curl_slist_free_all(headerList);
    }

    std::string verb;
    std::string object;
    std::string referrer;
    std::string accept;
    DWORD flags = 0;
    DWORD securityFlags = 0;
    std::string host; // the name the certificate must carry
    // Set when the caller chose to go on without a client certificate; transferError then reports
    // a channel error instead of asking again.
    bool noClientCertificate = false;

    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // Whether easy is currently in multi; it must be removed before a new send can add it again.
    bool added = false;
    curl_slist* headerList = nullptr;
    // A copy of the caller's optional data, which libcurl reads through CURLOPT_POSTFIELDS for as
    // long as the transfer runs, so the caller's buffer need not outlive the call.
    std::string body;
    // Filled by libcurl through CURLOPT_ERRORBUFFER; MapCurlError searches it for words that tell
    // causes apart.
    char errorText[CURL_ERROR_SIZE] = {};

    // State of the current send.
    std::string block;        // header block being received
    std::string finalHeaders; // the final answer's header block
    std::string sentHeaders;  // the last request header block sent
    int authAnswers = 0;      // 401 answers seen (credentials retried once)
    bool headersDone = false;
    bool done = false;
    bool sent = false; // the last send succeeded
    bool connected = false;
    bool requestSent = false;
    bool clientCertificateAsked = false;
    CURLcode result = CURLE_OK;
    // Set when drive ends the transfer for inactivity; it takes precedence over libcurl's own
    // result.
    DWORD stallError = 0;
    std::string data; // body received and not yet read
    // Offset of the first unread byte in data; onBody drops the read part before appending more.
    std::size_t dataStart = 0;
    // Moved forward on every sign of traffic; drive compares it with the time-out of the current
    // phase.
    Clock::time_point lastActivity;
    // The last progress counters libcurl reported; only a change counts as activity.
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;

    // Clears only what one send produces. Verb, object, flags, security flags and
    // noClientCertificate stay, so waivers granted after a failed send apply to the resend.
    void resetForSend() {
        block.clear();
        finalHeaders.clear();
        sentHeaders.clear();
        authAnswers = 0;
        headersDone = done = sent = connected = requestSent = false;
        clientCertificateAsked = false;
        result = CURLE_OK;
        stallError = 0;
        data.clear();
        dataStart = 0;
        uploaded = downloaded = 0;
        errorText[0] = '\0';
    }
    // Bytes received and not yet handed out by InternetReadFile.
    std::size_t available() const { return data.size() - dataStart; }
};

} // namespace

// One handle of any kind; the fields under each heading are used only by that kind.
struct InternetHandle {
    Kind kind;
    DWORD_PTR context = 0;
    // Keeps the parent alive as long as this handle exists, even after the parent's own handle is
    // closed.
    std::shared_ptr<InternetHandle> parent;
    Timeouts timeouts;
    // Session.
    std::string agent;
    DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
    INTERNET_STATUS_CALLBACK callback = nullptr;
    // Connection.
    std::string server;
    INTERNET_PORT port = 0;
    std::string userName;
    std::string password;
    // Request.
    std::unique_ptr<Transfer> transfer;

    // Walks parent links to the root, which is a session, since only sessions are created without
    // a parent.
    const InternetHandle* session() const {
        const InternetHandle* up = this;
        while (up->parent)
            up = up->parent.get();
        return up;
    }
    // A request answers with its parent, a connection with itself, a session with null.
    const InternetHandle* connection() const {
        return kind == Kind::Request ? parent.get() : kind == Kind::Connection ? this : nullptr;
    }
};

namespace {

std::mutex gHandlesLock;
// Keys are the addresses handed out as HINTERNET. A handle not in the table, closed or never
// issued, is refused before anything dereferences it.
std::unordered_map<InternetHandle*, std::shared_ptr<InternetHandle>> gHandles;

std::shared_ptr<InternetHandle> lookUp(HINTERNET handle) {
    std::lock_guard lock(gHandlesLock);
    auto found = gHandles.find(handle);
    return found == gHandles.end() ? nullptr : found->second;
}

// The key is taken before the shared_ptr is moved into the table.
HINTERNET enter(std::shared_ptr<InternetHandle> handle) {
    HINTERNET key = handle.get();
    std::lock_guard lock(gHandlesLock);
    gHandles.emplace(key, std::move(handle));
    return key;
}

// Returns false in every case, so a failing path can set the error and return in one statement.
bool fail(DWORD code) {
    tLastError = code;
    return false;
}

// Nothing is reported when the session has no callback. The handle itself goes back as the
// HINTERNET; info is null when empty, otherwise its text and its length without the terminator.
void notify(const InternetHandle& handle, DWORD status, const std::string& info = {}) {
    INTERNET_STATUS_CALLBACK callback = handle.session()->callback;
    if (!callback)
        return;
    callback(const_cast<InternetHandle*>(&handle), handle.context, status,
             info.empty() ? nullptr : info.c_str(), static_cast<DWORD>(info.size()));
}

// curl_global_init runs once, on first use, inside a static whose initialisation is thread-safe. A
// failure is remembered, and every later InternetOpen fails with it.
bool curlReady() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// An empty prefix matches any text; a text shorter than the prefix never matches.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The value of the first header `name` in a raw header block, if present.
std::optional<std::string> headerValue(const std::string& block, std::string_view name) {
    // Lines may end in LF or CRLF. The name must be followed directly by the colon, so
    // "Content-Length :" is not found. The value loses blanks and tabs at both ends.
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\n', start);
        if (end == std::string::npos)
            end = block.size();
        std::string_view line(block.data() + start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > name.size() && line[name.size()] == ':' && startsWithNoCase(line, name)) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            return std::string(value);
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Reads at most three digits after the first blank: "HTTP/1.1 404 Not Found" gives 404. A
// non-digit among them, or a block without a blank, gives 0.
int statusCodeOf(const std::string& block) {
    // "HTTP/1.1 200 OK"
    std::size_t blank = block.find(' ');
    if (blank == std::string::npos)
        return 0;
    int code = 0;
    for (std::size_t i = blank + 1; i < block.size() && i < blank + 4; ++i) {
        if (block[i] < '0' || block[i] > '9')
            return 0;
        code = code * 10 + (block[i] - '0');
    }
    return code;
}

// Host names as a name server or an address literal could know them; anything
// else (blanks, "@", "/", ...) cannot be resolved.
bool plausibleHost(const std::string& host) {
    // A name longer than 253 characters cannot be resolved.
    if (host.empty() || host.size() > 253)
        return false;
    // A bracketed literal may hold only hexadecimal digits, colons and dots. "[::1]" passes,
    // because the first character outside that set is the closing bracket at the end.
    if (host.front() == '[')
        return host.size() > 2 && host.back() == ']' &&
               host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    // Otherwise only letters, digits, dots, hyphens and underscores are allowed, so a server name
    // holding "@" or "/" is refused here.
    return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789.-_") == std::string::npos;
}

// What may not stand in a request line as it is goes percent-escaped; "#"
// too, which would end the path at a fragment.
std::string escapeObject(const std::string& object) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // "%" itself is left alone, so escapes the caller already wrote pass unchanged: "a b#c"
    // becomes "/a%20b%23c", with the slash added below.
    for (unsigned char c : object) {
        if (c <= 0x20 || c >= 0x7F || c == '#') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    // An empty object, or one without a leading slash, gets one, so "" asks for "/".
    if (out.empty() || out.front() != '/')
        out.insert(out.begin(), '/');
    return out;
}

// --- TLS: the security flags waive single checks --------------------------

int transferIndex() {
    // One ex-data slot on SSL_CTX for the whole process, allocated on first use. configureTls
    // stores the Transfer there, and the OpenSSL callbacks read it back.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A null SSL gives null, which verifyCertificate treats as a refusal.
Transfer* transferOf(SSL* ssl) {
    return ssl ? static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transferIndex()))
               : nullptr;
}

bool isDateError(int error) {
    return error == X509_V_ERR_CERT_NOT_YET_VALID || error == X509_V_ERR_CERT_HAS_EXPIRED ||
           error == X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD ||
           error == X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
}

// Errors meaning the chain does not lead to a trusted authority; SECURITY_FLAG_IGNORE_UNKNOWN_CA
// waives them all together.
bool isAuthorityError(int error) {
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
           error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
           error == X509_V_ERR_CERT_UNTRUSTED || error == X509_V_ERR_INVALID_CA;
}

// OpenSSL calls this for each certificate in the chain, and a check OpenSSL already passed stays
// passed. A failure is accepted only when its class is waived in the transfer's security flags. A
// host name mismatch is never accepted here, because the name is set for checking only when its
// waiver is absent.
int verifyCertificate(int preverified, X509_STORE_CTX* store) {
    if (preverified)
        return 1;
    // OpenSSL keeps the SSL connection in the store context; from it the SSL_CTX, and through that
    // the Transfer, are found.
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Transfer* transfer = transferOf(ssl);
    if (!transfer)
        return 0;
    const int error = X509_STORE_CTX_get_error(store);
    const DWORD waived = transfer->securityFlags;
    if ((isDateError(error) && (waived & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID)) ||
        (isAuthorityError(error) && (waived & SECURITY_FLAG_IGNORE_UNKNOWN_CA))) {
        // Cleared, so that the handshake's overall verdict stays "verified".
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    return 0;
}

int noClientCertificate(SSL* ssl, X509**, EVP_PKEY**) {
    if (Transfer* transfer = transferOf(ssl))
        transfer->clientCertificateAsked = true;
    return 0; // none offered
}

// libcurl calls this while setting up a connection's TLS context, so securityFlags and host are
// those of the current send.
CURLcode configureTls(CURL*, void* sslContext, void* userData) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    auto* transfer = static_cast<Transfer*>(userData);
    SSL_CTX_set_ex_data(context, transferIndex(), userData);
    // The host name is checked within the chain's check too, so that a
    // refused name has its own verdict.
    if (!(transfer->securityFlags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID)) {
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
        std::string name = transfer->host;
        // "[::1]" becomes "::1". set1_ip_asc accepts only an address literal, and anything else is
        // checked as a host name.
        if (name.size() > 2 && name.front() == '[')
            name = name.substr(1, name.size() - 2);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
            X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    // Makes verifyCertificate decide every chain failure; with SSL_VERIFY_PEER a refusal ends the
    // handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyCertificate);
    // A request for a client certificate is answered with none and noted, so transferError can
    // tell it from other handshake failures.
    SSL_CTX_set_client_cert_cb(context, noClientCertificate);
    return CURLE_OK;
}

// --- libcurl callbacks ------------------------------------------------------

struct RequestLink {
    // The user pointer of every libcurl callback; it is owned by gLinks rather than by the
    // Transfer.
    InternetHandle* handle;
    Transfer* transfer;
};

void touch(Transfer& transfer) {
    transfer.lastActivity = Clock::now();
}

// libcurl calls this once per header line, including the empty line that ends a block, for every
// answer it receives, interim and redirect answers too.
std::size_t onHeader(char* text, std::size_t size, std::size_t count, void* user) {
    auto& link = *static_cast<RequestLink*>(user);
    Transfer& t = *link.transfer;
    const std::size_t length = size * count;
    std::string line(text, length);
    touch(t);
    // A status line starts a new block; the first one of a send is reported as the answer
    // beginning to arrive.
    if (startsWithNoCase(line, "HTTP/")) {
        if (t.block.empty() && !t.headersDone)
            notify(*link.handle, INTERNET_STATUS_RECEIVING_RESPONSE);
        t.block.clear();
    }
    // Line endings are made CRLF, so a finished block ends each line with CR LF and closes with an
    // empty line.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    t.block += line;
    t.block += "\r\n";
    // Only the empty line ends a block; any other line just returns here.
    if (!line.empty())
        return length;

    // The end of one answer's header block: the final one, or one that
    // libcurl answers itself (interim, redirect, authentication).
    const int code = statusCodeOf(t.block);
    const bool follow = !(t.flags & INTERNET_FLAG_NO_AUTO_REDIRECT);
    const bool interim = code >= 100 && code < 200;
    const std::optional<std::string> location = headerValue(t.block, "Location");
    // A redirect that libcurl follows (the flag unset, a Location present and one of these codes)
    // is not the final answer; with INTERNET_FLAG_NO_AUTO_REDIRECT it is.
    const bool redirect = follow && location &&
                          (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
    const InternetHandle* connection = link.handle->connection();
    // libcurl answers the first 401 itself with the credentials, so that one is passed over and a
    // second 401 counts as final. authAnswers counts only when a user name is set.
    const bool authRetry =
        code == 401 && connection && !connection->userName.empty() && t.authAnswers++ == 0;
    if (redirect)
        notify(*link.handle, INTERNET_STATUS_REDIRECT, *location);
    // headersDone keeps the first final block of a send; nothing replaces it until the next send.
    if (!interim && !redirect && !authRetry && !t.headersDone) {
        t.finalHeaders = t.block;
        t.headersDone = true;
        notify(*link.handle, INTERNET_STATUS_RESPONSE_RECEIVED);
    }
    t.block.clear();
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    Transfer& t = *static_cast<RequestLink*>(user)->transfer;
    // Body bytes with no final block recorded mean that the current block belongs to the answer
    // this body comes with.
    if (!t.headersDone) {
        t.finalHeaders = t.block;
        t.headersDone = true;
    }
    // What was read goes; only the unread rest (less than one read) moves.
    if (t.dataStart > 0) {
        t.data.erase(0, t.dataStart);
        t.dataStart = 0;
    }
    t.data.append(data, size * count);
    touch(t);
    return size * count;
}

void noteConnected(InternetHandle& handle, Transfer& t);

// libcurl calls this only because configure turns on CURLOPT_VERBOSE; it always returns 0, as
// libcurl expects.
int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto& link = *static_cast<RequestLink*>(user);
    Transfer& t = *link.transfer;
    switch (type) {
    // Each header block sent, on redirects and retries too, replaces sentHeaders, so HttpQueryInfo
    // sees the last one.
    case CURLINFO_HEADER_OUT:
        noteConnected(*link.handle, t);
        t.sentHeaders.assign(data, size);
        notify(*link.handle, INTERNET_STATUS_SENDING_REQUEST);
        touch(t);
        break;
    case CURLINFO_DATA_OUT:
    case CURLINFO_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_HEADER_IN:
        touch(t);
        break;
    default:
        break;
    }
    return 0;
}

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    Transfer& t = *static_cast<RequestLink*>(user)->transfer;
    // Only a change counts as activity; libcurl may also call this with unchanged counts, which
    // would otherwise hide a stall.
    if (downloaded != t.downloaded || uploaded != t.uploaded) {
        t.downloaded = downloaded;
        t.uploaded = uploaded;
        touch(t);
    }
    return 0;
}

// --- driving a transfer ----------------------------------------------------

struct Links {
    std::mutex lock;
    // unique_ptr keeps each RequestLink at a fixed address while the map rehashes; libcurl holds
    // that address.
    std::unordered_map<Transfer*, std::unique_ptr<RequestLink>> byTransfer;
};
Links gLinks;

// The link is reused across sends of the same request, so the pointers given to libcurl stay the
// same.
RequestLink* linkFor(InternetHandle& handle) {
    std::lock_guard lock(gLinks.lock);
    auto& slot = gLinks.byTransfer[handle.transfer.get()];
    if (!slot)
        slot = std::make_unique<RequestLink>(RequestLink{&handle, handle.transfer.get()});
    return slot.get();
}

void dropLink(Transfer* transfer) {
    std::lock_guard lock(gLinks.lock);
    gLinks.byTransfer.erase(transfer);
}

// Reports the three connection stages together, once per send, as soon as libcurl has a connect
// time; while that is still 0 nothing is reported.
void noteConnected(InternetHandle& handle, Transfer& t) {
    if (t.connected)
        return;
    curl_off_t connectTime = 0;
    curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connectTime);
    if (connectTime <= 0)
        return;
    t.connected = true;
    touch(t);
    char* address = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &address);
    const std::string where = address ? address : "";
    notify(handle, INTERNET_STATUS_NAME_RESOLVED, where);
    notify(handle, INTERNET_STATUS_CONNECTING_TO_SERVER, where);
    notify(handle, INTERNET_STATUS_CONNECTED_TO_SERVER, where);
}

// Reported once per send, after the headers went out and the body has been fully uploaded, or
// earlier if the answer already arrived, which a server may send before reading the body.
void noteRequestSent(InternetHandle& handle, Transfer& t) {
    if (t.requestSent || t.sentHeaders.empty())
        return;
    if (t.uploaded < static_cast<curl_off_t>(t.body.size()) && !t.headersDone)
        return;
    t.requestSent = true;
    notify(handle, INTERNET_STATUS_REQUEST_SENT);
}

// Runs the transfer until `enough` holds or it ends. A stall past the
// time-out of the phase it is in ends it with 12002.
template <typename Enough>
void drive(InternetHandle& handle, const Timeouts& timeouts, Enough enough) {
    Transfer& t = *handle.transfer;
    // enough is checked before any work, so a read already served by buffered data does not touch
    // the network.
    while (!t.done && !enough()) {
        int running = 0;
        curl_multi_perform(t.multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(t.multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == t.easy) {
                t.done = true;
                t.result = message->data.result;
            }
        }
        // Checked after every perform, so the connection and request notices still come out in
        // order when one perform covers several stages.
        noteConnected(handle, t);
        noteRequestSent(handle, t);
        if (t.done || enough())
            break;
        // Before the connection exists, only libcurl's connect time-out applies. Afterwards the
        // send time-out runs until the request is sent and the receive time-out after that, both
        // counted from lastActivity: with 30000 ms, an answer that stops for 30 s ends the
        // transfer.
        if (t.connected) {
            const DWORD limit = t.requestSent ? timeouts.receive : timeouts.send;
            if (Clock::now() - t.lastActivity > milliseconds(limit)) {
                t.done = true;
                t.stallError = ERROR_INTERNET_TIMEOUT;
                break;
            }
        }
        // Waits at most 50 ms for socket activity, so the time-outs are checked at least that
        // often.
        curl_multi_poll(t.multi, nullptr, 0, 50, nullptr);
    }
    // A finished easy handle leaves the multi handle so that a resend can add it again.
    if (t.done && t.added) {
        curl_multi_remove_handle(t.multi, t.easy);
        t.added = false;
    }
}

// A stall overrides everything; otherwise libcurl's code, the certificate verdict and the error
// text decide. When the server asked for a client certificate, a handshake or reset error becomes
// a request for one, or a channel error once the caller has chosen to go without.
DWORD transferError(const Transfer& t) {
    if (t.stallError)
        return t.stallError;
    long verifyResult = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);

    DWORD code = MapCurlError(t.result, verifyResult, t.errorText);
    // A server that asked for a client certificate and ended the handshake
    // without one.
    if (t.clientCertificateAsked &&
        (code == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED ||
         code == ERROR_INTERNET_SECURITY_CHANNEL_ERROR || code == ERROR_INTERNET_CONNECTION_RESET ||
         code == ERROR_HTTP_INVALID_SERVER_RESPONSE))
        code = t.noClientCertificate ? ERROR_INTERNET_SECURITY_CHANNEL_ERROR
                                     : ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
    return code;
}

// Starts from curl_easy_reset, so nothing set for an earlier send carries over, and the header
// list is rebuilt for the same reason. It returns false, with the last error set, only for an
// implausible server name.
bool configure(InternetHandle& handle, const char* headers, DWORD headersLength,
               const void* optional, DWORD optionalLength) {
    Transfer& t = *handle.transfer;
    // A request's parent is a connection and that connection's parent a session, as
    // HttpOpenRequest and InternetConnect ensure.
    const InternetHandle& connection = *handle.parent;
    const InternetHandle& session = *connection.parent;
    CURL* easy = t.easy;
    curl_easy_reset(easy);
    curl_slist_free_all(t.headerList);
    t.headerList = nullptr;

    const bool secure = (t.flags & INTERNET_FLAG_SECURE) != 0;
    if (!plausibleHost(connection.server))
        return fail(ERROR_INTERNET_NAME_NOT_RESOLVED);
    const unsigned port = connection.port ? connection.port : (secure ? 443u : 80u);
    const std::string url = std::string(secure ? "https://" : "http://") + connection.server + ":" +
                            std::to_string(port) + escapeObject(t.object);

    RequestLink* link = linkFor(handle);
    t.host = connection.server;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Only http and https are allowed, for the first address and for any redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION,
                     (t.flags & INTERNET_FLAG_NO_AUTO_REDIRECT) ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, session.agent.c_str());
    // An empty proxy string keeps libcurl from using any proxy, even one named in the environment;
    // other access types leave libcurl's proxy defaults.
    if (session.accessType == INTERNET_OPEN_TYPE_DIRECT)
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Hides a proxy's CONNECT answer from onHeader, so its status line is not taken for the
    // server's.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(handle.timeouts.connect));
    // Without reused TLS sessions every send makes a full handshake, so the certificate checks,
    // and any newly granted waiver, apply on each send.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);

    // Credentials go only when a user name is given. CURLAUTH_ANY lets libcurl pick the scheme
    // from the server's 401, which onHeader passes over once.
    if (!connection.userName.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, connection.userName.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, connection.password.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    if (!t.referrer.empty())
        curl_easy_setopt(easy, CURLOPT_REFERER, t.referrer.c_str());

    // Verb and body.
    t.body.assign(static_cast<const char*>(optional), optional ? optionalLength : 0);
    // A null optional pointer gives an empty body whatever optionalLength says. A GET with a body
    // is sent with the body under the verb GET. HEAD never sends a body. Every other verb sends
    // the body, possibly empty, under its own name.
    if (t.verb == "GET" && t.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (t.verb == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.data());
        if (t.verb != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.verb.c_str());
    }

    // Header lines: the caller's, the accept types, and no header of
    // libcurl's own making that the caller did not ask for.
    std::string text;
    // DWORD(-1) marks a NUL-terminated header string.
    if (headers)
        text =
            headersLength == DWORD(-1) ? std::string(headers) : std::string(headers, headersLength);
    bool hasAccept = false, hasContentType = false;
    std::size_t start = 0;
    while (start < text.size()) {
        // Lines split at CR or LF; empty pieces, such as the one between CR and LF, are skipped.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!line.empty()) {
            hasAccept |= startsWithNoCase(line, "Accept:");
            hasContentType |= startsWithNoCase(line, "Content-Type:");
            t.headerList = curl_slist_append(t.headerList, line.c_str());
        }
        start = end + 1;
    }
    if (!hasAccept && !t.accept.empty())
        t.headerList = curl_slist_append(t.headerList, ("Accept: " + t.accept).c_str());
    // An empty "Content-Type:" stops libcurl adding its own form type when the caller named none.
    if (!hasContentType && !t.body.empty())
        t.headerList = curl_slist_append(t.headerList, "Content-Type:");
    // An empty "Expect:" stops libcurl waiting for a 100 Continue before sending the body.
    t.headerList = curl_slist_append(t.headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headerList);

    // Certificates.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // With the name check waived, libcurl skips its own host check too; otherwise 2 makes libcurl
    // compare the name.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST,
                     (t.securityFlags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) ? 0L : 2L);
    // Fails with a TLS library that has no OpenSSL context to hand over.
    if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, configureTls) == CURLE_OK) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);
    } else if (t.securityFlags &
               (SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID)) {
        // A TLS library without that hook can only waive the checks together.
        logLine("TLS library cannot waive single certificate checks; waiving all");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    }

    // Callbacks.
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    // All four callbacks share the one link.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, link);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, link);
    // Verbose output is what feeds onDebug; with a debug function set, it goes there rather than
    // to standard error.
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, link);
    // Progress calls are off unless this is cleared; onProgress needs them to see uploads and
    // downloads move.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, link);
    return true;
}

// Tells an unknown handle from one of the wrong kind, each with its own last error.
std::shared_ptr<InternetHandle> lookUpKind(HINTERNET handle, Kind kind) {
    auto found = lookUp(handle);
    if (!found) {
        tLastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (found->kind != kind) {
        tLastError = ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
        return nullptr;
    }
    return found;
}

// Time-outs exist on every kind of handle; for other options this returns null and the caller
// handles them.
DWORD* timeoutSlot(InternetHandle& handle, DWORD option) {
    switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
        return &handle.timeouts.connect;
    case INTERNET_OPTION_SEND_TIMEOUT:
        return &handle.timeouts.send;
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
        return &handle.timeouts.receive;
    default:
        return nullptr;
    }
}

} // namespace

DWORD GetLastError() {
    return tLastError;
}

void SetLastError(DWORD code) {
    tLastError = code;
}

// The proxy arguments and flags are ignored; configure distinguishes only direct access.
HINTERNET InternetOpen(const std::string& agent, DWORD accessType, const char*, const char*,
                       DWORD) {
    if (!curlReady()) {
        tLastError = ERROR_INTERNET_INTERNAL_ERROR;
        return nullptr;
    }
    auto session = std::make_shared<InternetHandle>();
    session->kind = Kind::Session;
    session->agent = agent;
    session->accessType = accessType;
    return enter(std::move(session));
}

// Returns the previous callback; it returns null when none was set or when the handle is not a
// session.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET session,
                                                   INTERNET_STATUS_CALLBACK callback) {
    auto found = lookUpKind(session, Kind::Session);
    if (!found)
        return nullptr;
    INTERNET_STATUS_CALLBACK previous = found->callback;
    found->callback = callback;
    return previous;
}

HINTERNET InternetConnect(HINTERNET session, const std::string& server, INTERNET_PORT port,
                          const char* userName, const char* password, DWORD service, DWORD,
                          DWORD_PTR context) {
    auto parent = lookUpKind(session, Kind::Session);
    if (!parent)
        return nullptr;
    // Only the HTTP service is served. An empty server name is refused here; other bad names only
    // when a request is sent.
    if (server.empty() || service != INTERNET_SERVICE_HTTP) {
        tLastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto connection = std::make_shared<InternetHandle>();
    connection->kind = Kind::Connection;
    connection->context = context;
    connection->parent = parent;
    connection->timeouts = parent->timeouts;
    connection->server = server;
    connection->port = port;
    // A null user name or password becomes empty, and an empty user name means configure sets no
    // authentication.
    connection->userName = userName ? userName : "";
    connection->password = password ? password : "";
    HINTERNET key = enter(connection);
    // The status goes to the session's callback, with this connection's context.
    notify(*connection, INTERNET_STATUS_HANDLE_CREATED);
    return key;
}

HINTERNET HttpOpenRequest(HINTERNET connection, const char* verb, const std::string& objectName,
                          const char*, const char* referrer, const char* const* acceptTypes,
                          DWORD flags, DWORD_PTR context) {
    auto parent = lookUpKind(connection, Kind::Connection);
    if (!parent)
        return nullptr;
    auto transfer = std::make_unique<Transfer>();
    // A null or empty verb means GET.
    transfer->verb = verb && *verb ? verb : "GET";
    transfer->object = objectName;
    transfer->referrer = referrer ? referrer : "";
    for (const char* const* type = acceptTypes; type && *type; ++type)
        transfer->accept += (transfer->accept.empty() ? "" : ", ") + std::string(*type);
    transfer->flags = flags;
    // The request flags seed securityFlags; INTERNET_OPTION_SECURITY_FLAGS can later replace them
    // outright.
    if (flags & INTERNET_FLAG_IGNORE_CERT_CN_INVALID)
        transfer->securityFlags |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    if (flags & INTERNET_FLAG_IGNORE_CERT_DATE_INVALID)
        transfer->securityFlags |= SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    transfer->easy = curl_easy_init();
    transfer->multi = curl_multi_init();
    // On failure the unique_ptr frees whichever of the two handles was made.
    if (!transfer->easy || !transfer->multi) {
        tLastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto request = std::make_shared<InternetHandle>();
    request->kind = Kind::Request;
    request->context = context;
    request->parent = parent;
    request->timeouts = parent->timeouts;
    request->transfer = std::move(transfer);
    HINTERNET key = enter(request);
    notify(*request, INTERNET_STATUS_HANDLE_CREATED);
    return key;
}

bool InternetSetOption(HINTERNET handle, DWORD option, const void* buffer, DWORD length) {
    auto found = lookUp(handle);
    if (!found)
        return fail(ERROR_INVALID_HANDLE);
    // Every option is read as one DWORD, so a shorter buffer is refused.
    if (!buffer || length < sizeof(DWORD))
        return fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
    DWORD value = 0;
    std::memcpy(&value, buffer, sizeof value);
    // Time-outs can be set on any kind of handle; the other options need a request.
    if (DWORD* slot = timeoutSlot(*found, option)) {
        *slot = value;
        return true;
    }
    if (!found->transfer)
        return fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    switch (option) {
    case INTERNET_OPTION_SECURITY_FLAGS:
        found->transfer->securityFlags = value;
        return true;
    case INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT:
        // Nonzero values are accepted and change nothing.
        if (value == 0)
            found->transfer->noClientCertificate = true;
        return true;
    default:
        return fail(ERROR_INTERNET_INVALID_OPTION);
    }
}

// Only time-outs and security flags can be read. A missing or short buffer makes the call fail
// with ERROR_INSUFFICIENT_BUFFER and report the size needed in *length, when *length is given.
bool InternetQueryOption(HINTERNET handle, DWORD option, void* buffer, DWORD* length) {
    auto found = lookUp(handle);
    if (!found)
        return fail(ERROR_INVALID_HANDLE);
    DWORD value = 0;
    if (DWORD* slot = timeoutSlot(*found, option))
        value = *slot;
    else if (option == INTERNET_OPTION_SECURITY_FLAGS && found->transfer)
        value = found->transfer->securityFlags;
    else
        return fail(ERROR_INTERNET_INVALID_OPTION);
    if (!length || !buffer || *length < sizeof value) {
        if (length)
            *length = sizeof value;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, &value, sizeof value);
    *length = sizeof value;
    return true;
}

// Synchronous: returns once the final answer's headers are in or the transfer has ended. A request
// may be sent again, after InternetErrorDlg for instance; a transfer of an earlier send that is
// still running is dropped first.
bool HttpSendRequest(HINTERNET request, const char* headers, DWORD headersLength,
                     const void* optional, DWORD optionalLength) {
    auto handle = lookUpKind(request, Kind::Request);
    if (!handle)
        return false;
    Transfer& t = *handle->transfer;
    if (t.added) {
        curl_multi_remove_handle(t.multi, t.easy);
        t.added = false;
    }
    // Per-send state is cleared, including any body not yet read.
    t.resetForSend();
    if (!configure(*handle, headers, headersLength, optional, optionalLength)) {
        notify(*handle, INTERNET_STATUS_REQUEST_COMPLETE);
        return false;
    }
    // The server name is reported as being resolved before libcurl starts; the address it resolved
    // to follows in noteConnected.
    notify(*handle, INTERNET_STATUS_RESOLVING_NAME, handle->parent->server);
    touch(t);
    if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) {
        notify(*handle, INTERNET_STATUS_REQUEST_COMPLETE);
        return fail(ERROR_INTERNET_INTERNAL_ERROR);
    }
    t.added = true;
    drive(*handle, handle->timeouts, [&t] { return t.headersDone; });
    notify(*handle, INTERNET_STATUS_REQUEST_COMPLETE);
    // Once the final headers are in, the send succeeded; a body that fails
    // afterwards is reported by the reads.
    if (t.headersDone || (t.result == CURLE_OK && !t.stallError)) {
        // A transfer that ended without error and without any header block also counts as sent;
        // HttpQueryInfo then sees an empty block and status 0.
        t.headersDone = true;
        t.sent = true;
        return true;
    }
    return fail(transferError(t));
}

// The last argument, an index for repeated headers, is ignored; only the first header of a name is
// found.
bool HttpQueryInfo(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* length, DWORD*) {
    auto handle = lookUpKind(request, Kind::Request);
    if (!handle)
        return false;
    const Transfer& t = *handle->transfer;
    // A successful HttpSendRequest must come first.
    if (!t.sent)
        return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    const bool ofRequest = (infoLevel & HTTP_QUERY_FLAG_REQUEST_HEADERS) != 0;
    const bool asNumber = (infoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
    // HTTP_QUERY_FLAG_REQUEST_HEADERS selects the last header block sent instead of the answer's.
    const std::string& block = ofRequest ? t.sentHeaders : t.finalHeaders;
    std::string text;
    switch (infoLevel & kQueryLevelMask) {
    case HTTP_QUERY_RAW_HEADERS_CRLF:
        text = block;
        break;
    case HTTP_QUERY_CONTENT_LENGTH: {
        auto value = headerValue(block, "Content-Length");
        if (!value)
            return fail(ERROR_HTTP_HEADER_NOT_FOUND);
        text = *value;
        break;
    }
    case HTTP_QUERY_STATUS_CODE:
        if (ofRequest)
            return fail(ERROR_HTTP_HEADER_NOT_FOUND);
        text = std::to_string(statusCodeOf(block));
        break;
    default:
        return fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    }
    if (!length)
        return fail(ERROR_INVALID_PARAMETER);
    // Only the leading digits count: "1234" gives 1234, while " 12" or an empty text gives 0.
    if (asNumber) {
        DWORD value = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                break;
            value = value * 10 + static_cast<DWORD>(c - '0');
        }
        if (!buffer || *length < sizeof value) {
            *length = sizeof value;
            return fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(buffer, &value, sizeof value);
        *length = sizeof value;
        return true;
    }
    // The text needs room for its terminator. On success *length counts without it, on failure
    // with it: "200" needs 4 bytes and reports 3 when it fits.
    if (!buffer || *length < text.size() + 1) {
        *length = static_cast<DWORD>(text.size() + 1);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *length = static_cast<DWORD>(text.size());
    return true;
}

// Blocks until toRead bytes are buffered or the transfer ends. After a clean end, true with *read
// 0 marks the end of the body. An error is reported only once no buffered byte remains, so data
// received before a failure is delivered first.
bool InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read) {
    if (read)
        *read = 0;
    auto handle = lookUpKind(request, Kind::Request);
    if (!handle)
        return false;
    Transfer& t = *handle->transfer;
    if (!t.sent)
        return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    if (!read || (!buffer && toRead > 0))
        return fail(ERROR_INVALID_PARAMETER);
    // Buffered bytes beyond toRead stay for the next read.
    drive(*handle, handle->timeouts, [&] { return t.available() >= toRead; });
    const std::size_t count = std::min<std::size_t>(t.available(), toRead);
    if (count == 0 && t.done && (t.result != CURLE_OK || t.stallError))
        return fail(transferError(t));
    std::memcpy(buffer, t.data.data() + t.dataStart, count);
    t.dataStart += count;
    *read = static_cast<DWORD>(count);
    return true;
}

// The handle leaves the table before any notification, so other calls on it fail from then on; a
// child's shared_ptr may keep the object itself alive.
bool InternetCloseHandle(HINTERNET handle) {
    std::shared_ptr<InternetHandle> closing;
    {
        std::lock_guard lock(gHandlesLock);
        auto found = gHandles.find(handle);
        if (found == gHandles.end())
            return fail(ERROR_INVALID_HANDLE);
        closing = std::move(found->second);
        gHandles.erase(found);
    }
    notify(*closing, INTERNET_STATUS_HANDLE_CLOSING);
    if (closing->transfer) {
        if (closing->transfer->sent)
            notify(*closing, INTERNET_STATUS_CONNECTION_CLOSED);
        // libcurl may still report while it closes: the link goes last.
        Transfer* transfer = closing->transfer.get();
        closing->transfer.reset();
        dropLink(transfer);
    }
    return true;
}

// Asks a yes-or-no question for the three certificate errors and shows a notice for a missing
// client certificate; any other error returns at once without a window. After Yes, the waiver is
// added to the request's security flags only with FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS.
// resetForSend keeps those flags for the next send.
DWORD InternetErrorDlg(HWND, HINTERNET request, DWORD error, DWORD flags, void**) {
    auto handle = lookUp(request);
    Transfer* transfer = handle && handle->transfer ? handle->transfer.get() : nullptr;
    // A handle that is not found, or a session, shows "the site" in place of a server name.
    const std::string host =
        handle && handle->connection() ? handle->connection()->server : std::string("the site");
    const char* problem = nullptr;
    DWORD waiver = 0;
    switch (error) {
    case ERROR_INTERNET_INVALID_CA:
        problem = "was not issued by an authority this computer trusts.";
        waiver = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        break;
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        problem = "was issued for another site.";
        waiver = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
        break;
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        problem = "has expired or is not yet valid.";
        waiver = SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
        break;
    case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
        MessageBox(host + " asks for a client certificate. None is available; the request goes "
                          "on without one.",
                   "Client Authentication", MB_OK | MB_ICONINFORMATION);
        // Takes effect on the next send, where transferError then reports a channel error rather
        // than asking again.
        if (transfer)
            transfer->noClientCertificate = true;
        return ERROR_SUCCESS;
    default:
        return ERROR_SUCCESS; // no window for what the dialog does not know
    }
    const int answer = MessageBox("The security certificate of " + host + " " + problem +
                                      "\r\n\r\nDo you want to proceed?",
                                  "Security Alert", MB_YESNO | MB_ICONWARNING);
    // Any answer but Yes cancels, and nothing is waived.
    if (answer != IDYES)
        return ERROR_CANCELLED;
    if (transfer && (flags & FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS))
        transfer->securityFlags |= waiver;
    return ERROR_SUCCESS;
}

// Turns libcurl's result into a WinInet-style error. verifyResult and message matter only where
// one libcurl code covers several causes.
DWORD MapCurlError(int curlCode, long verifyResult, const std::string& message) {
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
        return ERROR_SUCCESS;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT:
        return ERROR_INTERNET_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_PARTIAL_FILE:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        // libcurl's code alone does not tell a refused client certificate from a dropped
        // connection, so the error text is searched.
        return message.find("certificate required") != std::string::npos
                   ? ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED
                   : ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_TOO_MANY_REDIRECTS:
        return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_ABORTED_BY_CALLBACK:
        return ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_LOGIN_DENIED:
        return ERROR_INTERNET_LOGIN_FAILURE;
    case CURLE_OUT_OF_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_SSL_CERTPROBLEM:
        return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
    case CURLE_SSL_CONNECT_ERROR:
        return message.find("certificate required") != std::string::npos
                   ? ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED
                   : ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED:
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_PEER_FAILED_VERIFICATION:
        // Date errors are checked first, since the chain check names them as such.
        if (isDateError(static_cast<int>(verifyResult)))
            return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
        // The chain was good, libcurl's own host name check refused it.
        if (verifyResult == X509_V_OK || verifyResult == X509_V_ERR_HOSTNAME_MISMATCH ||
            verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH ||
            message.find("subject name") != std::string::npos)
            return ERROR_INTERNET_SEC_CERT_CN_INVALID;
        // Anything else the chain check refused counts as an untrusted authority.
        return ERROR_INTERNET_INVALID_CA;
    default:
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

} // namespace platform
