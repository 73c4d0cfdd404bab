/*
 * Publishes copies of documents in this process and reads them back from another.
 * LresultFromHtmlDocument copies the text into a heap entry whose Record holds the text's length,
 * its address and a check word. It queues the entry under gLock after dropping the oldest ones,
 * and answers with the Record's address. ObjectFromLresult reads that Record out of the window's
 * process and refuses it unless magic and check match and the length fits. It then reads that many
 * bytes from the text address.
 */
#include "platform/access/htmldocument.h"

#include "platform/procmem/processmemory.h"

#include <deque>
#include <memory>
#include <mutex>

namespace platform {
namespace {

constexpr std::uint64_t kMagic = 0x54617278446f6331ull;

// The published record; its check word ties the fields together, so a stale
// or made-up address is refused.
struct Record {
    std::uint64_t magic;
    std::uint64_t length;
    std::uint64_t text;
    std::uint64_t check;
};

std::uint64_t CheckOf(const Record& record) {
    return record.magic ^ (record.length * 0x9E3779B97F4A7C15ull) ^ record.text;
}

struct Published {
    Record record{};
    std::string text;
    std::chrono::steady_clock::time_point made;
};

std::mutex gLock;
std::deque<std::unique_ptr<Published>> gPublished;

void Forget(std::unique_ptr<Published>& published) {
    // The record is wiped first: a reader that comes late finds no magic.
    published->record = Record{};
    published.reset();
}

} // namespace

LRESULT LresultFromHtmlDocument(const std::string& bodyInnerHtml) {
    if (bodyInnerHtml.size() > kMaxDocumentSize)
        return 0;
    auto published = std::make_unique<Published>();
    published->text = bodyInnerHtml;
    published->made = std::chrono::steady_clock::now();
    Record& record = published->record;
    record.magic = kMagic;
    record.length = published->text.size();
    record.text = reinterpret_cast<std::uintptr_t>(published->text.data());
    record.check = CheckOf(record);
    // The address is taken before the lock is held. The Record lives inside the heap entry, so
    // moving the unique_ptr into the deque leaves that address unchanged.
    const auto answer = static_cast<LRESULT>(reinterpret_cast<std::uintptr_t>(&record));

    std::lock_guard guard(gLock);
    const auto now = published->made;
    // Entries are dropped oldest first, before the new one goes in: with kMaxPublished 8, the
    // ninth publish drops the first, so at most 8 remain. Age is measured against the new entry's
    // time.
    while (!gPublished.empty() && (gPublished.size() >= kMaxPublished ||
                                   now - gPublished.front()->made > kPublishedLifetime)) {
        Forget(gPublished.front());
        gPublished.pop_front();
    }
    gPublished.push_back(std::move(published));
    return answer;
}

bool ObjectFromLresult(LRESULT result, HWND window, HtmlDocument& document) {
    if (result == 0)
        return false;
    const pid_t pid = GetWindowProcessId(window);
    if (pid == 0)
        return false;
    Record record{};
    if (!ReadProcessMemory(pid, static_cast<std::uint64_t>(result), &record, sizeof record).ok())
        return false;
    if (record.magic != kMagic || record.check != CheckOf(record) ||
        record.length > kMaxDocumentSize)
        return false;
    std::string text(record.length, '\0');
    // An empty document needs no second read.
    if (record.length > 0 && !ReadProcessMemory(pid, record.text, text.data(), text.size()).ok())
        return false;
    document.bodyInnerHtml = std::move(text);
    return true;
}

} // namespace platform
