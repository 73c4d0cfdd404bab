/*
 * Manages a mail store rooted at one directory. The root's own cur/, new/ and tmp/ are the Inbox,
 * each top-level folder is a ".Name" Maildir beside them, a line-based table file gives each
 * numbered folder a lasting id, and a key=value file names the folder for each special role. Open
 * runs first: it makes a missing root, and on first use the default folders and table; it then
 * resolves root_ to its real path and fills specials_. Public methods take mutex_, and methods
 * ending in Locked expect it held. Appends to the table happen under FileLock on a lock file
 * beside it.
 */
#include "platform/store/mailstore.h"

#include "platform/core/atomicfile.h"
#include "platform/core/logline.h"
#include "platform/store/maildir.h"
#include "platform/store/watcher.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char* kFolderTable = "/tarnix-folders";
constexpr const char* kFolderLock = "/tarnix-folders.lock";
constexpr const char* kSpecialFile = "/tarnix-special-folders";
// Ids in the table start here; lines with a lower id are ignored when read.
constexpr STOREFOLDERID kFirstFolderId = 2;

// Both arrays are indexed by special folder kind; a key in the specials file overrides the default
// of the kind at the same index.
constexpr const char* kSpecialKeys[kSpecialFolderCount] = {"inbox", "outbox", "sent", "deleted",
                                                           "drafts"};
constexpr const char* kSpecialDefaults[kSpecialFolderCount] = {"Inbox", "Outbox", "Sent Items",
                                                               "Deleted Items", "Drafts"};

constexpr const char* kSpecialFileText =
    "# Which folder of this store is each special folder of the mail program:\n"
    "# the display name of a folder directly under the root (\"Inbox\" is the\n"
    "# root's own cur/new/tmp). For a store made by another mail client, name\n"
    "# its folders, for example:\n"
    "#   sent=Sent\n"
    "#   deleted=Trash\n"
    "#   drafts=Drafts\n";

// Mail clients do not always keep a folder's tmp/; cur/ and new/ make one.
// All of them must be real directories, not links.
bool isFolderDir(const std::string& dir) {
    if (!maildir::IsRealDirectory(dir) || !maildir::IsRealDirectory(dir + "/cur") ||
        !maildir::IsRealDirectory(dir + "/new"))
        return false;
    struct stat info {};
    // A missing tmp/ passes because lstat fails, but one that is present must be a real directory;
    // a link there is S_ISLNK and fails.
    return ::lstat((dir + "/tmp").c_str(), &info) != 0 || S_ISDIR(info.st_mode);
}

