/*
 * Keeps one account's state in files under dir_ and answers folder ids, message-id epochs,
 * special-folder names, server facts and seen marks from them. The folder and epoch files only
 * ever grow: each is parsed into a cache that is rebuilt whenever stat shows another inode or
 * size. A writer takes mutex_, then the file lock, reads again, appends one line and reads once
 * more, so its own line is taken up like another process's. The server and seen files are
 * rewritten whole under the same two locks. The special-folder file is only written when missing
 * and is otherwise just read.
 */
#include "platform/store/imap/localstate.h"

#include "platform/core/atomicfile.h"
#include "platform/store/imap/imaplog.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::imap {
namespace {

constexpr const char* kFolders = "/tarnix-folders";
constexpr const char* kEpochs = "/tarnix-uidvalidity";
constexpr const char* kSpecials = "/tarnix-special-folders";
constexpr const char* kLock = "/tarnix-state.lock";
constexpr const char* kServer = "/tarnix-server";
constexpr const char* kSeen = "/tarnix-seen";
// Ids below this are dropped when the folders file is read, so no line can take INBOX's fixed
// kInboxId.
constexpr STOREFOLDERID kFirstFolderId = 2;
// IdOf refuses, with 0, any id above this.
constexpr std::uint64_t kLastId = 0xFFFFFFFEu;

// Both arrays are indexed by folder kind and must keep the same order.
constexpr const char* kSpecialKeys[kSpecialFolderCount] = {"inbox", "outbox", "sent", "deleted",
                                                           "drafts"};
constexpr const char* kSpecialDefaults[kSpecialFolderCount] = {"Inbox", "Outbox", "Sent", "Trash",
                                                               "Drafts"};

constexpr const char* kSpecialFileText =
    "# Which folder of the IMAP account is each special folder of the mail program,\n"
    "# for servers that do not mark them themselves (SPECIAL-USE): the name of a\n"
    "# folder directly under the account's root. A server that marks its Sent,\n"
    "# Trash and Drafts folders is followed instead. For example:\n"
    "#   sent=Sent Items\n"
    "#   deleted=Deleted Items\n";

// The fields of a line, the last one taking the rest (names hold spaces).
bool splitLine(std::string_view line, std::size_t numbers, std::vector<std::uint64_t>& values,
               std::string& rest) {
    // Takes `numbers` decimal fields, each ending at a space, then the rest as the name: "7 12 My
    // Box" with numbers 2 gives {7, 12} and "My Box". values is cleared first, so callers read it
    // only after true.
    values.clear();
    for (std::size_t i = 0; i < numbers; ++i) {
        std::size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return false;
        std::uint64_t value = 0;
        // The end check rejects a field with trailing text ("7x"); an empty field (two spaces)
        // fails in from_chars itself.
        auto [end, error] = std::from_chars(line.data(), line.data() + space, value);
        if (error != std::errc() || end != line.data() + space)
            return false;
        values.push_back(value);
        line.remove_prefix(space + 1);
    }
    // A line whose name is empty ("3 ") is dropped.
    if (line.empty())
        return false;
    rest.assign(line);
    return true;
}

template <typename Visit>
void forEachLine(const std::string& text, Visit visit) {
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        // Stopping here also drops a hand-edited last line without a newline; SpecialName appends
        // one for that reason.
        if (end == std::string_view::npos)
            break; // a line a crash cut off
        visit(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
}

} // namespace

LocalState::LocalState(std::string dir) : dir_(std::move(dir)) {}

bool LocalState::Open(std::string& error) {
    // chmod runs even when the folder already existed, so an older folder is narrowed to 0700 too.
    if (!MakeDirectories(dir_) || ::chmod(dir_.c_str(), 0700) != 0) {
        error = "cannot make the folder " + dir_;
        return false;
    }
    std::string path = dir_ + kSpecials;
    if (!FileExists(path)) {
        std::string text = kSpecialFileText;
        // Starts at FOLDER_OUTBOX: the inbox gets no line and so no default in the written file.
        for (int kind = FOLDER_OUTBOX; kind < kSpecialFolderCount; ++kind)
            text += std::string(kSpecialKeys[kind]) + "=" + kSpecialDefaults[kind] + "\n";
        // A failed write is ignored and Open still succeeds.
        WriteFileAtomically(path, text); // without it the defaults serve all the same
    }
    return true;
}

// Compares inode and size with the last call; a missing file counts as inode 0 and size 0.
// FileState starts with size -1, so the first call always reports a change, even for a missing
// file. An append always grows the size, so another process's line is noticed.
bool LocalState::changed(const std::string& path, FileState& state) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        info.st_ino = 0, info.st_size = 0;
    if (info.st_ino == state.inode && info.st_size == state.size)
        return false;
    state.inode = info.st_ino;
    state.size = info.st_size;
    return true;
}

