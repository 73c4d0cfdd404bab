#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <string>
#include <string_view>

namespace platform {

// Writes `data` to `path` through a temporary file in the same folder that is
// flushed to disk and then renamed over `path`: a crash or a full disk leaves
// either the old file or the new one, never a part of either. Returns false
// (and the reason in `error`) when the file could not be written; the old file
// is then untouched.
bool WriteFileAtomically(const std::string& path, std::string_view data,
                         std::string* error = nullptr);

// Reads the whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& data);

// What reading a file found.
enum class ReadResult { Read, Missing, Failed };

// Reads the whole of a file that must be a regular one: a FIFO, a device or a
// folder in its place is refused at once, never waited on. With `followLink`
// false a symbolic link at the last component is refused too. Missing: there
// is nothing at the path. Failed: something is there but cannot be read;
// `reason` (when given) says why, in the operating system's words where it
// has them.
ReadResult ReadRegularFile(const std::string& path, std::string& data,
                           std::string* reason = nullptr, bool followLink = true);

// Reads an open regular file from its start; false (reason set) when it is
// not a regular file or a read fails.
bool ReadRegularFile(int fd, std::string& data, std::string* reason = nullptr);

bool FileExists(const std::string& path);

// Writes all of `data` to the descriptor, going on after interruptions and
// short writes; false on the first error (errno tells which).
bool WriteAll(int fd, std::string_view data);

// The folder part of a path ("." for a bare name, "/" for the root).
std::string FolderOf(const std::string& path);

// Creates a folder and its missing parents; true when it exists afterwards.
bool MakeDirectories(const std::string& path);

// An exclusive advisory lock (flock) on a lock file, held from construction
// to destruction. The kernel drops it when the process ends, also by a crash.
//
// A lock only keeps others out while the locked file is the one at the path:
// a lock file removed (by a user, a clean-up) and made again by the next
// process is a new file with a lock of its own. So a lock is only taken once
// the file locked is, after the flock, still the file at the path (else it is
// taken again on the file now there), and a holder about to write checks
// StillHeld(): false means that someone else may have been let in since.
class FileLock {
public:
    enum class Mode { Wait, Try };
    FileLock(const std::string& lockPath, Mode mode = Mode::Wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return fd_ >= 0; }
    // Whether the locked file is still the one at the path.
    bool StillHeld() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace platform
