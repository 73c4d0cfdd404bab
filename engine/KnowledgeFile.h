#pragma once
// How the knowledge stores reach their files: the six knowledge files are
// read and written as one set.
//
// Why a set. The files depend on each other: learning skips a message whose
// signature is known, so signatures that reach the disk without the tokens
// and the sender learned with them are never repaired by teaching the
// message again, and the token probabilities are computed from the numbers
// of signatures. Replacing the files one by one, a crash or a full disk in
// between leaves such a mixture for good. So every save writes the files of
// all the stores, from memory as it is at that moment, and they change
// together: after a crash at any moment all of them are old or all are new.
//
// Writing a set (TKnowledgeSet::Commit), in the knowledge folder (the current
// folder), holding an exclusive flock on the folder itself:
//   1. finish a set that a crash interrupted (below), so that nothing of it
//      is mixed with this one;
//   2. keep a damaged file aside where asked (a hard link, else a copy, under
//      a name of its own), before anything can replace it;
//   3. write every file to its temporary "<name>.tarnix-new", then flush
//      them all to disk;
//   4. write the commit record "tarnix-knowledge.commit", which names the
//      files of the set, through a temporary of its own, flush it, rename it
//      into place and flush the folder. From here on the set counts as
//      written;
//   5. rename every temporary over its file and flush the folder;
//   6. remove the record and flush the folder.
// A failure in steps 1 to 4 (a full disk, above all) removes the temporaries
// and leaves every old file as it was. A crash before step 4 leaves only
// stale temporaries; after it, the record. Whoever opens the folder next
// (LoadKnowledgeSet at the program's start, or the next commit) finds the
// record and finishes its renames (all new), or finds temporaries without a
// record and removes them (all old).
//
// Reading holds the same lock (TKnowledgeFolderLock) while the stores load,
// so no reader sees half of a set that another process is putting in place.
//
// Reading a file tells three cases apart: it is not there (no knowledge yet),
// it was read, or it is there but cannot be read (no permission, an I/O
// error, a folder in its place). A store whose file cannot be read must never
// write it over with the little it loaded: the spam manager then saves no
// knowledge at all for the rest of the run (see TSpamManager).
#include "platform/core/atomicfile.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One knowledge file: its name in the knowledge folder and its whole content.
struct TKnowledgeFile {
    std::string Name;
    std::string Data;
};

// Writes `data` as the whole content of the new file `path` (a temporary of
// the set); false, with errno telling why, when it could not. The set
// flushes the file to disk itself, with the others. The lowest layer of a
// save: tests hand the stores a writer that fails on demand.
using TFileWriter = std::function<bool(const std::string& path, std::string_view data)>;

// The writer every store uses unless told otherwise.
TFileWriter DurableFileWriter();
// The same writer, under the name it had before saves became sets.
TFileWriter AtomicFileWriter();

// The names the set uses beside the knowledge files.
inline constexpr const char* kKnowledgeTempSuffix = ".tarnix-new";
inline constexpr const char* kKnowledgeCommitRecord = "tarnix-knowledge.commit";
std::string KnowledgeTempName(const std::string& fileName);

// The exit status of a process that the fault-injection hook of the save
// ended. The hook is for the tests of the save alone: when the environment
// variable TARNIX_FAULT_EXIT_AT_SAVE_STEP holds a number N (read once, at the
// first save step), the process ends with _exit at the N-th step of writing
// knowledge (half of a temporary written, a temporary written, the record
// written, a file renamed, ...), as a crash at that point would end it.
inline constexpr int kKnowledgeFaultExitStatus = 86;

// An exclusive flock on the knowledge folder (the current folder), held from
// construction to destruction.
class TKnowledgeFolderLock {
public:
    TKnowledgeFolderLock();
    ~TKnowledgeFolderLock();
    TKnowledgeFolderLock(const TKnowledgeFolderLock&) = delete;
    TKnowledgeFolderLock& operator=(const TKnowledgeFolderLock&) = delete;
    bool locked() const { return FFd >= 0; }
    // Why the lock could not be taken.
    const std::string& error() const { return FError; }

private:
    int FFd = -1;
    std::string FError;
};

// Finishes a set that a crash interrupted after its record was written, or
// removes the temporaries of one interrupted before. Hold the folder lock.
// False (and why) when a file of the recorded set could not be put in place:
// the record then stays for the next try.
bool FinishInterruptedSave(std::string& error);

// A set of knowledge files being written.
class TKnowledgeSet {
public:
    explicit TKnowledgeSet(TFileWriter writer) : FWriter(std::move(writer)) {}