void LocalState::readFoldersLocked() {
    if (!changed(dir_ + kFolders, foldersFile_))
        return;
    folders_.clear();
    std::string text;
    ReadWholeFile(dir_ + kFolders, text);
    std::vector<std::uint64_t> values;
    std::string name;
    forEachLine(text, [&](std::string_view line) {
        // Ids below 2 or beyond 32 bits are skipped; for a name listed twice, emplace keeps the
        // first id.
        if (splitLine(line, 1, values, name) && values[0] >= kFirstFolderId &&
            values[0] <= 0xFFFFFFFFu)
            folders_.emplace(name, static_cast<STOREFOLDERID>(values[0]));
    });
}

void LocalState::readEpochsLocked() {
    if (!changed(dir_ + kEpochs, epochsFile_))
        return;
    epochs_.clear();
    std::string text;
    ReadWholeFile(dir_ + kEpochs, text);
    std::vector<std::uint64_t> values;
    std::string name;
    forEachLine(text, [&](std::string_view line) {
        // Validity 0 and values beyond 32 bits are skipped; values[1] is the offset and values[2]
        // the reservation.
        if (!splitLine(line, 3, values, name) || values[0] == 0 || values[0] > 0xFFFFFFFFu)
            return;
        auto& list = epochs_[name];
        auto validity = static_cast<std::uint32_t>(values[0]);
        auto known = std::find_if(list.begin(), list.end(),
                                  [&](const Epoch& e) { return e.validity == validity; });
        // A later line for a known validity keeps the first offset and only raises the
        // reservation, which is how IdOf grows an epoch.
        if (known == list.end())
            list.push_back({validity, values[1], values[2]});
        else
            known->reserved = std::max(known->reserved, values[2]);
    });
}

