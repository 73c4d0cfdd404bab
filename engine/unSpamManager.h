#pragma once
// TSpamManager: the one entry point of the classification engine.
//
// It owns the three knowledge stores (message signatures, sender lists,
// Bayesian filter), runs them in their fixed order for every classification,
// teaches them, splits raw messages into what they work on, counts scanned
// and spam messages and saves the knowledge with the deferred save.
//
// Serialisation: one re-entrant lock (Lock()) is held for the whole of every
// operation, the read-only ones and SaveKnowledge included, so that no two
// operations ever use the stores at the same time, whatever thread calls.
// While a message is prepared the parser lets the calling thread handle its
// pending events (platform::ProcessPendingEvents), so another operation can
// arrive on the same thread in the middle of one: the lock lets it in, and
// because every operation keeps its prepared message in locals and touches no
// store before its message is prepared, the two never interleave at store
// level. The only field a nested call overwrites is the last message.
// Whoever edits the sender lists directly holds Lock() while doing so.
//
// Save failures are shown as message boxes after the lock is left, so a box
// never holds up other threads' engine calls.
//
// Saving the knowledge as one set. Every store keeps its own deferred save
// (lock count, change mark, pending mark: written 3 to 6 seconds after its
// last change, never while a batch is open), and each decides, as before,
// whether this call of SaveKnowledge writes. But the files are written as
// one set (KnowledgeFile.h): when any store's deferred save says "write",
// the files of all three stores are written together, each from memory as
// it is at that moment. What that means:
//  - on disk the six files always come from one moment, so a crash or a full
//    disk never leaves signatures without the tokens and sender learned with
//    them (learning skips a known signature, so such a gap would stay);
//  - a store is sometimes written before its own deferred save would write it
//    (when another store's save is due). Its marks are untouched by that: its
//    own due write follows as the rules say, writing the same content again;
//  - a batch (BeginUpdate) covers all three stores, so while one is open no
//    store is due and nothing is written. Only a batch opened on one store
//    alone (no caller does that) would see that store written with the
//    others in the middle of its batch;
//  - a failed write of the set is a failed write for every store that was due:
//    each shows its own text ("Cannot save changes in sig knowledge", "Cannot
//    save database") and applies its own rule (the signatures and the lists
//    try again at the next call; the table counts as done, but its content
//    goes with the next set that the others write). The file and the
//    operating system's reason go to the log (platform::LogLine);
//  - the counters are written as before, by every call, set or no set.
//
// Files that cannot be read. When a knowledge file exists but cannot be read
// at Init (no permission, an I/O error, a folder in its place), or a save that
// a crash interrupted cannot be finished, the manager says which file and why
// once (a message box) and saves no knowledge at all for the rest of the run:
// writing the other files without it would make the very mixture the set
// exists to prevent, and writing it would replace knowledge it never read.
// SaveBlockedReason() tells callers (the front end refuses to teach then).
//
// A damaged token table (see TSpamBayes) is kept beside the new one before the
// first set that replaces it, and the user is told once (a message box).
//
// Mail no person chose. The inbox watch and the folder scan classify mail that
// arrives by itself; a message whose uuencoded block is broken would make the
// parser raise "Oops..." at every arrival (an error box each time, and the
// message never filtered). IsSpamUnattended judges such a message on what the
// parser read before the broken block and logs one line instead. The analysis
// page and teaching (AnalyzeMessage, LearnSpam, LearnNotSpam) and IsSpam keep
// raising the error.
#include "KnowledgeFile.h"
#include "SortedTextList.h"
#include "unArrays.h"
#include "unBlackList.h"
#include "unSpamBayes.h"
#include "unSpamSig.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The lock file in the knowledge folder that a process holds (exclusively)
// while it changes the knowledge files.
inline constexpr const char* kKnowledgeLockFileName = "tarnix.lock";

// Where the settings live that SaveKnowledge writes the counters to.
inline constexpr const char* kSettingsKey = "HKEY_CURRENT_USER\\Software\\Vantor\\Filtrum";

// The program-wide counters the manager keeps up (the tray window's).
class ISpamCounters {
public:
    virtual ~ISpamCounters() = default;
    virtual std::int32_t ScanCount() const = 0;
    virtual void IncrementScanCount() = 0;
    virtual std::int32_t SpamCount() const = 0;
    virtual void IncrementSpamCount() = 0;
    // The scan count last written to the settings.
    virtual std::int32_t SavedScanCount() const = 0;
    virtual void SetSavedScanCount(std::int32_t count) = 0;
};

// Counters held in memory (the front end, tests). Counts wrap at 32 bits.
class TMemoryCounters final : public ISpamCounters {
public:
    std::int32_t ScanCount() const override { return FScanCount; }
    void IncrementScanCount() override { FScanCount = wrappingIncrement(FScanCount); }
    std::int32_t SpamCount() const override { return FSpamCount; }
    void IncrementSpamCount() override { FSpamCount = wrappingIncrement(FSpamCount); }
    std::int32_t SavedScanCount() const override { return FSavedScanCount; }
    void SetSavedScanCount(std::int32_t count) override { FSavedScanCount = count; }

private:
    static std::int32_t wrappingIncrement(std::int32_t n) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + 1u);
    }
    std::int32_t FScanCount = 0;
    std::int32_t FSpamCount = 0;
    std::int32_t FSavedScanCount = 0;
};

