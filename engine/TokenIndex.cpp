// The index file, all numbers little-endian:
//
//   header, 128 bytes:
//     0  "TXTOKIX1"            8  version (u32)      12 flags (u32; 1: table whole)
//     16 table size (u64)      24/32 modified s/ns   40/48 changed s/ns
//     56 inode (u64)           64 device (u64)       72 seed (u64)
//     80 bucket bits (u32)     84 token count (u32)  88 records at (u64)
//     96 records size (u64)    104 file size (u64)   112 zero (u64)
//     120 check of bytes 0..119 (u64)
//   buckets, 2^bits of 64 bytes: seven entries (tag u32, record u32; tag 0:
//     empty) and the check of the bucket's 56 bytes and its number (u64);
//   records: spam count (i32), good count (i32), check (u32), length (u8),
//     the text.
//
// A token's hash h (seeded) picks its home bucket (h's low bits) and its tag
// (h's high half, never 0); a full bucket spills into the next one. At most
// half of the entries are used, so a lookup almost always reads one bucket
// and at most the record it names.
#include "TokenIndex.h"

#include "TokenTable.h"
#include "unSpamBayes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr char kMagic[8] = {'T', 'X', 'T', 'O', 'K', 'I', 'X', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kBucketSize = 64;
constexpr std::size_t kEntries = 7;
constexpr std::size_t kRecordHead = 13; // spam, good, check, length
// Distinct seeds for the checks, so that no check equals a lookup hash.
constexpr std::uint64_t kHeaderKey = 0x6a09e667f3bcc908ULL;
constexpr std::uint64_t kBucketKey = 0xbb67ae8584caa73bULL;
constexpr std::uint64_t kRecordKey = 0x3c6ef372fe94f82bULL;

void put32(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}
void put64(std::string& out, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}
std::uint32_t get32(const unsigned char* p) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}
std::uint64_t get64(const unsigned char* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

std::uint64_t checkOf(const unsigned char* p, std::size_t size, std::uint64_t key) {
    return TTokenTable::HashOf(std::string_view(reinterpret_cast<const char*>(p), size), key);
}

std::uint32_t recordCheck(std::uint64_t seed, std::uint32_t offset, const unsigned char* record,
                          std::size_t textLength) {
    // Over the counts, the length and the text, and where the record lies.
    std::uint64_t h = checkOf(record + 12, 1 + textLength, seed ^ kRecordKey ^ offset);
    h ^= checkOf(record, 8, h);
    return static_cast<std::uint32_t>(h);
}

std::uint64_t bucketCheck(std::uint64_t seed, std::uint64_t bucket, const unsigned char* p) {
    return checkOf(p, kEntries * 8, seed ^ kBucketKey ^ (bucket * 0x9e3779b97f4a7c15ULL));
}

std::uint32_t tagOf(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32) | 1u;
}

} // namespace

TTableIdentity TTableIdentity::Of(int fd) {
    struct stat info {};
    TTableIdentity identity;
    if (::fstat(fd, &info) != 0)
        return identity;
    identity.Size = static_cast<std::uint64_t>(info.st_size);
    identity.ModifiedSeconds = info.st_mtim.tv_sec;
    identity.ModifiedNanoseconds = info.st_mtim.tv_nsec;
    identity.ChangedSeconds = info.st_ctim.tv_sec;
    identity.ChangedNanoseconds = info.st_ctim.tv_nsec;
    identity.Inode = info.st_ino;
    identity.Device = info.st_dev;
    return identity;
}

