#pragma once
// The few WinInet calls the HTTP client makes, over libcurl.
//
// Three handle levels, as the client expects them: a session (user agent,
// proxies from the environment), a connection (host, port, credentials) and a
// request (verb, path, flags, options). HttpSendRequest sends the request and
// returns once the final response's headers are in (redirects and interim
// answers are followed); InternetReadFile then hands out the body, blocking
// until the asked number of bytes or the end of the body is there, so a short
// read means the end. Failures leave their code for GetLastError: libcurl's
// outcomes are mapped onto the WinInet error numbers (MapCurlError).
//
// Time-outs. The connect time-out covers name resolution and the TCP connect.
// Once connected, the send time-out bounds a stall while the request goes out
// (TLS handshake included) and the receive time-out a stall while waiting for
// the answer or its body; a stall ends the request with 12002.
//
// Certificates are verified against the system's authorities; the request's
// security flags waive the three checks one by one (unknown authority, host
// name, validity dates), as the ignore flags of HttpOpenRequest and the
// security-flags option do.
//
// Everything blocks the calling thread. One handle is used by one thread at a
// time; different handles may be used on different threads.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using DWORD = std::uint32_t;
using DWORD_PTR = std::uintptr_t;
using INTERNET_PORT = std::uint16_t;
using HINTERNET = struct InternetHandle*;
using HWND = std::uint32_t;

// InternetOpen access types.
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
// InternetConnect services and ports.
constexpr DWORD INTERNET_SERVICE_HTTP = 3;
constexpr INTERNET_PORT INTERNET_DEFAULT_PORT = 0; // 80, or 443 for a secure request

// HttpOpenRequest flags.
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr DWORD INTERNET_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;
constexpr DWORD INTERNET_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;

// Options (InternetSetOption / InternetQueryOption).
constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;              // DWORD, ms
constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;                 // DWORD, ms
constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;              // DWORD, ms
constexpr DWORD INTERNET_OPTION_SECURITY_FLAGS = 31;              // DWORD, SECURITY_FLAG_*
constexpr DWORD INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT = 47; // 0: no client certificate
// Security flags.
constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;

// HttpQueryInfo levels and modifiers.
constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr DWORD HTTP_QUERY_FLAG_REQUEST_HEADERS = 0x80000000;

// InternetErrorDlg flags and answers.
constexpr DWORD FLAGS_ERROR_UI_FILTER_FOR_ERRORS = 0x01;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS = 0x02;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_GENERATE_DATA = 0x04;

// Error numbers: the system's own and WinInet's.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
constexpr DWORD ERROR_INTERNET_LOGIN_FAILURE = 12015;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_FORCE_RETRY = 12032;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// Status callback notifications.
constexpr DWORD INTERNET_STATUS_RESOLVING_NAME = 10;
constexpr DWORD INTERNET_STATUS_NAME_RESOLVED = 11;
constexpr DWORD INTERNET_STATUS_CONNECTING_TO_SERVER = 20;
constexpr DWORD INTERNET_STATUS_CONNECTED_TO_SERVER = 21;
constexpr DWORD INTERNET_STATUS_SENDING_REQUEST = 30;
constexpr DWORD INTERNET_STATUS_REQUEST_SENT = 31;
constexpr DWORD INTERNET_STATUS_RECEIVING_RESPONSE = 40;
constexpr DWORD INTERNET_STATUS_RESPONSE_RECEIVED = 41;
constexpr DWORD INTERNET_STATUS_CONNECTION_CLOSED = 51;
constexpr DWORD INTERNET_STATUS_HANDLE_CREATED = 60;
constexpr DWORD INTERNET_STATUS_HANDLE_CLOSING = 70;
constexpr DWORD INTERNET_STATUS_REQUEST_COMPLETE = 100;
constexpr DWORD INTERNET_STATUS_REDIRECT = 110;

// Called on the thread that uses the handle. `info` is a text (resolved
// address, redirect target, ...) or null; `context` is the one given when the
// handle was made (the session's is 0).
using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET handle, DWORD_PTR context, DWORD status,
                                          const void* info, DWORD infoLength);

// The calling thread's last error, as the calls below leave it.
DWORD GetLastError();
void SetLastError(DWORD code);

// A session; null when libcurl cannot be initialised. `proxy` and `bypass`
// are not used: PRECONFIG and DIRECT both take the proxies of the
// environment (http_proxy, https_proxy, no_proxy), as curl does.
HINTERNET InternetOpen(const std::string& agent, DWORD accessType, const char* proxy,
                       const char* bypass, DWORD flags);
// Installs `callback` on the session; connections and requests made from it
// report to it too. Answers the callback it replaces.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET session,
                                                   INTERNET_STATUS_CALLBACK callback);
// A connection to server:port (nothing is sent yet). Null (87) for an empty
// server name or a service other than HTTP; null (12018) when `session` is
// not a session.
HINTERNET InternetConnect(HINTERNET session, const std::string& server, INTERNET_PORT port,
                          const char* userName, const char* password, DWORD service, DWORD flags,
                          DWORD_PTR context);
// A request on the connection. `verb` null means GET, `version` null means
// HTTP/1.1; `acceptTypes` is a null-terminated list or null. Bytes of the
// object name that cannot stand in a request line (controls, blanks, bytes
// above 127) are sent percent-escaped; the rest goes as it is.
HINTERNET HttpOpenRequest(HINTERNET connection, const char* verb, const std::string& objectName,
                          const char* version, const char* referrer, const char* const* acceptTypes,
                          DWORD flags, DWORD_PTR context);
bool InternetSetOption(HINTERNET handle, DWORD option, const void* buffer, DWORD length);
bool InternetQueryOption(HINTERNET handle, DWORD option, void* buffer, DWORD* length);
// Sends the request with the header lines (CR LF separated, `headersLength`
// bytes, or up to the first zero when it is DWORD(-1)) and the body. May be
// called again on the same request to send it anew (after an error dialog).
bool HttpSendRequest(HINTERNET request, const char* headers, DWORD headersLength,
                     const void* optional, DWORD optionalLength);
// Texts of the answer (or of the request with HTTP_QUERY_FLAG_REQUEST_HEADERS):
// the raw header block with CR LF line ends, the Content-Length value, the
// status code. The text and a terminating zero must fit `*length` bytes,
// else 122 with the size needed in `*length`; 12150 when the header is absent.
bool HttpQueryInfo(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* length, DWORD* index);
// Up to `toRead` bytes of the body; fewer only at its end (0 there). False
// with the error when the transfer fails or stalls past the receive time-out.
bool InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read);
// Closes any handle; a session or connection still used by a request stays
// alive until that request is closed.
bool InternetCloseHandle(HINTERNET handle);

// The error dialog for a failed request, filtering for the errors it knows.
// For a certificate the checks refused (12037, 12038, 12045) it asks the user
// in a message box whether to go on; Yes clears that check for the request
// (with FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS) and answers ERROR_SUCCESS, No
// answers ERROR_CANCELLED. For a client certificate the server asked for
// (12044) it says that none is available, tells the request to go on without
// one, and answers ERROR_SUCCESS. Every other code returns ERROR_SUCCESS at
// once, without a window.
DWORD InternetErrorDlg(HWND parent, HINTERNET request, DWORD error, DWORD flags, void** data);

// The WinInet error number for a libcurl result code; `verifyResult` is the
// certificate check's result (OpenSSL's X509_V_* number) for a refused
// certificate, `message` libcurl's error text.
DWORD MapCurlError(int curlCode, long verifyResult, const std::string& message);

} // namespace platform