// A raw message split at its header/body separator. Without a separator
// HeaderBlock and BodyStart are none and the rest is empty.
struct TPreparedMessage {
    std::optional<std::string> HeaderBlock;
    std::optional<std::size_t> BodyStart;
    TAssArray HeaderMap;
    std::vector<std::string> BodyLines;
};

// How a message is prepared when its uuencoded block is broken ("Oops...").
enum class TBrokenUuencode {
    Raise,            // the error reaches the caller
    JudgeWhatWasRead, // the body is what the parser read before the block
};

// What the manager does besides judging a message. The program's own
// classifications count the message and keep it as the last message (the
// settings window shows it); one asked for from outside (the front end, in
// the program or on its own) leaves neither trace.
enum class TRecording { CountAndRemember, Quietly };

// Splits the raw text (up to its first zero byte) into header block, header
// map and the body lines the Bayesian filter reads; what
// TSpamManager::PrepareMessage does, without a manager. `broken` (may be
// null) tells whether a broken uuencoded block was met.
TPreparedMessage PrepareRawMessage(std::string_view rawText,
                                   TBrokenUuencode brokenUuencode = TBrokenUuencode::Raise,
                                   bool* broken = nullptr);

// What teaching a message needs before it meets the knowledge: its signature
// and its decoded text. Working it out touches no store, so other threads can
// prepare the next messages while one thread teaches (TSpamManager::Learn).
struct TLearningInput {
    std::optional<std::string> Signature; // none without a header/body separator
    TPreparedMessage Message;
    TLearningTokens Tokens;     // of Message
    std::exception_ptr Failure; // what decoding raised, told when the message is taught
};
TLearningInput PrepareLearningInput(std::string_view rawText);
// Teaching prepares messages at most a window ahead; a message larger than
// this is left to its turn, so that a window holds some tens of megabytes
// whatever the folder holds.
inline constexpr std::size_t kLargestLearningAhead = 256 * 1024;

// What the stages of a classification look up in the knowledge: the spam
// manager answers from the stores it holds, TKnowledgeReader from the files.
class TKnowledgeLookup {
public:
    virtual ~TKnowledgeLookup() = default;
    virtual bool HasSpamSignature(const std::string& signature) const = 0;
    virtual bool HasGoodSignature(const std::string& signature) const = 0;
    virtual bool IsBlackListed(const TAssArray& headerMap) const = 0;
    virtual bool IsWhiteListed(const TAssArray& headerMap) const = 0;
    // The Bayesian stage, as TSpamBayes::Classify.
    virtual bool Classify(const TAssArray& headerMap, const std::vector<std::string>& bodyLines,
                          std::string& goodWords, std::string& spamWords,
                          std::string& report) const = 0;
};

// The verdict and reason of IsSpam for a message prepared from `rawText`:
// the first decisive stage wins.
bool JudgeMessage(const TKnowledgeLookup& knowledge, std::string_view rawText,
                  const TPreparedMessage& message, std::string& reason);
// The verdict and the report of AnalyzeMessage: every stage explained.
bool ExplainMessage(const TKnowledgeLookup& knowledge, std::string_view rawText,
                    const TPreparedMessage& message, std::string& report);
// The whole of IsSpam (IsSpamUnattended with JudgeWhatWasRead) and of
// AnalyzeMessage on a knowledge, without the counting: the message prepared,
// judged (or explained) and released, and a broken uuencoded block that was
// judged on what was read before it logged (or, with `note`, told there).
bool JudgeRawMessage(const TKnowledgeLookup& knowledge, std::string_view rawText,
                     TBrokenUuencode brokenUuencode, std::string& reason,
                     std::string* note = nullptr);
bool ExplainRawMessage(const TKnowledgeLookup& knowledge, std::string_view rawText,
                       std::string& report);

class TSpamManager {
public:
    // The counters and the two sender lists belong to the caller and must
    // outlive the manager.
    TSpamManager(ISpamCounters& counters, TSortedTextList& blackList, TSortedTextList& whiteList,
                 TFileWriter writer = DurableFileWriter());
    ~TSpamManager();
    TSpamManager(const TSpamManager&) = delete;
    TSpamManager& operator=(const TSpamManager&) = delete;

    // Creates the stores, which load the knowledge files of the current
    // folder (after finishing a save a crash interrupted). A file that cannot
    // be read is told in a message box, and then no knowledge is saved in
    // this run. A second call does nothing.
    void Init();
    bool Initialized() const;
    // Why no knowledge is saved in this run (a file that could not be read),
    // or none when saving works.
    std::optional<std::string> SaveBlockedReason() const;

