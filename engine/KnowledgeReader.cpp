/*
 * Answers classification questions straight from the knowledge files, without the full load. Open
 * takes a shared folder lock and gives up (null) when a commit record or unreadable list is found.
 * Under the lock it reads the signature and sender lists and opens the token table. After the lock
 * it checks that the signature lists are ordered, maps the token index or builds it from the
 * table, and requires it whole. Signatures are then found by binary search, senders through
 * TListLookup, and tokens through the index, which Classify rebuilds once if it proves damaged.
 */
#include "KnowledgeReader.h"

#include "KnowledgeFile.h"
#include "platform/core/atomicfile.h"
#include "platform/core/collation.h"
#include "platform/core/logline.h"
#include "unBlackList.h"
#include "unSpamBayes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kLogCategory = "knowledge";
constexpr const char* kTableFileName = "tokenlist.txt";

// A shared lock on the knowledge folder for the scope: a set is put in place
// under the exclusive one (KnowledgeFile.h).
class TSharedFolderLock {
public:
    // Any failure leaves FFd at -1, so locked() is false; unlike TKnowledgeFolderLock, no reason
    // is kept. Any number of readers may hold LOCK_SH together, while a committer's LOCK_EX waits
    // for all of them.
    TSharedFolderLock() {
        FFd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (FFd < 0)
            return;
        int rc;
        do
            rc = ::flock(FFd, LOCK_SH);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(FFd);
            FFd = -1;
        }
    }
    ~TSharedFolderLock() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TSharedFolderLock(const TSharedFolderLock&) = delete;
    TSharedFolderLock& operator=(const TSharedFolderLock&) = delete;
    bool locked() const { return FFd >= 0; }

private:
    int FFd = -1;
};

// Reads a list file; false when it exists but cannot be read.
bool readList(const char* name, std::string& data) {
    // Only Failed refuses: a missing list passes, like an empty one.
    return platform::ReadRegularFile(name, data) != platform::ReadResult::Failed;
}

// Calls line(view) for each line of a text exactly as ForEachLine cuts
// them, finding the line ends with memchr: a list has thousands of lines.
template <typename Line>
void forEachLine(std::string_view text, Line&& line) {
    // Everything from the first NUL byte on is dropped. A line ends at the first carriage return
    // before its line feed. For "a\rb\n", the lf is at 3 and the cr at 1, so "a" is cut and the
    // next line starts at 2 ("b"). For "a\r\nb", both bytes are skipped. A final line feed yields
    // no empty last line.
    if (const void* nul = std::memchr(text.data(), '\0', text.size()))
        text =
            text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
    const char* const begin = text.data();
    const std::size_t size = text.size();
    std::size_t start = 0;
    while (start < size) {
        const void* lf = std::memchr(begin + start, '\n', size - start);
        std::size_t end =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : size;
        std::size_t next = end + 1;
        if (const void* cr = std::memchr(begin + start, '\r', end - start)) {
            // A carriage return ends the line, with the line feed after it if any.
            end = static_cast<std::size_t>(static_cast<const char*>(cr) - begin);
            next = end + (end + 1 < size && begin[end + 1] == '\n' ? 2 : 1);
        }
        line(text.substr(start, end - start));
        start = next;
    }
}

bool holdsCapitals(std::string_view text) {
    bool found = false;
    for (unsigned char c : text)
        found |= static_cast<unsigned char>(c - 'A') < 26;
    return found;
}

// The lines of a signature list, when they are strictly ascending ignoring
// case (as the store writes them); false otherwise.
bool signatureLines(const std::string& data, std::vector<std::string_view>& lines) {
    // Without capitals, ignoring case is comparing bytes.
    const bool capitals = holdsCapitals(data);
    bool ordered = true;
    // A capacity guess only; the vector grows past it.
    lines.reserve(data.size() / 34 + 1);
    forEachLine(data, [&](std::string_view line) {
        // Strictly ascending: a duplicate line (comparison 0) also fails the check. The views
        // point into `data`, which must outlive `lines`.
        if (!lines.empty() && (capitals ? platform::CompareTextIgnoreCase(lines.back(), line) >= 0
                                        : lines.back().compare(line) >= 0))
            ordered = false;
        lines.push_back(line);
    });
    return ordered;
}

bool inSortedLines(const std::vector<std::string_view>& lines, std::string_view text) {
    // lower_bound needs `lines` sorted by LessIgnoreCase: signatureLines checked that, and
    // TListLookup sorts before its first binary search.
    auto first = std::lower_bound(lines.begin(), lines.end(), text, platform::LessIgnoreCase{});
    return first != lines.end() && platform::SameTextIgnoreCase(*first, text);
}

} // namespace