std::string TTokenIndex::Build(const std::string& table, const TTableIdentity& identity) {
    // This process's random seed: kept in the index, as secret as the
    // file's permissions keep the table's counts.
    const std::uint64_t seed = HashSeed();

    // The records, the first of each text only (as the table indexes them).
    struct TEntry {
        std::uint32_t Tag;
        std::uint32_t Offset;
        std::uint64_t Home;
    };
    std::vector<TEntry> entries;
    std::string records;
    std::int64_t tokens = 0;
    // The count the table starts with, as far as its size can hold (a stored
    // token takes 12 bytes and its text); damage only costs a reallocation.
    std::uint32_t stated = 0;
    for (std::size_t i = 0; i < 4 && i < table.size(); ++i)
        stated |= static_cast<std::uint32_t>(static_cast<unsigned char>(table[i])) << (8 * i);
    const std::size_t expected = std::min<std::size_t>(stated, table.size() / 13);
    entries.reserve(expected);
    records.reserve(table.size() + expected);

    // A table in strictly ascending order, as the engine writes it, holds no
    // text twice. Only one that is not (damaged) needs the texts that came
    // already looked up: it is read again with them.
    TTokenTable seen;
    bool deduplicate = false, unordered = false;
    std::string_view previous;
    auto collect = [&](std::string_view text, std::int32_t spamCount, std::int32_t goodCount) {
        if (unordered)
            return;
        ++tokens;
        // One hash serves both: `seen` hashes with this process's seed too.
        const std::uint64_t hash = TTokenTable::HashOf(text, seed);
        if (deduplicate) {
            const int known = seen.Count();
            seen.FindOrAdd(text, hash);
            if (seen.Count() == known)
                return;
        } else if (tokens > 1 && !(previous < text)) {
            unordered = true;
            return;
        }
        previous = text;
        if (records.size() + kRecordHead + text.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("token table too large for an index");
        const auto offset = static_cast<std::uint32_t>(records.size());
        records.append(kRecordHead, '\0');
        put32(records, offset + 0, static_cast<std::uint32_t>(spamCount));
        put32(records, offset + 4, static_cast<std::uint32_t>(goodCount));
        // Loading keeps texts below 100 bytes: the length fits one byte.
        records[offset + 12] = static_cast<char>(text.size());
        records += text;
        const auto* bytes = reinterpret_cast<const unsigned char*>(records.data() + offset);
        put32(records, offset + 8, recordCheck(seed, offset, bytes, text.size()));
        entries.push_back({tagOf(hash), offset, hash});
    };
    bool whole = ForEachStoredToken(table, collect);
    if (unordered) {
        entries.clear();
        records.clear();
        tokens = 0;
        unordered = false;
        deduplicate = true;
        seen.Reserve(expected, table.size());
        whole = ForEachStoredToken(table, collect);
    }
    if (tokens > std::numeric_limits<std::int32_t>::max())
        throw std::length_error("token table too large for an index");

    // At most half of the entries used: a bucket rarely spills.
    unsigned bits = 0;
    while ((std::size_t{kEntries} << bits) < entries.size() * 2 + 1)
        ++bits;
    const std::size_t buckets = std::size_t{1} << bits;
    const std::size_t recordsAt = kHeaderSize + buckets * kBucketSize;
    std::string image(recordsAt, '\0');
    std::vector<unsigned char> used(buckets, 0);
    for (const TEntry& entry : entries) {
        std::size_t bucket = entry.Home & (buckets - 1);
        while (used[bucket] == kEntries)
            bucket = (bucket + 1) & (buckets - 1);
        const std::size_t at = kHeaderSize + bucket * kBucketSize + used[bucket]++ * 8;
        put32(image, at, entry.Tag);
        put32(image, at + 4, entry.Offset);
    }
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
        const std::size_t at = kHeaderSize + bucket * kBucketSize;
        put64(image, at + kEntries * 8,
              bucketCheck(seed, bucket, reinterpret_cast<const unsigned char*>(image.data() + at)));
    }
    image += records;

    std::memcpy(image.data(), kMagic, sizeof kMagic);
    put32(image, 8, kVersion);
    put32(image, 12, whole ? 1 : 0);
    put64(image, 16, identity.Size);
    put64(image, 24, static_cast<std::uint64_t>(identity.ModifiedSeconds));
    put64(image, 32, static_cast<std::uint64_t>(identity.ModifiedNanoseconds));
    put64(image, 40, static_cast<std::uint64_t>(identity.ChangedSeconds));
    put64(image, 48, static_cast<std::uint64_t>(identity.ChangedNanoseconds));
    put64(image, 56, identity.Inode);
    put64(image, 64, identity.Device);
    put64(image, 72, seed);
    put32(image, 80, bits);
    put32(image, 84, static_cast<std::uint32_t>(tokens));
    put64(image, 88, recordsAt);
    put64(image, 96, records.size());
    put64(image, 104, image.size());
    put64(image, 120,
          checkOf(reinterpret_cast<const unsigned char*>(image.data()), 120, kHeaderKey));
    return image;
}