    void BeginUpdate();
    void EndUpdate();
    int SpamSignatureCount() const;
    int GoodSignatureCount() const;

    // Splits the raw text (up to its first zero byte) into header block,
    // header map and the body lines the Bayesian filter reads. Errors of the
    // message parser reach the caller.
    TPreparedMessage PrepareMessage(std::string_view rawText) const;
    // How PrepareMessage treats a broken uuencoded block ("Oops...").
    using TBrokenUuencode = ::TBrokenUuencode;
    // `broken` (may be null) tells whether a broken block was met.
    TPreparedMessage PrepareMessage(std::string_view rawText, TBrokenUuencode brokenUuencode,
                                    bool* broken = nullptr) const;
    void ReleaseMessage(TPreparedMessage& message) const;
    // The text from the separator on: what the message signature is made of.
    static std::string_view SignatureText(std::string_view rawText,
                                          const TPreparedMessage& message);

    // The verdict (true = spam) and its reason; counts the message (unless
    // asked to classify quietly).
    bool IsSpam(std::string_view rawText, std::string& reason,
                TRecording recording = TRecording::CountAndRemember);
    // IsSpam for mail that no person chose (the inbox watch, the folder
    // scan, a delivery agent): a message whose uuencoded block is broken is
    // judged on what the parser read before the block, with one log line,
    // instead of raising "Oops...". Everything else is IsSpam.
    bool IsSpamUnattended(std::string_view rawText, std::string& reason,
                          TRecording recording = TRecording::CountAndRemember);
    // The same for a caller that shows the log line itself (a request from
    // the front end): it is handed back in `note` (empty when there is none).
    bool IsSpamUnattended(std::string_view rawText, std::string& reason, TRecording recording,
                          std::string& note);
    // The verdict and the numbered explanation of every stage; counts the
    // message (unless asked to analyse quietly).
    bool AnalyzeMessage(std::string_view rawText, std::string& report,
                        TRecording recording = TRecording::CountAndRemember);
    void LearnSpam(std::string_view rawText);
    void LearnNotSpam(std::string_view rawText);
    // LearnSpam or LearnNotSpam of a message prepared beforehand, with the
    // same outcome, errors included.
    // The input is only read: what it holds is freed by its owner.
    void Learn(const TLearningInput& input, bool spam);
    // The heartbeat's save: the deferred save of every store, then the
    // counters to the settings when the scan count changed.
    void SaveKnowledge();
    std::string LastMessage() const;

    // The Bayesian filter's pruning, for the teaching window.
    void Prune(const TSpamBayes::TPruneProgress& progress = {});
    // Writes now whatever knowledge changed (not the counters), as one set:
    // the front end's save before it exits. False when it could not be
    // written (the failure was shown) or no knowledge is saved in this run.
    bool FlushKnowledge();
    // The same for a thread that must not wait for a message box (the
    // program's request server): what would have been shown (the failure
    // texts, a damaged file kept aside) is handed back in `texts` instead.
    bool FlushKnowledge(std::vector<std::string>& texts);

    int TokenCount() const;
    int BlackCount() const;
    int WhiteCount() const;

    // The lock every operation holds; direct edits of the sender lists take it too.
    std::recursive_mutex& Lock() const { return FLock; }
    // For MarkChanged after a direct edit (hold Lock()). Only after Init.
    TBlackList& SenderLists();
    // Only after Init; hold Lock() while using them.
    TSpamSigniture& Signatures();
    TSpamBayes& Bayes();

private:
    void RequireInitialized() const;
    void Learn(std::string_view rawText, bool spam);
    // Teaches a decoded message whose signature is not known as this class
    // only. Under the lock.
    void LearnDecoded(std::string signature, const TPreparedMessage& message, bool spam,
                      const TLearningTokens* tokens = nullptr);
    bool Classify(std::string_view rawText, std::string& reason, TBrokenUuencode brokenUuencode,
                  TRecording recording, std::string* note = nullptr);
    class TStoreLookup;
    // What a save has to tell the user, shown after the lock is left.
    struct TSaveTexts {
        std::vector<std::string> Notices;  // a damaged file kept aside
        std::vector<std::string> Failures; // the stores' failure texts
        void Show() const;
        void Append(TSaveTexts&& more);
    };
    // One round of the deferred saves with the set written when due. Hold
    // the lock.
    TSaveTexts SaveKnowledgeSetLocked();
    TSaveTexts FlushKnowledgeLocked();

    bool FInitialized = false;
    std::unique_ptr<TSpamSigniture> FSignatures;
    std::unique_ptr<TSpamBayes> FBayes;
    std::unique_ptr<TBlackList> FSenderLists;
    std::string FLastMessage;

    ISpamCounters& FCounters;
    TSortedTextList& FBlackList;
    TSortedTextList& FWhiteList;
    TFileWriter FWriter;
    std::optional<std::string> FSaveBlocked;
    mutable std::recursive_mutex FLock;
};