bool LocalState::appendLocked(const std::string& file, const std::string& line) {
    // O_APPEND puts the single write at the end even with another process appending; success needs
    // both the write and the close.
    int fd = ::open((dir_ + file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, line);
    return ::close(fd) == 0 && ok;
}

namespace {

bool validName(const std::string& text) {
    // Lines are newline-separated, so a name holding CR or LF could not be read back.
    return text.find_first_of("\r\n") == std::string::npos;
}

// "KEY VALUE" (VALUE may be empty) when the line starts with KEY.
bool keyed(std::string_view line, std::string_view key, std::string_view& value) {
    // "prefix" and "prefix INBOX." match the key prefix, "prefixes x" does not; a bare key gives
    // an empty value.
    if (line.size() < key.size() || line.substr(0, key.size()) != key)
        return false;
    line.remove_prefix(key.size());
    if (!line.empty() && line[0] != ' ')
        return false;
    value = line.empty() ? line : line.substr(1);
    return true;
}

} // namespace

STOREFOLDERID LocalState::FolderId(const std::string& mailbox) {
    if (mailbox == "INBOX")
        return kInboxId;
    std::lock_guard guard(mutex_);
    // Fast path without the file lock, from the cache.
    readFoldersLocked();
    if (auto found = folders_.find(mailbox); found != folders_.end())
        return found->second;
    FileLock lock(dir_ + kLock);
    if (!lock.locked())
        return 0;
    // Read again under the file lock: another process may have given the mailbox an id since.
    readFoldersLocked();
    if (auto found = folders_.find(mailbox); found != folders_.end())
        return found->second;
    // The next id is one past the highest known: ids 2 and 5 give 6, an empty file gives 2.
    STOREFOLDERID next = kFirstFolderId;
    for (const auto& [name, id] : folders_)
        next = std::max(next, id + 1);
    // Ids from kProvisionalIds on are never recorded, so the store's provisional ids stay apart.
    if (next == 0 || next >= kProvisionalIds || mailbox.find('\n') != std::string::npos ||
        !appendLocked(kFolders, std::to_string(next) + " " + mailbox + "\n"))
        return 0;
    // Re-reading picks up the appended line; if it is not visible, 0 is returned.
    readFoldersLocked();
    return folders_.count(mailbox) ? folders_[mailbox] : 0;
}

bool LocalState::MailboxOf(STOREFOLDERID id, std::string& mailbox) {
    if (id == kInboxId) {
        mailbox = "INBOX";
        return true;
    }
    std::lock_guard guard(mutex_);
    readFoldersLocked();
    for (const auto& [name, known] : folders_) {
        if (known == id) {
            mailbox = name;
            return true;
        }
    }
    return false;
}

// The pointer points into epochs_ and is stale after the next readEpochsLocked, which is why each
// caller finds again after a read.
LocalState::Epoch* LocalState::findLocked(const std::string& mailbox, std::uint32_t validity) {
    auto list = epochs_.find(mailbox);
    if (list == epochs_.end())
        return nullptr;
    for (Epoch& epoch : list->second)
        if (epoch.validity == validity)
            return &epoch;
    return nullptr;
}

MESSAGEID LocalState::IdOf(const std::string& mailbox, std::uint32_t validity, std::uint32_t uid) {
    // An epoch needs a real UIDVALIDITY; validity 0 never gets one.
    if (mailbox.find('\n') != std::string::npos || validity == 0)
        return 0;
    std::lock_guard guard(mutex_);
    readEpochsLocked();
    Epoch* epoch = findLocked(mailbox, validity);
    // Fast path: the epoch exists and already reserves this UID.
    if (!epoch || epoch->reserved < uid) {
        FileLock lock(dir_ + kLock);
        if (!lock.locked())
            return 0;
        readEpochsLocked();
        epoch = findLocked(mailbox, validity);
        if (!epoch || epoch->reserved < uid) {
            std::uint64_t offset = 0;
            if (epoch) {
                offset = epoch->offset;
            } else {
                // A new epoch starts past every id an older one may give: an epoch with offset 0
                // and reservation 4196 makes the next start at 4196, so its UID 1 is id 4197.
                for (const Epoch& other : epochs_[mailbox])
                    offset = std::max(offset, other.offset + other.reserved);
                if (!epochs_[mailbox].empty())
                    qCInfo(lcImap) << "ids of" << mailbox.c_str() << "under UIDVALIDITY" << validity
                                   << "start after" << offset;
            }
            // Reserves 4096 UIDs past this one: UID 100 writes 4196, and the next 4096 UIDs need
            // no write. For a known epoch the line repeats its offset with a higher reservation.
            std::uint64_t reserved = std::uint64_t{uid} + kReserveStep;
            if (!appendLocked(kEpochs, std::to_string(validity) + " " + std::to_string(offset) +
                                           " " + std::to_string(reserved) + " " + mailbox + "\n"))
                return 0;
            readEpochsLocked();
            epoch = findLocked(mailbox, validity);
            if (!epoch)
                return 0;
        }
    }
    // UID 0 only makes sure the epoch is recorded, which UidOf relies on.
    if (uid == 0)
        return 0;
    std::uint64_t id = epoch->offset + uid;
    if (id > kLastId) {
        qCWarning(lcImap) << "no more message ids for" << mailbox.c_str();
        return 0;
    }
    return static_cast<MESSAGEID>(id);
}

bool LocalState::UidOf(const std::string& mailbox, std::uint32_t validity, MESSAGEID id,
                       std::uint32_t& uid) {
    if (id == 0)
        return false;
    // Called before taking mutex_, which IdOf takes itself. Recording the current epoch matters:
    // with epoch 7 at offset 0 reserving 4196 and current epoch 9 at 4196, id 4200 is UID 4 of
    // epoch 9, while id 50 belongs to epoch 7 and yields false when asked under 9.
    IdOf(mailbox, validity, 0); // the current epoch exists from here on
    std::lock_guard guard(mutex_);
    readEpochsLocked();
    auto list = epochs_.find(mailbox);
    if (list == epochs_.end())
        return false;
    // The epoch an id belongs to: the one with the highest offset below it;
    // the latest epoch takes every id above its offset.
    const Epoch* owner = nullptr;
    for (const Epoch& epoch : list->second)
        if (epoch.offset < id && (!owner || epoch.offset > owner->offset))
            owner = &epoch;
    if (!owner || owner->validity != validity)
        return false;
    uid = static_cast<std::uint32_t>(id - owner->offset);
    return true;
}

// Read on every call, without caching or locking.
std::string LocalState::SpecialName(int kind) {
    if (kind < 0 || kind >= kSpecialFolderCount)
        return {};
    std::string text;
    if (!ReadWholeFile(dir_ + kSpecials, text))
        return kind == FOLDER_INBOX ? std::string() : kSpecialDefaults[kind];
    std::string found;
    forEachLine(text + "\n", [&](std::string_view line) {
        // Strips a CR so a file edited with CRLF line ends still matches; comments and empty
        // values are skipped, and the last matching line wins.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string_view::npos ||
            equals + 1 == line.size())
            return;
        if (line.substr(0, equals) == kSpecialKeys[kind])
            found.assign(line.substr(equals + 1));
    });
    return found;
}

