#pragma once
// TTokenTable: the Bayesian filter's token table (FTokens), ascending by the
// byte-wise order of the token texts.
//
// Why not a flat sorted array: a teaching run inserts hundreds of thousands
// of new tokens, and each insertion into a flat array shifts half of it. The
// table therefore keeps three things:
//   - the records (counts and probability) in the order they were created,
//     their texts packed in one buffer, so that a million tokens stay small;
//   - a hash index from text to record, which answers every lookup of
//     learning and scoring with one probe;
//   - the table order as a sequence of record ids cut into chunks of a few
//     hundred, so that an ordered insertion shifts one chunk, not the table.
// A token learned for the first time is only appended to a pending list; the
// pending tokens take their ordered places (sorted and merged in one pass, or
// inserted one by one when they are few) the next time anything asks for the
// order: FindToken, Item, Prune, writing the file. Learning thus costs one
// search and one deferred ordered insertion per new token. Loading appends in
// file order without comparing texts (the file is trusted to be in order).
//
// The hash index holds the first record of each text. A damaged file may hold
// a text twice or out of order; the table keeps such records as they come
// (they are written back as they were) and lookups see the first of them.
//
// Not thread-safe, and the const queries may sort the pending tokens: every
// call is serialised by the spam manager.
#include "platform/core/growarray.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// The per-process seed of the engine's text hashes.
std::uint64_t HashSeed();

// The eight bytes at p as one word (in the machine's byte order).
inline std::uint64_t LoadWord(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Whether two texts hold the same bytes. Inline and word by word: the texts
// compared by the engine are tokens of a few bytes, for which a call to
// memcmp costs more than the comparison.
inline bool SameBytes(std::string_view a, std::string_view b) {
    std::size_t n = a.size();
    if (n != b.size())
        return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8) {
        for (; n > 8; p += 8, q += 8, n -= 8)
            if (LoadWord(p) != LoadWord(q))
                return false;
        // The last eight bytes, which may overlap the ones compared already.
        return LoadWord(p + n - 8) == LoadWord(q + n - 8);
    }
    if (n >= 4) {
        std::uint32_t x1, x2, y1, y2;
        std::memcpy(&x1, p, 4);
        std::memcpy(&x2, p + n - 4, 4);
        std::memcpy(&y1, q, 4);
        std::memcpy(&y2, q + n - 4, 4);
        return x1 == y1 && x2 == y2;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != q[i])
            return false;
    return true;
}

class TTokenTable {
public:
    struct TRecord {
        std::uint32_t Offset; // of the text in the text buffer
        std::uint32_t Length;
        std::int32_t SpamCount;
        std::int32_t GoodCount;
        double Probability;
    };
    struct TPosition {
        int Index;  // where the text is, or would be inserted
        bool Found; // whether the entry at Index holds the text
    };

    int Count() const { return static_cast<int>(FRecords.size()); }
    // The bytes of all texts together.
    std::size_t TextBytes() const { return FText.size(); }
    void Clear();
    // Room for `tokens` records with `textBytes` bytes of text in all.
    void Reserve(std::size_t tokens, std::size_t textBytes);

    // The hash of a text, for the lookups below that take it.
    static std::uint64_t HashOf(std::string_view text);
    // The same hash under a seed of the caller's (the token index keeps its own).
    static std::uint64_t HashOf(std::string_view text, std::uint64_t seed);
    // Brings the index slots and records of a batch of coming lookups into
    // the cache: a table of a few hundred thousand tokens does not fit, and
    // one message asks for hundreds of them at unrelated places.
    void Prefetch(const std::vector<std::uint64_t>& hashes) const;

    // The record holding the text, or nullptr.
    const TRecord* Find(std::string_view text) const { return Find(text, HashOf(text)); }
    const TRecord* Find(std::string_view text, std::uint64_t hash) const;
    TRecord* Find(std::string_view text) { return Find(text, HashOf(text)); }
    TRecord* Find(std::string_view text, std::uint64_t hash);
    // The record holding the text, created with both counts and the
    // probability 0 when it is new.
    TRecord& FindOrAdd(std::string_view text) { return FindOrAdd(text, HashOf(text)); }
    TRecord& FindOrAdd(std::string_view text, std::uint64_t hash);
    // Adds a record at the end of the table order (loading).
    void Append(std::string_view text, std::int32_t spamCount, std::int32_t goodCount,
                double probability);
    // The same without indexing the record yet; IndexAppended() indexes all
    // such records, in their order, and must come before any lookup. A load
    // indexes a few at a time, their slots fetched ahead: one by one, each
    // record waited for its slot to come from memory.
    void AppendUnindexed(std::string_view text, std::int32_t spamCount, std::int32_t goodCount,
                         double probability);
    void IndexAppended();

    // Binary search in the table order.
    TPosition FindToken(std::string_view text) const;
    // The record at a position of the table order.
    const TRecord& Item(int index) const;
    std::string_view TextOf(const TRecord& record) const {
        return std::string_view(FText.data(), FText.size()).substr(record.Offset, record.Length);
    }

    // Calls visit(record) for every record in table order.
    template <typename Visit>
    void ForEachInOrder(Visit&& visit) const {
        Materialize();
        for (const auto& chunk : FChunks)
            for (std::uint32_t id : chunk)
                visit(FRecords[id]);
    }
    // The record ids in table order.
    std::vector<std::uint32_t> OrderedIds() const;
    const TRecord& Record(std::uint32_t id) const { return FRecords[id]; }
    // Keeps the records whose entry in `keep` (by id) is true, in their order.
    void Retain(const std::vector<bool>& keep);

private:
    void InsertIntoIndex(std::uint32_t id, std::uint64_t hash);
    // Indexes the record unless an earlier record has its text; true when indexed.
    bool IndexUnlessKnown(std::uint32_t id, std::uint64_t hash);
    void GrowIndex();
    std::uint32_t NewRecord(std::string_view text, std::int32_t spamCount, std::int32_t goodCount,
                            double probability);
    bool Less(std::uint32_t a, std::uint32_t b) const {
        return TextOf(FRecords[a]) < TextOf(FRecords[b]);
    }
    void SortByText(std::vector<std::uint32_t>& ids) const;
    void Materialize() const;
    void InsertInOrder(std::uint32_t id) const;
    void Rechunk(const std::vector<std::uint32_t>& order) const;
    void UpdateChunkStarts() const;

    // Arrays that grow without copying: a teaching run doubles them a dozen times.
    platform::GrowArray<TRecord> FRecords;
    platform::GrowArray<char> FText;
    // Open addressing with linear probing over 2^FSlotBits slots; a slot
    // holds (upper 32 bits of the hash) << 32 | (id + 1), 0 when free, and
    // a text's first slot is given by the top bits of that upper half.
    std::size_t HomeOf(std::uint64_t hash) const {
        return static_cast<std::size_t>((hash >> 32) >> (32 - FSlotBits));
    }
    std::vector<std::uint64_t> FSlots;
    unsigned FSlotBits = 0;
    std::size_t FIndexed = 0;
    // The first record AppendUnindexed left out of the index, if any.
    std::size_t FUnindexedFrom = kAllIndexed;
    static constexpr std::size_t kAllIndexed = ~std::size_t{0};

    // The table order. Mutable because the const queries place pending tokens.
    mutable std::vector<std::vector<std::uint32_t>> FChunks;
    mutable std::vector<std::uint32_t> FPending;
    mutable std::vector<std::size_t> FChunkStarts;
    mutable bool FChunkStartsValid = false;
};