// A sender list searched line by line for the first few lookups (one
// message needs two at most), and through its lines sorted ignoring case
// once a command judges more.
class TKnowledgeReader::TListLookup {
public:
    explicit TListLookup(std::string data) : FData(std::move(data)) {}
    bool Holds(std::string_view text) const {
        // Lookups 1 to 4 scan every line. The fifth sorts the views once, and it and every later
        // lookup search them. FLookups stops counting once sorted, because of the short circuit.
        if (!FSorted && ++FLookups <= kLookupsBeforeSorting) {
            bool found = false;
            forEachLine(FData, [&](std::string_view line) {
                // Lengths are compared first to skip most case-insensitive comparisons. The scan
                // still runs to the last line after a match.
                found = found ||
                        (line.size() == text.size() && platform::SameTextIgnoreCase(line, text));
            });
            return found;
        }
        if (!FSorted) {
            forEachLine(FData, [&](std::string_view line) { FLines.push_back(line); });
            std::sort(FLines.begin(), FLines.end(), platform::LessIgnoreCase{});
            FSorted = true;
        }
        return inSortedLines(FLines, text);
    }

private:
    static constexpr int kLookupsBeforeSorting = 4;
    std::string FData;
    // Views into FData, so FData must never change once they exist; the members are mutable
    // because Holds is const.
    mutable std::vector<std::string_view> FLines; // into FData, once sorted
    mutable bool FSorted = false;
    mutable int FLookups = 0;
};

namespace {

// Writes the index beside the table: a temporary of its own, renamed over the
// old index. It needs no flush to disk: the checks catch whatever a crash
// leaves, and a lost index is made again.
bool writeIndex(const std::string& image, mode_t mode, std::string& error) {
    // mkstemp rewrites the X's in place and creates the file exclusively, in the same folder, so
    // the rename cannot cross file systems.
    std::string temporary = std::string(TTokenIndex::kFileName) + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // The index takes the table's read and write bits only.
    bool ok = ::fchmod(fd, mode & 0666) == 0 && platform::WriteAll(fd, image);
    ok = ::close(fd) == 0 && ok;
    // The rename happens only when the write and close succeeded. On failure, `error` holds the
    // errno of the step that failed, and the temporary is removed.
    ok = ok && ::rename(temporary.c_str(), TTokenIndex::kFileName) == 0;
    if (!ok) {
        error = std::strerror(errno);
        ::unlink(temporary.c_str());
    }
    return ok;
}

} // namespace

