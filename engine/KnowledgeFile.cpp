#include "KnowledgeFile.h"

#include "message/TextLines.h"
#include "platform/core/hooks.h"
#include "platform/core/logline.h"
#include "platform/core/sysutil.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kLogCategory = "knowledge";

// Every file a set may hold: a record that names anything else is not ours.
constexpr std::array<const char*, 6> kKnowledgeFileNames = {
    "spamsig.txt",           "notspamsig.txt", "tokenlist.txt",
    "tokenlist.txt.lst.txt", "blacklist.txt",  "whitelist.txt"};

constexpr std::string_view kRecordHeader = "tarnix knowledge set 1";
constexpr std::string_view kRecordEnd = "end";

// The fault-injection hook (see kKnowledgeFaultExitStatus).
void faultPoint() {
    static const long stopAt = [] {
        const char* value = std::getenv("TARNIX_FAULT_EXIT_AT_SAVE_STEP");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static std::atomic<long> step{0};
    if (stopAt > 0 && ++step == stopAt)
        ::_exit(kKnowledgeFaultExitStatus);
}

std::string reasonOf(int error) {
    return std::strerror(error);
}

bool isKnowledgeFileName(std::string_view name) {
    return std::find(kKnowledgeFileNames.begin(), kKnowledgeFileNames.end(), name) !=
           kKnowledgeFileNames.end();
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Flushes what `path` names to disk, through a descriptor of its own (the
// set's writer has closed its one); errno tells why when it could not.
bool flushPath(const char* path, int flags) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool flushFile(const std::string& path) {
    return flushPath(path.c_str(), O_NOFOLLOW | O_NONBLOCK);
}

// Makes the renames done so far durable.
bool syncFolder(std::string& error) {
    if (flushPath(".", O_DIRECTORY))
        return true;
    error = "cannot flush the knowledge folder: " + reasonOf(errno);
    return false;
}

bool removeIfThere(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// The files a record names; false when it is not a whole record of ours.
bool parseRecord(const std::string& text, std::vector<std::string>& names) {
    std::vector<std::string> lines = SplitLines(text);
    if (lines.size() < 2 || lines.front() != kRecordHeader || lines.back() != kRecordEnd)
        return false;
    names.assign(lines.begin() + 1, lines.end() - 1);
    return std::all_of(names.begin(), names.end(),
                       [](const std::string& name) { return isKnowledgeFileName(name); });
}

// Copies a file to a new one that must not exist yet.
bool copyToNew(const std::string& from, const std::string& to) {
    std::string data;
    if (platform::ReadRegularFile(from, data) != platform::ReadResult::Read)
        return false;
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    bool ok = platform::WriteAll(fd, data) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        int saved = errno;
        ::unlink(to.c_str());
        errno = saved;
    }
    return ok;
}

// Whether `file` on disk holds exactly `data`: a regular file of one name
// (a link, or a file with other names, is replaced as always), compared a
// block at a time so that the big table is not held twice. Any doubt answers
// no: the file is written.
bool sameOnDisk(const TKnowledgeFile& file) {
    struct stat info {};
    if (::lstat(file.Name.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        static_cast<std::uint64_t>(info.st_size) != file.Data.size())
        return false;
    int fd = ::open(file.Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat opened {};
    bool same = ::fstat(fd, &opened) == 0 && opened.st_ino == info.st_ino &&
                opened.st_dev == info.st_dev && opened.st_size == info.st_size;
    std::array<char, 65536> block;
    std::size_t at = 0;
    while (same) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            same = n == 0 && at == file.Data.size();
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        same = at + got <= file.Data.size() &&
               std::memcmp(block.data(), file.Data.data() + at, got) == 0;
        at += got;
    }
    ::close(fd);
    return same;
}

} // namespace

TFileWriter DurableFileWriter() {
    return [](const std::string& path, std::string_view data) {
        // A file of that name (a stale temporary, or something planted there)
        // is never written through: it goes, and the file is made anew.
        if (!removeIfThere(path))
            return false;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return false;
        std::size_t half = data.size() / 2;
        bool ok = platform::WriteAll(fd, data.substr(0, half));
        if (ok) {
            faultPoint();
            ok = platform::WriteAll(fd, data.substr(half));
        }
        // The set flushes its files together once all are written; their
        // writing out starts now, beside the next file's. Only a hint: the
        // flush reports whatever fails.
        if (ok)
            (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        int saved = errno;
        if (::close(fd) != 0 && ok) {
            saved = errno;
            ok = false;
        }
        errno = saved;
        return ok;
    };
}

TFileWriter AtomicFileWriter() {
    return DurableFileWriter();
}

std::string KnowledgeTempName(const std::string& fileName) {
    return fileName + kKnowledgeTempSuffix;
}

// ---------------------------------------------------------------------------

TKnowledgeFolderLock::TKnowledgeFolderLock() {
    FFd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FFd < 0) {
        FError = "cannot open the knowledge folder: " + reasonOf(errno);
        return;
    }
    int rc;
    do
        rc = ::flock(FFd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        FError = "cannot lock the knowledge folder: " + reasonOf(errno);
        ::close(FFd);
        FFd = -1;
    }
}

TKnowledgeFolderLock::~TKnowledgeFolderLock() {
    if (FFd >= 0)
        ::close(FFd);
}

bool FinishInterruptedSave(std::string& error) {
    std::string text, reason;
    platform::ReadResult read =
        platform::ReadRegularFile(kKnowledgeCommitRecord, text, &reason, false);
    std::vector<std::string> names;
    if (read == platform::ReadResult::Failed) {
        error = std::string("cannot read ") + kKnowledgeCommitRecord + ": " + reason;
        return false;
    }
    if (read == platform::ReadResult::Read && !parseRecord(text, names)) {
        // Only a damaged disk writes half a record (it is renamed into place
        // whole): the set it named cannot be trusted, the old files can.
        platform::LogLine(kLogCategory, std::string("ignored the damaged record ") +
                                            kKnowledgeCommitRecord +
                                            " of an interrupted save; the files before it stay");
        read = platform::ReadResult::Missing;
    }
    if (read == platform::ReadResult::Missing) {
        // Temporaries without a record: a save that never got to its record.
        for (const char* name : kKnowledgeFileNames)
            removeIfThere(KnowledgeTempName(name));
        removeIfThere(KnowledgeTempName(kKnowledgeCommitRecord));
        removeIfThere(kKnowledgeCommitRecord);
        return true;
    }
    for (const auto& name : names) {
        std::string temp = KnowledgeTempName(name);
        if (exists(temp) && ::rename(temp.c_str(), name.c_str()) != 0) {
            error = "cannot finish the interrupted save of " + name + ": " + reasonOf(errno);
            return false;
        }
    }
    if (!syncFolder(error))
        return false;
    removeIfThere(kKnowledgeCommitRecord);
    syncFolder(error);
    platform::LogLine(kLogCategory, "finished a save of " + std::to_string(names.size()) +
                                        " knowledge files that was interrupted");
    return true;
}

// ---------------------------------------------------------------------------

void TKnowledgeSet::Add(std::string name, std::string data) {
    FFiles.push_back({std::move(name), std::move(data)});
}

void TKnowledgeSet::RemoveTemporaries() const {
    for (const auto& file : FFiles)
        removeIfThere(KnowledgeTempName(file.Name));
    removeIfThere(KnowledgeTempName(kKnowledgeCommitRecord));
}

bool TKnowledgeSet::Keep(std::string& error) {
    if (!exists(FKeepAside))
        return true; // nothing to keep: the file is gone already
    std::string base = FKeepAside + ".damaged-" + TodayString();
    for (int n = 1; n < 1000; ++n) {
        std::string name = n == 1 ? base : base + "." + std::to_string(n);
        // A hard link keeps the bytes without needing room for them; a file
        // system without links gets a copy.
        bool kept = ::link(FKeepAside.c_str(), name.c_str()) == 0;
        if (!kept && errno != EEXIST)
            kept = copyToNew(FKeepAside, name);
        if (kept) {
            FKeptAs = name;
            return syncFolder(error);
        }
        if (errno != EEXIST) {
            error =
                "cannot keep the damaged " + FKeepAside + " as " + name + ": " + reasonOf(errno);
            return false;
        }
    }
    error = "cannot keep the damaged " + FKeepAside + ": every name for today is taken";
    return false;
}

bool TKnowledgeSet::Commit(std::string& error) {
    TKnowledgeFolderLock lock;
    if (!lock.locked()) {
        error = lock.error();
        return false;
    }
    if (!FinishInterruptedSave(error))
        return false;
    // A file that already holds what it would be written with stays: the set
    // on disk is the same, and a change of one list does not rewrite the
    // token table (nor make the token index stale). The folder lock keeps
    // every other writer out meanwhile.
    std::erase_if(FFiles, [](const TKnowledgeFile& file) { return sameOnDisk(file); });
    if (FFiles.empty())
        return true;
    for (const auto& file : FFiles) {
        struct stat info {};
        if (::lstat(file.Name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            error = "cannot replace " + file.Name + ": " + reasonOf(EISDIR);
            return false;
        }
    }
    const bool replacesDamaged =
        std::any_of(FFiles.begin(), FFiles.end(),
                    [&](const TKnowledgeFile& file) { return file.Name == FKeepAside; });
    if (replacesDamaged && FKeptAs.empty() && !Keep(error))
        return false;

    std::string record = std::string(kRecordHeader) + "\n";
    auto writeFailed = [&](const std::string& name, const std::string& temp) {
        error = "cannot write " + name + " (as " + temp + "): " + reasonOf(errno);
        RemoveTemporaries();
        return false;
    };
    for (const auto& file : FFiles) {
        std::string temp = KnowledgeTempName(file.Name);
        if (!FWriter(temp, file.Data))
            return writeFailed(file.Name, temp);
        faultPoint();
        record += file.Name + "\n";
    }
    // Every temporary is on disk before the record names it. They are
    // flushed after all are written, so that their writing out overlaps and
    // one journal commit covers them all, not one after each file.
    for (const auto& file : FFiles) {
        std::string temp = KnowledgeTempName(file.Name);
        if (!flushFile(temp))
            return writeFailed(file.Name, temp);
        // The new file gets the permissions of the one it replaces.
        struct stat old {};
        ::chmod(temp.c_str(), ::stat(file.Name.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    }
    record += std::string(kRecordEnd) + "\n";
    std::string recordTemp = KnowledgeTempName(kKnowledgeCommitRecord);
    if (!FWriter(recordTemp, record) || !flushFile(recordTemp) ||
        ::rename(recordTemp.c_str(), kKnowledgeCommitRecord) != 0) {
        error = std::string("cannot write ") + kKnowledgeCommitRecord + ": " + reasonOf(errno);
        RemoveTemporaries();
        return false;
    }
    if (!syncFolder(error)) {
        // Whether the record reached the disk is unknown: the set stands as
        // recorded, and the next commit or load finishes it.
        return false;
    }
    faultPoint();

    for (const auto& file : FFiles) {
        std::string temp = KnowledgeTempName(file.Name);
        if (::rename(temp.c_str(), file.Name.c_str()) != 0) {
            error = "cannot replace " + file.Name + ": " + reasonOf(errno);
            return false; // recorded: the next commit or load finishes it
        }
        faultPoint();
    }
    if (!syncFolder(error))
        return false;
    if (::unlink(kKnowledgeCommitRecord) != 0) {
        error = std::string("cannot remove ") + kKnowledgeCommitRecord + ": " + reasonOf(errno);
        return false;
    }
    faultPoint();
    std::string ignored;
    syncFolder(ignored);
    return true;
}

// ---------------------------------------------------------------------------

platform::ReadResult ReadKnowledgeFile(const std::string& fileName, std::string& data,
                                       std::optional<TUnreadableFile>& unreadable) {
    std::string reason;
    platform::ReadResult result = platform::ReadRegularFile(fileName, data, &reason);
    if (result == platform::ReadResult::Failed)
        unreadable = TUnreadableFile{fileName, reason};
    return result;
}

platform::ReadResult ReadKnowledgeLines(const std::string& fileName,
                                        std::vector<std::string>& lines,
                                        std::optional<TUnreadableFile>& unreadable) {
    std::string data;
    platform::ReadResult result = ReadKnowledgeFile(fileName, data, unreadable);
    lines = SplitLines(data);
    return result;
}

void ShowSaveFailure(const std::string& text) {
    platform::MessageBox(text, kKnowledgeMessageCaption, platform::MB_OK | platform::MB_ICONERROR);
}

void ShowKnowledgeWarning(const std::string& text) {
    platform::MessageBox(text, kKnowledgeMessageCaption,
                         platform::MB_OK | platform::MB_ICONWARNING);
}

void LogSaveFailure(const std::string& error) {
    platform::LogLine(kLogCategory, error);
}

std::string DamagedFileKeptText(const std::string& fileName, const std::string& keptAs) {
    return fileName + " was damaged and could not be read whole; it was kept as " + keptAs +
           " before the knowledge was saved over it.";
}
