#pragma once
// Handing a browser window's document to another process, in place of the
// accessibility library's object hand-over (LresultFromObject on the window's
// side, ObjectFromLresult on the asking side).
//
// A browser window answers the registered "WM_HTML_GETOBJECT" request with
// LresultFromHtmlDocument: the answer is the address, in its own memory, of a
// published copy of the document. The asking process turns the answer into
// the document with ObjectFromLresult, which reads the copy out of the
// window's process (process_vm_readv: same user only). A published copy is
// kept for kPublishedLifetime or until kMaxPublished newer ones exist, as the
// hand-over is meant to be collected at once; a late or forged answer is
// recognised by the copy's check fields and gives no document, never a crash.
#include "platform/win/winapi.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace platform {

struct HtmlDocument {
    std::string bodyInnerHtml; // 8-bit, as the window holds it
};

inline constexpr std::chrono::seconds kPublishedLifetime{30};
inline constexpr std::size_t kMaxPublished = 8;
inline constexpr std::size_t kMaxDocumentSize = 64u << 20;

// Publishes a copy of the document and answers the reference to it; 0 for a
// document larger than kMaxDocumentSize. Thread-safe.
LRESULT LresultFromHtmlDocument(const std::string& bodyInnerHtml);

// The document a window's answer refers to; false when the answer is 0, the
// window's process cannot be read, or the answer is not (or no longer) a
// published document.
bool ObjectFromLresult(LRESULT result, HWND window, HtmlDocument& document);

} // namespace platform