bool LocalState::LoadFacts(ServerFacts& facts) {
    std::string text;
    if (!ReadWholeFile(dir_ + kServer, text))
        return false;
    // facts is overwritten whenever the file was read, even when the result is false because no
    // "reached" line was found.
    facts = ServerFacts{};
    bool reached = false;
    forEachLine(text, [&](std::string_view line) {
        std::string_view value;
        if (line == "reached") {
            reached = true;
        } else if (keyed(line, "capability", value) && !value.empty()) {
            facts.capabilities.emplace_back(value);
        } else if (keyed(line, "prefix", value)) {
            facts.prefix.assign(value);
        } else if (keyed(line, "delimiter", value)) {
            // Stored as a decimal code below 128; anything else keeps the default '/'.
            unsigned code = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), code);
            if (error == std::errc() && end == value.data() + value.size() && code < 128)
                facts.delimiter = static_cast<char>(code);
        } else if (keyed(line, "special", value)) {
            std::vector<std::uint64_t> kind;
            std::string mailbox;
            if (splitLine(value, 1, kind, mailbox) && kind[0] < kSpecialFolderCount)
                facts.specialUse[static_cast<int>(kind[0])] = mailbox;
        } else if (keyed(line, "folder", value) && !value.empty()) {
            facts.topLevel.emplace_back(value);
        }
    });
    return reached;
}

bool LocalState::SaveFacts(const ServerFacts& facts) {
    std::string text = "# What the IMAP server told when it was last reached; Tarnix rewrites it.\n"
                       "reached\n";
    // Values holding CR or LF are left out one by one rather than failing the whole save.
    for (const std::string& capability : facts.capabilities)
        if (validName(capability))
            text += "capability " + capability + "\n";
    if (validName(facts.prefix))
        text += "prefix " + facts.prefix + "\n";
    // Written as a number so that 0 (a flat server) survives in a line-based file.
    text += "delimiter " + std::to_string(static_cast<unsigned char>(facts.delimiter)) + "\n";
    for (const auto& [kind, mailbox] : facts.specialUse)
        if (validName(mailbox))
            text += "special " + std::to_string(kind) + " " + mailbox + "\n";
    for (const std::string& mailbox : facts.topLevel)
        if (validName(mailbox))
            text += "folder " + mailbox + "\n";
    // The text is built before locking; locks are taken mutex first, then the file lock, as by
    // every writer here.
    std::lock_guard guard(mutex_);
    FileLock lock(dir_ + kLock);
    return lock.locked() && WriteFileAtomically(dir_ + kServer, text);
}

namespace {

std::map<std::string, SeenMark> parseSeen(const std::string& text) {
    std::map<std::string, SeenMark> marks;
    std::vector<std::uint64_t> values;
    std::string mailbox;
    forEachLine(text, [&](std::string_view line) {
        // Validity 0 is dropped; for a mailbox listed twice the last line wins.
        if (splitLine(line, 2, values, mailbox) && values[0] != 0 && values[0] <= 0xFFFFFFFFu &&
            values[1] <= 0xFFFFFFFFu)
            marks[mailbox] = {static_cast<std::uint32_t>(values[0]),
                              static_cast<std::uint32_t>(values[1])};
    });
    return marks;
}

} // namespace

SeenMark LocalState::LoadSeen(const std::string& mailbox) {
    std::string text;
    // A missing file reads as empty, giving SeenMark{} with validity 0.
    ReadWholeFile(dir_ + kSeen, text);
    auto marks = parseSeen(text);
    auto found = marks.find(mailbox);
    return found == marks.end() ? SeenMark{} : found->second;
}

bool LocalState::SaveSeen(const std::string& mailbox, SeenMark mark) {
    if (mark.validity == 0 || !validName(mailbox) || mailbox.empty())
        return false;
    std::lock_guard guard(mutex_);
    FileLock lock(dir_ + kLock);
    if (!lock.locked())
        return false;
    std::string text;
    ReadWholeFile(dir_ + kSeen, text);
    auto marks = parseSeen(text);
    // A new mailbox gets {0, 0} here. With {7, 50} known, {7, 40} writes nothing and succeeds,
    // while {9, 3} replaces the mark although its UID is lower.
    SeenMark& known = marks[mailbox];
    if (known.validity == mark.validity && known.uid >= mark.uid)
        return true;
    known = mark;
    std::string out;
    // The whole file is written again, one line per mailbox in name order.
    for (const auto& [name, seen] : marks)
        out += std::to_string(seen.validity) + " " + std::to_string(seen.uid) + " " + name + "\n";
    return WriteFileAtomically(dir_ + kSeen, out);
}

} // namespace platform::imap