std::unique_ptr<TKnowledgeReader> TKnowledgeReader::Open() {
    std::unique_ptr<TKnowledgeReader> reader(new TKnowledgeReader());
    {
        TSharedFolderLock lock;
        if (!lock.locked())
            return nullptr;
        struct stat info {};
        // A record present, or lstat failing other than with ENOENT, both send the caller to the
        // full load.
        if (::lstat(kKnowledgeCommitRecord, &info) == 0 || errno != ENOENT)
            return nullptr; // an interrupted save: the full load finishes it
        std::string black, white;
        if (!readList("spamsig.txt", reader->FSpamData) ||
            !readList("notspamsig.txt", reader->FGoodData) || !readList("blacklist.txt", black) ||
            !readList("whitelist.txt", white))
            return nullptr;
        reader->FBlackList = std::make_unique<TListLookup>(std::move(black));
        reader->FWhiteList = std::make_unique<TListLookup>(std::move(white));
        // Opened under the lock, this descriptor keeps this set's table even if a later commit
        // renames another over it. O_NONBLOCK keeps a FIFO from blocking, and a missing table is
        // allowed.
        reader->FTableFd = ::open(kTableFileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (reader->FTableFd < 0 && errno != ENOENT)
            return nullptr;
    }
    // Checked after the lock is released: the lists are in memory by now.
    if (!signatureLines(reader->FSpamData, reader->FSpamSignatures) ||
        !signatureLines(reader->FGoodData, reader->FGoodSignatures))
        return nullptr;
    if (reader->FTableFd < 0)
        return reader; // no table: no token has a probability
    struct stat table {};
    if (::fstat(reader->FTableFd, &table) != 0 || !S_ISREG(table.st_mode))
        return nullptr;
    // The index is only accepted for this identity, passed to Attach.
    reader->FTableIdentity = TTableIdentity::Of(reader->FTableFd);

    // O_NOFOLLOW refuses a symbolic link as index; an empty or non-regular index is not mapped.
    int index = ::open(TTokenIndex::kFileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat indexInfo {};
    if (index >= 0 && ::fstat(index, &indexInfo) == 0 && S_ISREG(indexInfo.st_mode) &&
        indexInfo.st_size > 0) {
        const auto size = static_cast<std::size_t>(indexInfo.st_size);
        // The mapping outlives the descriptor, which is closed just below.
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, index, 0);
        if (mapped != MAP_FAILED) {
            reader->FMapped = mapped;
            reader->FMappedSize = size;
        }
    }
    if (index >= 0)
        ::close(index);
    // No mapping, or an index Attach refuses (another table, say): the index is built from the
    // table instead.
    if (!reader->FMapped || !reader->FIndex.Attach(static_cast<const char*>(reader->FMapped),
                                                   reader->FMappedSize, reader->FTableIdentity)) {
        reader->Unmap();
        if (!reader->MakeIndex())
            return nullptr;
    }
    // A table the index finds incomplete makes Open answer null.
    if (!reader->FIndex.Whole())
        return nullptr; // a damaged table: the full load says so and keeps it aside
    return reader;
}

TKnowledgeReader::~TKnowledgeReader() {
    Unmap();
    if (FTableFd >= 0)
        ::close(FTableFd);
}

// Resets both fields, so a second call, or the destructor after Classify rebuilt, unmaps nothing
// twice.
void TKnowledgeReader::Unmap() const {
    if (FMapped)
        ::munmap(const_cast<void*>(FMapped), FMappedSize);
    FMapped = nullptr;
    FMappedSize = 0;
}

bool TKnowledgeReader::MakeIndex() const {
    std::string table, reason;
    // Reads through the open descriptor, so the index describes the table Open locked in, not
    // whatever now bears its name.
    if (!platform::ReadRegularFile(FTableFd, table, &reason)) {
        platform::LogLine(kLogCategory,
                          std::string("cannot read ") + kTableFileName + ": " + reason);
        return false;
    }
    // The table may have changed since it was opened: the index names what was read.
    const TTableIdentity identity = TTableIdentity::Of(FTableFd);
    try {
        // A table too large for the index gives false.
        FMadeImage = TTokenIndex::Build(table, identity);
    } catch (const std::length_error&) {
        return false;
    }
    FIndexMade = true;
    struct stat info {};
    ::fstat(FTableFd, &info);
    std::string error;
    if (!writeIndex(FMadeImage, info.st_mode, error))
        platform::LogLine(kLogCategory, std::string("cannot write the token index ") +
                                            TTokenIndex::kFileName + ": " + error +
                                            "; every classification makes it again");
    // Attaches to the image in memory, so a failed write costs only the rebuild on later runs.
    return FIndex.Attach(FMadeImage.data(), FMadeImage.size(), identity);
}

bool TKnowledgeReader::HasSpamSignature(const std::string& signature) const {
    return inSortedLines(FSpamSignatures, signature);
}

bool TKnowledgeReader::HasGoodSignature(const std::string& signature) const {
    return inSortedLines(FGoodSignatures, signature);
}

bool TKnowledgeReader::IsBlackListed(const TAssArray& headerMap) const {
    return FBlackList->Holds(TBlackList::SenderAddress(headerMap));
}

bool TKnowledgeReader::IsWhiteListed(const TAssArray& headerMap) const {
    return FWhiteList->Holds(TBlackList::SenderAddress(headerMap));
}

bool TKnowledgeReader::Classify(const TAssArray& headerMap,
                                const std::vector<std::string>& bodyLines, std::string& goodWords,
                                std::string& spamWords, std::string& report) const {
    // The signature counts are taken once and used for every token's probability.
    const std::int32_t nSpam = SpamSignatureCount(), nGood = GoodSignatureCount();
    auto lookup = [&](const std::vector<std::string_view>& tokens,
                      std::vector<double>& probabilities) {
        if (FTableFd < 0)
            return;
        // Attempt 0 uses the current index. On TIndexDamaged the index is unmapped, rebuilt and
        // the whole lookup retried; damage again, or a failed rebuild, throws
        // TKnowledgeUnreadable.
        for (int attempt = 0;; ++attempt) {
            try {
                std::vector<std::uint64_t> hashes;
                hashes.reserve(tokens.size());
                for (std::string_view token : tokens)
                    hashes.push_back(FIndex.HashOf(token));
                // All hashes are computed first so the index can prefetch them before any Find.
                FIndex.Prefetch(hashes);
                for (std::size_t i = 0; i < tokens.size(); ++i) {
                    std::int32_t spamCount = 0, goodCount = 0;
                    probabilities[i] = 0.0;
                    // A token needs more than five occurrences in all, summed in 64 bits. Spam 3
                    // and good 2 gives 0.0, while 3 and 3 gets a computed probability; a missing
                    // token also stays 0.0.
                    if (FIndex.Find(tokens[i], hashes[i], spamCount, goodCount) &&
                        static_cast<std::int64_t>(spamCount) + goodCount > 5)
                        probabilities[i] =
                            TSpamBayes::ComputeProbability(spamCount, goodCount, nSpam, nGood);
                }
                return;
            } catch (const TIndexDamaged& damage) {
                if (attempt > 0)
                    throw TKnowledgeUnreadable(
                        std::string("the token index made anew is damaged: ") + damage.what());
                platform::LogLine(kLogCategory, std::string("the token index ") +
                                                    TTokenIndex::kFileName + " is damaged (" +
                                                    damage.what() + "); it is made anew");
                Unmap();
                if (!MakeIndex())
                    throw TKnowledgeUnreadable(std::string("cannot read ") + kTableFileName);
            }
        }
    };
    // TKnowledgeUnreadable reaches the caller; any other std::exception makes Classify answer
    // false.
    try {
        return ScoreMessageOrThrow(headerMap, bodyLines, lookup, goodWords, spamWords, report);
    } catch (const TKnowledgeUnreadable&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}
