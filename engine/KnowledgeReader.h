#pragma once
// TKnowledgeReader: the knowledge files of the current folder, read for
// judging messages without loading them into the stores.
//
// The spam manager's Init reads every file whole and builds the stores: the
// signature sets, the sorted sender lists, the token table with a
// probability for every token. A process that judges one message and ends
// (a delivery agent's `tarnix classify`) needs a few lookups of each. This
// reader answers the same lookups from the files as they lie:
//   - the signature lists are read and searched where they are, when each
//     is in the order the stores write it (strictly ascending, ignoring
//     case), so that the number of its lines is the number of signatures
//     the token probabilities are computed from;
//   - the sender lists are searched line by line (sorted once a command
//     judges more than a couple of messages), as the sorted lists find an
//     entry whatever its place;
//   - tokens are looked up in the token index (TokenIndex.h), which is made
//     again from the table when it is missing, stale or damaged; their
//     probabilities come from their counts by the loader's own function.
// The stages and the score are the engine's own (JudgeMessage,
// ExplainMessage, ScoreMessageOrThrow), so a verdict, a reason and a report
// are byte for byte those of a spam manager on the same files.
//
// Everything else is left to the spam manager, which says what it says about
// it: Open answers null when a file exists but cannot be read, a signature
// list is not in order, the token table is damaged, or a save was
// interrupted. The files are opened under the knowledge folder's lock (shared
// with other readers), so no set being put in place is seen half.
#include "TokenIndex.h"
#include "unSpamManager.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The token table could not be read to make its index again: the verdict is
// then the spam manager's to give.
class TKnowledgeUnreadable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TKnowledgeReader final : public TKnowledgeLookup {
public:
    // The knowledge of the current folder, or null (see above).
    static std::unique_ptr<TKnowledgeReader> Open();
    ~TKnowledgeReader() override;
    TKnowledgeReader(const TKnowledgeReader&) = delete;
    TKnowledgeReader& operator=(const TKnowledgeReader&) = delete;

    bool HasSpamSignature(const std::string& signature) const override;
    bool HasGoodSignature(const std::string& signature) const override;
    bool IsBlackListed(const TAssArray& headerMap) const override;
    bool IsWhiteListed(const TAssArray& headerMap) const override;
    // The Bayesian stage. A damaged index is made again from the table and
    // the lookups repeated; when the table cannot be read for that, throws
    // TKnowledgeUnreadable.
    bool Classify(const TAssArray& headerMap, const std::vector<std::string>& bodyLines,
                  std::string& goodWords, std::string& spamWords,
                  std::string& report) const override;

    int SpamSignatureCount() const { return static_cast<int>(FSpamSignatures.size()); }
    int GoodSignatureCount() const { return static_cast<int>(FGoodSignatures.size()); }
    // Whether the index was made by this reader (it was missing, stale or damaged).
    bool IndexMade() const { return FIndexMade; }

private:
    TKnowledgeReader() = default;
    // Makes the index from the open table, writes it beside the table (a
    // failure to write is logged: this reader uses it all the same) and
    // attaches it. False when the table cannot be read.
    bool MakeIndex() const;
    void Unmap() const;

    class TListLookup;
    std::string FSpamData, FGoodData;
    std::vector<std::string_view> FSpamSignatures, FGoodSignatures; // views into the data
    std::unique_ptr<TListLookup> FBlackList, FWhiteList;
    int FTableFd = -1; // -1: no table
    TTableIdentity FTableIdentity;
    mutable TTokenIndex FIndex;
    mutable const void* FMapped = nullptr;
    mutable std::size_t FMappedSize = 0;
    mutable std::string FMadeImage;
    mutable bool FIndexMade = false;
};