    void Add(std::string name, std::string data);
    const std::vector<TKnowledgeFile>& Files() const { return FFiles; }
    // Asks to keep the present file `name` beside it as
    // "<name>.damaged-<today>" (".2", ".3", ... when that is taken) before
    // the set replaces it.
    void KeepAside(std::string name) { FKeepAside = std::move(name); }

    // Writes the set (see the top of this file). False, with the file and the
    // operating system's reason in `error`, when it could not; every old
    // file is then as it was, unless the set was recorded already (then the
    // next commit or load puts it in place).
    bool Commit(std::string& error);
    // The name the damaged file was kept under, once kept (also when the
    // commit failed later).
    const std::string& KeptAs() const { return FKeptAs; }

private:
    bool Keep(std::string& error);
    void RemoveTemporaries() const;

    TFileWriter FWriter;
    std::vector<TKnowledgeFile> FFiles;
    std::string FKeepAside;
    std::string FKeptAs;
};

// A knowledge file that exists but could not be read.
struct TUnreadableFile {
    std::string FileName;
    std::string Reason; // the operating system's words
};

// Reads a knowledge file whole (following a symbolic link, never waiting on
// a FIFO or device in its place). On Failed, `unreadable` says which file and
// why; what could be read before the failure is in `data`.
platform::ReadResult ReadKnowledgeFile(const std::string& fileName, std::string& data,
                                       std::optional<TUnreadableFile>& unreadable);
// The same, split into lines (carriage return, line feed or both end one).
platform::ReadResult ReadKnowledgeLines(const std::string& fileName,
                                        std::vector<std::string>& lines,
                                        std::optional<TUnreadableFile>& unreadable);

// The deferred save of every store, in two halves around the write so that
// the spam manager can write the files of all its stores as one set.
//
// Due: no batch open, a write pending, and nothing changed since the call
// before: the call writes.
inline bool DeferredSaveDue(std::int32_t lockCount, bool changed, bool savePending) {
    return lockCount <= 0 && savePending && !changed;
}
// After the write (when due): `clearPending` clears the pending mark (the
// write succeeded, or the store counts a failed write as done); then a
// change since the call before becomes a pending write. Nothing while a
// batch is open.
inline void DeferredSaveDone(std::int32_t lockCount, bool& changed, bool& savePending, bool due,
                             bool clearPending) {
    if (lockCount > 0)
        return;
    if (due && clearPending)
        savePending = false;
    if (changed) {
        changed = false;
        savePending = true;
    }
}

// How a store's files fared in a save.
enum class TSaveOutcome {
    Written,      // the set with the store's files was written
    WriteFailed,  // the set could not be written
    OtherFailure, // the files could not even be made, or the write failed
                  // other than by the file system refusing (out of memory)
};

// A store's part of a save on its own (without the spam manager): makes its
// files, writes them as one set, and answers how that went. The store's
// AddFiles(std::vector<TKnowledgeFile>&) makes its files; `keepAside`
// names a damaged file to keep first. Logs the reason of a failure; `keptAs`
// tells where a damaged file was kept.
template <typename Store>
TSaveOutcome WriteStoreFiles(const Store& store, const TFileWriter& writer,
                             const std::string& keepAside, std::string& keptAs);

// The caption of the stores' message boxes: the program's own window title.
inline constexpr const char* kKnowledgeMessageCaption = "Vantor TARNIX";

// Tells the user that a store could not write its files (an error box with
// the store's own text).
void ShowSaveFailure(const std::string& text);
// Tells the user something about the knowledge files they must know (a file
// that cannot be read, a damaged file kept aside).
void ShowKnowledgeWarning(const std::string& text);
// The line a save failure leaves in the log: the file and the reason.
void LogSaveFailure(const std::string& error);

// The text a damaged file kept aside is announced with.
std::string DamagedFileKeptText(const std::string& fileName, const std::string& keptAs);

template <typename Store>
TSaveOutcome WriteStoreFiles(const Store& store, const TFileWriter& writer,
                             const std::string& keepAside, std::string& keptAs) {
    TKnowledgeSet set(writer);
    try {
        std::vector<TKnowledgeFile> files;
        store.AddFiles(files);
        for (auto& file : files)
            set.Add(std::move(file.Name), std::move(file.Data));
    } catch (const std::exception&) {
        return TSaveOutcome::OtherFailure;
    }
    if (!keepAside.empty())
        set.KeepAside(keepAside);
    std::string error;
    bool written = false;
    try {
        written = set.Commit(error);
    } catch (const std::exception& failure) {
        keptAs = set.KeptAs();
        LogSaveFailure(failure.what());
        return TSaveOutcome::OtherFailure;
    }
    keptAs = set.KeptAs();
    if (!written)
        LogSaveFailure(error);
    return written ? TSaveOutcome::Written : TSaveOutcome::WriteFailed;
}