// Whether the path (or one of the sub folders a folder uses) is a link.
bool isLinkedFolder(const std::string& dir) {
    // The empty part checks the folder path itself.
    for (const char* part : {"", "/cur", "/new", "/tmp"}) {
        struct stat info {};
        if (::lstat((dir + part).c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return true;
    }
    return false;
}

// Whether the root has nothing in it yet.
bool isEmptyDirectory(const std::string& path) {
    DIR* handle = ::opendir(path.c_str());
    // An unreadable root counts as not empty, so no first-use setup runs on it.
    if (!handle)
        return false;
    bool empty = true;
    while (dirent* entry = ::readdir(handle)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(handle);
    return empty;
}

// The names of the top-level Maildir folders in the root (".Name"), and
// those skipped because they are (or hold) links.
std::vector<std::string> scanFolderNames(const std::string& root,
                                         std::vector<std::string>& linked) {
    std::vector<std::string> names;
    DIR* handle = ::opendir(root.c_str());
    if (!handle)
        return names;
    while (dirent* entry = ::readdir(handle)) {
        std::string_view file = entry->d_name;
        // Skips names without a leading "." and "." itself; ".." reaches IsValidFolderName as "."
        // and is refused there.
        if (file.size() < 2 || file[0] != '.')
            continue;
        std::string name(file.substr(1));
        if (!MailStore::IsValidFolderName(name))
            continue; // "..", nested folders, names the store cannot show
        // DT_LNK passes, so a linked folder reaches isLinkedFolder and is reported rather than
        // silently dropped.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK)
            continue;
        std::string dir = root + "/" + std::string(file);
        if (isFolderDir(dir))
            names.push_back(std::move(name));
        else if (isLinkedFolder(dir))
            linked.push_back(dir);
    }
    ::closedir(handle);
    // Sorted, so folders new to the table get their ids in name order.
    std::sort(names.begin(), names.end());
    return names;
}

bool appendText(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    std::string_view rest = text;
    bool ok = true;
    while (ok && !rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        // Retries a write interrupted by a signal; a zero-byte write counts as failure rather than
        // looping.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::close(fd) == 0 && ok;
}

} // namespace

const char* const MailStore::kInboxName = "Inbox";

std::string MailStore::DefaultRoot() {
    // MAILDIR wins when set and non-empty, then HOME, then the password database, then "/":
    // HOME=/home/u gives "/home/u/Maildir".
    if (const char* maildir = std::getenv("MAILDIR"); maildir && *maildir)
        return maildir;
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* user = ::getpwuid(::getuid());
        home = user && user->pw_dir ? user->pw_dir : "/";
    }
    return std::string(home) + "/Maildir";
}

MailStore::MailStore(std::string root) : root_(std::move(root)) {
    // Strips trailing slashes but keeps a lone "/": "/mail//" becomes "/mail".
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
}

MailStore::~MailStore() = default;

bool MailStore::IsValidFolderName(const std::string& name) {
    return FolderNameProblem(name).empty();
}

std::string MailStore::FolderNameProblem(const std::string& name) {
    if (name.empty())
        return "a folder needs a name";
    // The entry on disk is "." plus the name, so NAME_MAX - 1 bytes is the longest name that fits.
    if (name.size() >= NAME_MAX) // ".Name" must fit the file system's 255 bytes
        return "a folder name may have at most " + std::to_string(NAME_MAX - 1) + " bytes";
    if (name.find('.') != std::string::npos)
        return "a folder name may not hold \".\" (it would nest the folder in another)";
    if (name.find('/') != std::string::npos)
        return "a folder name may not hold \"/\"";
    // Table lines are "ID NAME\n", so a line break in a name would split its line.
    if (name.find_first_of("\r\n") != std::string::npos)
        return "a folder name may not hold a line break";
    if (name == kInboxName)
        return "\"Inbox\" is the store's root";
    return {};
}

bool MailStore::Open(std::string& error) {
    std::lock_guard guard(mutex_);
    if (root_.empty()) {
        error = "no mail store folder";
        return false;
    }
    struct stat info {};
    // stat follows links here, so the root itself may be a link; realpath below then puts its
    // target in its place.
    bool exists = ::stat(root_.c_str(), &info) == 0;
    if (exists && !S_ISDIR(info.st_mode)) {
        error = "the mail store " + root_ + " is not a folder";
        return false;
    }
    if (!exists) {
        // Only the store's own folder is made, never a missing home or mount
        // point above it.
        std::string parent = FolderOf(root_);
        struct stat above {};
        if (::stat(parent.c_str(), &above) != 0 || !S_ISDIR(above.st_mode)) {
            error = "cannot make the mail store " + root_ + ": the folder " + parent +
                    " does not exist";
            return false;
        }
        if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make the mail store " + root_ + ": " + std::strerror(errno);
            return false;
        }
    }
    // From here on the store's own paths hold no link above its folders.
    if (char* real = ::realpath(root_.c_str(), nullptr)) {
        // When realpath fails, root_ keeps its given form.
        root_ = real;
        std::free(real);
    }
    // Only an empty root is set up; a root that holds anything is taken as it is.
    if (isEmptyDirectory(root_)) {
        // First use: the store with its default folders, in their order.
        if (!maildir::MakeMaildir(root_, false)) {
            error = "cannot make the mail store " + root_ + ": " + std::strerror(errno);
            return false;
        }
        std::string table;
        // Ids go out in kind order from kFirstFolderId, one "ID NAME" line per folder.
        STOREFOLDERID id = kFirstFolderId;
        for (int kind = FOLDER_OUTBOX; kind < kSpecialFolderCount; ++kind) {
            if (!maildir::MakeMaildir(folderDir(kSpecialDefaults[kind]), true)) {
                error = "cannot make the folder " + std::string(kSpecialDefaults[kind]);
                return false;
            }
            table += std::to_string(id++) + " " + kSpecialDefaults[kind] + "\n";
        }
        FileLock lock(root_ + kFolderLock);
        if (!lock.locked() || !appendText(root_ + kFolderTable, table)) {
            error = "cannot write " + root_ + kFolderTable;
            return false;
        }
    }
    if (!readSpecialsLocked()) {
        error = "cannot read " + root_ + kSpecialFile;
        return false;
    }
    return true;
}

bool MailStore::readSpecialsLocked() {
    for (int kind = 0; kind < kSpecialFolderCount; ++kind)
        specials_[kind] = kSpecialDefaults[kind];
    std::string path = root_ + kSpecialFile;
    std::string text;
    if (!ReadWholeFile(path, text)) {
        // A file that exists but cannot be read fails Open; only a missing one is replaced by the
        // commented defaults.
        if (FileExists(path))
            return false;
        std::string defaults = kSpecialFileText;
        for (int kind = 0; kind < kSpecialFolderCount; ++kind)
            defaults += std::string(kSpecialKeys[kind]) + "=" + kSpecialDefaults[kind] + "\n";
        // A store that cannot take the file still works with the defaults.
        WriteFileAtomically(path, defaults);
        return true;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t equals = line.find('=');
        // Skips blank lines, comments, lines without "=" and empty values. An unknown key matches
        // no kind, and for a repeated key the last line wins; "sent=Sent" makes "Sent" the sent
        // folder.
        if (line.empty() || line[0] == '#' || equals == line.npos || equals + 1 == line.size())
            continue;
        for (int kind = 0; kind < kSpecialFolderCount; ++kind)
            if (line.substr(0, equals) == kSpecialKeys[kind])
                specials_[kind] = std::string(line.substr(equals + 1));
    }
    return true;
}

std::string MailStore::folderDir(const std::string& name) const {
    // The Inbox name maps to the root itself; "Archive" maps to ROOT/.Archive.
    return name == kInboxName ? root_ : root_ + "/." + name;
}

bool MailStore::readFolderTable(std::vector<Known>& known, STOREFOLDERID& next) {
    known.clear();
    next = kFirstFolderId;
    std::string text;
    if (!ReadWholeFile(root_ + kFolderTable, text))
        return !FileExists(root_ + kFolderTable);
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        // A last line without a newline is ignored, so a half-written append never yields an id.
        if (end == rest.npos)
            break; // a line a crash cut off
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        std::size_t space = line.find(' ');
        std::uint32_t id = 0;
        // The id must be all digits up to the space and at least kFirstFolderId: "7 Archive" gives
        // id 7, while "x Archive" and "1 Archive" are skipped.
        if (space == line.npos ||
            std::from_chars(line.data(), line.data() + space, id).ptr != line.data() + space ||
            id < kFirstFolderId)
            continue;
        std::string name(line.substr(space + 1));
        // For a name listed twice the first id stays, but next still moves past every id seen: "2
        // A" and "9 A" keep 2 for A and make next 10.
        if (std::none_of(known.begin(), known.end(),
                         [&](const Known& k) { return k.name == name; }))
            known.push_back({id, std::move(name)});
        if (id >= next)
            next = id + 1;
    }
    return true;
}