bool TTokenIndex::Attach(const char* data, std::size_t size, const TTableIdentity& identity) {
    FData = nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    if (size < kHeaderSize || std::memcmp(p, kMagic, sizeof kMagic) != 0 ||
        get32(p + 8) != kVersion || get64(p + 120) != checkOf(p, 120, kHeaderKey))
        return false;
    TTableIdentity made;
    made.Size = get64(p + 16);
    made.ModifiedSeconds = static_cast<std::int64_t>(get64(p + 24));
    made.ModifiedNanoseconds = static_cast<std::int64_t>(get64(p + 32));
    made.ChangedSeconds = static_cast<std::int64_t>(get64(p + 40));
    made.ChangedNanoseconds = static_cast<std::int64_t>(get64(p + 48));
    made.Inode = get64(p + 56);
    made.Device = get64(p + 64);
    if (!(made == identity))
        return false;
    const std::uint32_t bits = get32(p + 80);
    const std::uint64_t recordsAt = get64(p + 88), recordsSize = get64(p + 96);
    const std::uint32_t tokens = get32(p + 84);
    if (bits > 40 || get64(p + 104) != size || tokens > std::numeric_limits<std::int32_t>::max() ||
        recordsAt != kHeaderSize + (std::uint64_t{kBucketSize} << bits) || recordsAt > size ||
        recordsSize != size - recordsAt)
        return false;
    FData = p;
    FSize = size;
    FSeed = get64(p + 72);
    FBucketMask = (std::uint64_t{1} << bits) - 1;
    FRecordsAt = static_cast<std::size_t>(recordsAt);
    FRecordsSize = static_cast<std::size_t>(recordsSize);
    FTokenCount = static_cast<std::int32_t>(tokens);
    FWhole = (get32(p + 12) & 1) != 0;
    return true;
}

std::uint64_t TTokenIndex::HashOf(std::string_view token) const {
    return TTokenTable::HashOf(token, FSeed);
}

void TTokenIndex::Prefetch(const std::vector<std::uint64_t>& hashes) const {
    if (!FData)
        return;
    for (std::uint64_t hash : hashes)
        __builtin_prefetch(FData + kHeaderSize + (hash & FBucketMask) * kBucketSize);
    // The bucket's first entry with the tag usually names the record. Only a
    // hint: nothing read here is trusted, so it is bounded but not checked.
    for (std::uint64_t hash : hashes) {
        const unsigned char* b = FData + kHeaderSize + (hash & FBucketMask) * kBucketSize;
        const std::uint32_t tag = tagOf(hash);
        for (std::size_t i = 0; i < kEntries; ++i) {
            if (get32(b + 8 * i) != tag)
                continue;
            const std::uint32_t offset = get32(b + 8 * i + 4);
            if (offset < FRecordsSize)
                __builtin_prefetch(FData + FRecordsAt + offset);
            break;
        }
    }
}

bool TTokenIndex::Find(std::string_view token, std::uint64_t hash, std::int32_t& spamCount,
                       std::int32_t& goodCount) const {
    if (!FData)
        return false;
    const std::uint32_t tag = tagOf(hash);
    std::uint64_t bucket = hash & FBucketMask;
    for (std::uint64_t visited = 0; visited <= FBucketMask; ++visited) {
        const unsigned char* b = FData + kHeaderSize + bucket * kBucketSize;
        if (get64(b + kEntries * 8) != bucketCheck(FSeed, bucket, b))
            throw TIndexDamaged("bucket " + std::to_string(bucket) + " fails its check");
        for (std::size_t i = 0; i < kEntries; ++i) {
            const std::uint32_t entryTag = get32(b + 8 * i);
            if (entryTag == 0)
                return false; // an empty entry ends the search: no spill went past it
            if (entryTag != tag)
                continue;
            const std::uint32_t offset = get32(b + 8 * i + 4);
            if (offset > FRecordsSize || FRecordsSize - offset < kRecordHead)
                throw TIndexDamaged("a record lies outside the index");
            const unsigned char* record = FData + FRecordsAt + offset;
            const std::size_t length = record[12];
            if (FRecordsSize - offset - kRecordHead < length ||
                get32(record + 8) != recordCheck(FSeed, offset, record, length))
                throw TIndexDamaged("the record at " + std::to_string(offset) + " fails its check");
            if (SameBytes(
                    std::string_view(reinterpret_cast<const char*>(record + kRecordHead), length),
                    token)) {
                spamCount = static_cast<std::int32_t>(get32(record));
                goodCount = static_cast<std::int32_t>(get32(record + 4));
                return true;
            }
        }
        bucket = (bucket + 1) & FBucketMask;
    }
    return false;
}
