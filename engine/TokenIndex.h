#pragma once
// TTokenIndex: a derived copy of "tokenlist.txt" made for looking tokens up
// without loading the table.
//
// Why. A delivery agent runs `tarnix classify` once for every arriving
// message. Loading the token table (reading every record, hashing every
// token) costs several times what classifying one message does, and a
// message needs only a few hundred of the table's tokens. The index is a
// file beside the table, "tokenlist.txt.index", laid out to be mapped into
// memory and searched where it lies: a hash table of fixed-size buckets
// pointing into the records (counts and text). It is derived data only:
//   - it is never part of the knowledge set, and nothing but this class
//     writes or reads it; deleting it at any time loses nothing;
//   - it names the table it was made from (size, modification and change
//     times, inode and device) and is used only while that is still the
//     table at "tokenlist.txt": any save of the knowledge replaces the table
//     by rename, which makes every older index stale;
//   - it is never trusted blindly: the header carries a check of its own,
//     every bucket and every record one more, each verified when a lookup
//     reads it (a lookup reads two or three of them, so checking costs no
//     pass over the file). A check that fails means damage: the index is
//     dropped and made again from the table;
//   - the records hold the counts, not probabilities, which are computed at
//     lookup from the counts and the signature counts of the moment, by the
//     loader's own function: a verdict is the same with or without it;
//   - the first record of a text is indexed, as the table indexes it; the
//     index says whether the table was read whole (a damaged table is left
//     to the full load, which says so and keeps it aside).
// The hash is seeded with a random seed stored in the index: the texts come
// from mail, and the seed keeps a crafted message from knowing where its
// tokens land.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What identifies one version of "tokenlist.txt".
struct TTableIdentity {
    std::uint64_t Size = 0;
    std::int64_t ModifiedSeconds = 0, ModifiedNanoseconds = 0;
    std::int64_t ChangedSeconds = 0, ChangedNanoseconds = 0;
    std::uint64_t Inode = 0, Device = 0;
    // Of an open file.
    static TTableIdentity Of(int fd);
    bool operator==(const TTableIdentity&) const = default;
};

// A part of an index failed its check.
class TIndexDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TTokenIndex {
public:
    static constexpr const char* kFileName = "tokenlist.txt.index";

    // The image of an index of the table image `table` (the bytes of the
    // table file `identity` names). Throws std::length_error for a table
    // too large for the format.
    static std::string Build(const std::string& table, const TTableIdentity& identity);

    // Uses an image (mapped or in memory, kept by the caller); false when it
    // is not an index of this table, or its header fails its check.
    bool Attach(const char* data, std::size_t size, const TTableIdentity& identity);

    // Whether the table was read whole, and the number of tokens loading
    // keeps (the table's TokenCount).
    bool Whole() const { return FWhole; }
    std::int32_t TokenCount() const { return FTokenCount; }

    // The counts of a token; false when the table does not hold it. Throws
    // TIndexDamaged when a bucket or record read fails its check.
    bool Find(std::string_view token, std::int32_t& spamCount, std::int32_t& goodCount) const {
        return Find(token, HashOf(token), spamCount, goodCount);
    }
    // The same with the token's hash under this index's seed.
    bool Find(std::string_view token, std::uint64_t hash, std::int32_t& spamCount,
              std::int32_t& goodCount) const;
    std::uint64_t HashOf(std::string_view token) const;
    // Brings the buckets of a batch of coming lookups (by their hashes) and
    // the records they name into the cache: a message asks for hundreds of
    // tokens at unrelated places of a file much larger than the cache.
    void Prefetch(const std::vector<std::uint64_t>& hashes) const;

private:
    const unsigned char* FData = nullptr;
    std::size_t FSize = 0;
    std::uint64_t FSeed = 0;
    std::uint64_t FBucketMask = 0;
    std::size_t FRecordsAt = 0, FRecordsSize = 0;
    std::int32_t FTokenCount = 0;
    bool FWhole = false;
};