std::vector<MailStore::Folder> MailStore::listLocked() {
    std::vector<Folder> folders;
    // Inbox comes first whenever the root's cur/, new/ and tmp/ are real directories.
    if (maildir::IsMaildir(root_))
        folders.push_back({kInboxId, kInboxName, root_});
    std::vector<std::string> linked;
    std::vector<std::string> names = scanFolderNames(root_, linked);
    // skippedLinks_ makes each skipped link logged once per MailStore.
    for (const auto& dir : linked)
        if (skippedLinks_.insert(dir).second)
            LogLine("store", dir + " is a symbolic link (or holds one); it is not a folder of the "
                                   "store and is skipped");
    // The lock spans both reading the table and appending to it, so no other holder of that lock
    // can hand out the same next id in between.
    FileLock lock(root_ + kFolderLock);
    std::vector<Known> known;
    STOREFOLDERID next = kFirstFolderId;
    readFolderTable(known, next);
    std::string added;
    std::vector<Folder> found;
    for (auto& name : names) {
        auto k = std::find_if(known.begin(), known.end(),
                              [&](const Known& e) { return e.name == name; });
        // Known names keep their ids. A name missing from the table gets the next id only when the
        // lock was taken; otherwise it is left out of this listing.
        if (k != known.end()) {
            found.push_back({k->id, name, folderDir(name)});
        } else if (next != 0 && lock.locked()) {
            // A folder made by someone else: it gets the next id.
            added += std::to_string(next) + " " + name + "\n";
            found.push_back({next++, name, folderDir(name)});
        }
    }
    // If the new lines cannot be written, the folders numbered just now are dropped again, so no
    // unrecorded id is handed out.
    if (!added.empty() && !appendText(root_ + kFolderTable, added))
        std::erase_if(found, [&](const Folder& f) {
            return std::none_of(known.begin(), known.end(),
                                [&](const Known& k) { return k.id == f.id; });
        });
    // Sorted by id, so the listing follows the order in which folders entered the table.
    std::sort(found.begin(), found.end(),
              [](const Folder& a, const Folder& b) { return a.id < b.id; });
    folders.insert(folders.end(), found.begin(), found.end());
    return folders;
}

