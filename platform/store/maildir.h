#pragma once
// Message files of one Maildir folder (a directory with cur/, new/ and tmp/).
//
// A message is one file. Its unique base name is the file name up to the
// first ":" (the rest, ":2,FLAGS", is the mail client's info and changes when
// the message is read or flagged). Writing follows the Maildir protocol:
// write into tmp/, flush to disk, rename into new/. Moving is one rename into
// the other folder, never a copy and a delete, so a crash at any moment leaves
// the message in exactly one place. Renames never replace: a name that is
// taken gets a new unique base name.
//
// Nothing here follows a symbolic link or waits on a FIFO. A folder, its
// cur/, new/ and tmp/ must be real directories (a link there would let the
// store read and write outside itself), and are opened without following a
// link at every operation, so one swapped in later is refused too; a message
// is a regular file, opened without following a link and without blocking,
// and checked once open. The folder path itself is the caller's: the store
// gives paths whose every part up to the folder is a real directory.
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace platform::maildir {

// A message file as found in a folder: its base name and its path relative
// to the folder ("new/NAME" or "cur/NAME:2,S").
struct MessageFile {
    std::string base;
    std::string relative;
};

std::string BaseName(std::string_view fileName);

// Whether `path` is a real directory (not a link to one).
bool IsRealDirectory(const std::string& path);
// True when `dir` and its three sub folders are real directories.
bool IsMaildir(const std::string& dir);
// Creates the folder and its three sub folders where missing; `subfolder`
// also marks it as a folder below a root (the "maildirfolder" file). False
// when one of them cannot be made or is there but is not a real directory.
bool MakeMaildir(const std::string& dir, bool subfolder);

// Opens a sub folder ("cur", "new", "tmp") of the folder `dir`, following no
// link at the folder or the sub folder: the descriptor, or -1 with errno
// (ELOOP or ENOTDIR for a link or a file in the way).
int OpenSubfolder(const std::string& dir, const char* sub);

// The regular files of new/ and then of cur/ (a file renamed from new/ to
// cur/ during the scan is therefore seen at least once; a base name seen
// twice counts once, in cur/). Names starting with "." are not messages;
// links, FIFOs and folders are not either. False when the folder cannot be
// read.
bool ScanMessages(const std::string& dir, std::vector<MessageFile>& files);

// Counts the messages of a folder without reading their ids: all of new/,
// and those of cur/ that are not marked seen as unread. False when the
// folder cannot be read.
bool CountMessages(const std::string& dir, std::uint32_t& total, std::uint32_t& unread);

// A new base name that no other delivery on this machine takes.
std::string UniqueName();

// Delivers a message into new/ of `dir`. Answers 0 and the base name, or the
// errno of the step that failed (nothing is left behind in new/ then).
int Deliver(const std::string& dir, std::string_view text, std::string& base);

// Opens the message file `relative` ("new/NAME") of the folder for reading:
// not through a link, without blocking, and only a regular file. The
// descriptor, or -1 with errno (ENOENT: not there; ELOOP, EINVAL: not a
// regular file).
int OpenMessageFile(const std::string& dir, const std::string& relative);
// The size and times of a message file that is a regular file (not a link);
// false (errno) otherwise.
bool StatMessageFile(const std::string& dir, const std::string& relative, struct stat& info);
// Removes a message file; 0 or the errno.
int RemoveMessageFile(const std::string& dir, const std::string& relative);

// Moves the message file `relative` of `fromDir` into the same sub folder of
// `toDir`, keeping its info, and its name unless `freshName` asks for a new
// unique one (or the name is taken there). Answers 0 and its new relative
// path there, or an errno: ENOENT when the file is no longer where it was.
int MoveFile(const std::string& fromDir, const std::string& relative, const std::string& toDir,
             std::string& newRelative, bool freshName = false);

// Moves the message file `relative` of `fromDir` to `target` ("cur/NAME")
// in `toDir`, which must be free. Answers 0 or an errno (EEXIST: taken).
int MoveFileAs(const std::string& fromDir, const std::string& relative, const std::string& toDir,
               const std::string& target);

} // namespace platform::maildir