std::vector<MailStore::Folder> MailStore::TopLevelFolders() {
    std::lock_guard guard(mutex_);
    return listLocked();
}

bool MailStore::FolderById(STOREFOLDERID id, Folder& folder) {
    std::lock_guard guard(mutex_);
    // The Inbox always fills folder with the root, but answers false when the root is not a
    // Maildir.
    if (id == kInboxId) {
        folder = {kInboxId, kInboxName, root_};
        return maildir::IsMaildir(root_);
    }
    std::vector<Known> known;
    STOREFOLDERID next = 0;
    // Reads without the file lock, since this only looks up and never appends.
    readFolderTable(known, next);
    for (const Known& k : known) {
        if (k.id == id) {
            folder = {id, k.name, folderDir(k.name)};
            // A table entry whose directory is gone or no longer a folder answers false.
            return isFolderDir(folder.dir);
        }
    }
    return false;
}

int MailStore::SpecialKindOf(const std::string& name) {
    std::lock_guard guard(mutex_);
    // The first kind whose name matches, or -1 when the name has no special role.
    for (int kind = 0; kind < kSpecialFolderCount; ++kind)
        if (specials_[kind] == name)
            return kind;
    return -1;
}

HRESULT MailStore::CreateFolder(const std::string& name, Folder& folder) {
    std::lock_guard guard(mutex_);
    if (std::string problem = FolderNameProblem(name); !problem.empty()) {
        LogLine("store", "cannot create the folder \"" + name + "\": " + problem);
        return E_INVALIDARG;
    }
    std::string dir = folderDir(name);
    // An existing folder gives E_FAIL; a link at the path or in its sub folders is refused rather
    // than created through.
    if (isFolderDir(dir))
        return E_FAIL; // it exists
    if (isLinkedFolder(dir)) {
        LogLine("store", "cannot create the folder \"" + name + "\": " + dir +
                             " is a symbolic link (or holds one)");
        return E_ACCESSDENIED;
    }
    if (!maildir::MakeMaildir(dir, true)) {
        LogLine("store", "cannot create the folder \"" + name + "\" in " + dir + ": " +
                             std::strerror(errno));
        return E_ACCESSDENIED;
    }
    // The folder gets its id from the listing, which appends it to the table; E_FAIL when that did
    // not happen, for example without the file lock.
    for (const Folder& f : listLocked()) {
        if (f.name == name && f.id != kInboxId) {
            folder = f;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT MailStore::SpecialFolder(int kind, Folder& folder) {
    if (kind < 0 || kind >= kSpecialFolderCount)
        return E_INVALIDARG;
    std::string name;
    {
        std::lock_guard guard(mutex_);
        name = specials_[kind];
        // A role mapped to Inbox makes sure the root's own sub folders exist.
        if (name == kInboxName) {
            if (!maildir::MakeMaildir(root_, false))
                return E_ACCESSDENIED;
            folder = {kInboxId, kInboxName, root_};
            return S_OK;
        }
        for (const Folder& f : listLocked()) {
            if (f.name == name && f.id != kInboxId) {
                folder = f;
                return S_OK;
            }
        }
    }
    // CreateFolder takes mutex_ itself, so it runs after the scoped guard is gone; a configured
    // name that fails FolderNameProblem answers E_INVALIDARG.
    return CreateFolder(name, folder);
}

StoreWatcher& MailStore::watcher() {
    std::lock_guard guard(mutex_);
    // Made on first use under mutex_; watcherIfStarted never makes one and answers null until
    // then.
    if (!watcher_)
        watcher_ = std::make_unique<StoreWatcher>();
    return *watcher_;
}

StoreWatcher* MailStore::watcherIfStarted() {
    std::lock_guard guard(mutex_);
    return watcher_.get();
}

} // namespace platform
