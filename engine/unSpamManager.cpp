/*
 * Turns raw mail text into a prepared message (cut at the first zero byte, split at the
 * header/body separator, a header map, and body lines from the message parser) and judges it
 * through four stages in a fixed order: spam signature, good signature, black list, white list,
 * and finally the Bayesian score. The free functions reach the knowledge only through a
 * TKnowledgeLookup, so they can be used with any set of stores. TSpamManager owns the three
 * stores, guards each public call with one recursive mutex, and requires Init before use. Learning
 * checks the signature first and only then decodes the message. Saving gathers the files of all
 * three stores into one knowledge set that is committed together, then tells each store how its
 * save went.
 */
#include "unSpamManager.h"

#include "message/QebAttFile.h"
#include "message/QebMsg.h"
#include "message/TextLines.h"
#include "platform/core/bytescan.h"
#include "platform/core/logline.h"
#include "platform/core/registry.h"

#include <algorithm>
#include <stdexcept>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr const char* kEngineLogCategory = "engine";

// The raw text ends at its first zero byte.
std::string_view rawTextOf(std::string_view text) {
    // A text without a zero byte is used whole; "ab\0cd" gives "ab", so nothing after the first
    // zero byte is parsed, signed or remembered.
    auto nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Where the header/body separator begins: the first pattern that occurs at
// all wins, in this order, even if another pattern occurs earlier.
std::size_t findSeparator(std::string_view text) {
    // Three of the four patterns need a carriage return; most mail has none.
    if (text.find('\r') == std::string_view::npos)
        return text.find("\n\n");
    // The order decides, not the position: in "a\n\nb\r\n\r\nc" the "\r\n\r\n" at offset 4 wins
    // over the "\n\n" at offset 1, so the separator is taken at 4.
    for (std::string_view pattern : {"\r\n\r\n", "\n\r\n\r", "\n\n", "\r\r"})
        if (auto at = text.find(pattern); at != std::string_view::npos)
            return at;
    // No pattern at all means the message has no header block; the callers then judge it not spam
    // and learn nothing from it.
    return std::string_view::npos;
}

// Folded lines join their header with ",", a repeated name collects all its
// values in one entry, and a line without ": " belongs to the empty name.
void buildHeaderMap(std::string_view headerBlock, TAssArray& headerMap) {
    // The name outlives each line so that a folded line (one starting with a blank or a tab) is
    // filed under the header line above it.
    std::string_view name; // a piece of the header block, which outlives the loop
    ForEachLine(headerBlock, [&](std::string_view line) {
        std::string_view value = line;
        // "Subject: hi" followed by "\tthere" appends "hi" and then the whole "\tthere" under
        // "Subject". An empty line also keeps the current name and appends an empty value.
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
            auto colon = line.find(": ");
            // "From:x" has no ": ", so it and any folded lines after it go under the empty name,
            // not under "From".
            if (colon == std::string_view::npos) {
                name = {};
            } else {
                name = line.substr(0, colon);
                // Skips the two bytes of ": ", so the value starts right after the blank.
                value.remove_prefix(colon + 2);
            }
        }
        headerMap.AppendValue(name, value, true);
    });
}

bool containsHtml(std::string_view contentType) {
    // Only ASCII letters are lowered, so "text/HTML" matches. Any type containing "html" anywhere
    // counts, "application/xhtml+xml" included.
    std::string lower(contentType);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    return lower.find("html") != std::string::npos;
}

// Every body line passes here, so the scan goes sixteen bytes at a time.
bool holdsLineBreak(std::string_view text) {
    const char* end = text.data() + text.size();
    // FindFirstOf answers the end pointer when none of the three bytes occurs. A zero byte counts
    // as well because it would make joining and splitting give other lines than direct assembly.
    return platform::FindFirstOf<'\r', '\n', '\0'>(text.data(), end) != end;
}

// The lines of a text being appended to, kept as lines: what splitting the
// whole text at the end would give, as long as no appended piece holds a
// line break or a zero byte.
class TLineBuilder {
public:
    // The parser's lines arrive already ended, so the builder starts with no open line.
    explicit TLineBuilder(std::vector<std::string> lines) : FLines(std::move(lines)) {}
    void Append(std::string_view piece) {
        // An empty piece would add nothing to the joined text, so it must not open a line either.
        if (piece.empty())
            return;
        if (FOpen) {
            FLines.back() += piece;
        } else {
            FLines.emplace_back(piece);
            FOpen = true;
        }
    }
    // Appends "\r\n".
    void EndLine() {
        // Ending a line that is not open stands for a "\r\n" right after another one, which
        // splitting turns into an empty line: "x" then EndLine twice gives "x" and "".
        if (!FOpen)
            FLines.emplace_back();
        FOpen = false;
    }
    std::vector<std::string> Take() { return std::move(FLines); }

private:
    std::vector<std::string> FLines;
    bool FOpen = false; // the text does not end with a line break
};

// The body text the Bayesian filter reads: the text lines, each followed by
// "\r\n" (or "_EMPTY_BODY " when there are none), then for every
// attachment a blank and its name, and for an HTML attachment a blank and its
// text lines, each followed by "\r\n"; all of it split into lines again.
// The lines are assembled directly where that gives the same result (no piece
// holds a line break or a zero byte), else the text is joined and split.
//
// With `keepWhatWasRead`, a broken uuencoded block does not raise: the body
// is what the parser kept before it (it leaves what it parsed until the error
// in place), and `broken` tells so.
std::vector<std::string> bodyLinesOf(std::string_view rawText, bool keepWhatWasRead, bool& broken) {
    // The parser's Text and AttachedFiles are read after parsing, in both branches below.
    TQebMsg parser;
    try {
        parser.ParseRawText(rawText);
    } catch (const std::runtime_error& error) {
        // Only the parser's error with exactly this text is taken as the broken block, and only
        // when the caller asked to judge what was read; every other error reaches the caller.
        if (!keepWhatWasRead || std::string_view(error.what()) != "Oops...")
            throw;
        broken = true;
    }
    // Direct assembly is used only when no text line and no attachment name holds a line break or
    // a zero byte; HTML content needs no check because it is split into lines before it is
    // appended.
    bool direct = std::none_of(parser.Text.begin(), parser.Text.end(),
                               [](const std::string& line) { return holdsLineBreak(line); });
    for (int i = 0; direct && i < parser.AttachedFiles.Count(); ++i)
        direct = !holdsLineBreak(parser.AttachedFiles.Items(i).FileName);

    // The HTML text runs from the stream's current position to its end; a position past the end
    // gives an empty text rather than an out-of-range cut.
    auto htmlContent = [](TAttachedFile& file) {
        TMemoryStream& content = file.ContentStream();
        std::string_view data = content.Data;
        data.remove_prefix(std::min(content.Position, data.size()));
        return data;
    };
    if (direct) {
        // Taken before the lines are moved into the builder, which leaves parser.Text unusable.
        bool empty = parser.Text.empty();
        TLineBuilder body(std::move(parser.Text)); // each line already ended
        if (empty)
            body.Append("_EMPTY_BODY ");
        for (int i = 0; i < parser.AttachedFiles.Count(); ++i) {
            TAttachedFile& file = parser.AttachedFiles.Items(i);
            body.Append(" ");
            body.Append(file.FileName);
            // Trace for an attachment "a.htm" holding "<p>\r\nx": the open line grows to " a.htm
            // <p>", is ended, then "x" becomes a line of its own and is ended too.
            if (containsHtml(file.ContentType)) {
                body.Append(" ");
                ForEachLine(htmlContent(file), [&](std::string_view line) {
                    body.Append(line);
                    body.EndLine();
                });
            }
        }
        return body.Take();
    }
    // The fallback builds the same text the direct path would stand for and splits it at the end.
    std::string body = JoinLines(parser.Text);
    if (body.empty())
        body = "_EMPTY_BODY ";
    for (int i = 0; i < parser.AttachedFiles.Count(); ++i) {
        TAttachedFile& file = parser.AttachedFiles.Items(i);
        body += ' ';
        body += file.FileName;
        if (containsHtml(file.ContentType)) {
            body += ' ';
            // Splitting and joining again makes every HTML line end with "\r\n", whatever line
            // breaks the content used.
            body += JoinLines(SplitLines(htmlContent(file)));
        }
    }
    return SplitLines(body);
}

// The stage lines and verdict texts of AnalyzeMessage.
constexpr const char* kSpamSignatureLine =
    "1.) The message has a known spam signiture (It is a spam)\r\nAction: stop checking\r\n";
constexpr const char* kNoSpamSignatureLine =
    "1.) The message does not have a known spam signiture (ok)\r\nAction:  keep checking\r\n";
constexpr const char* kGoodSignatureLine = "2.) The message has a good message signiture (It is "
                                           "not a spam!)\r\nAction:  stop checking\r\n";
constexpr const char* kNoGoodSignatureLine =
    "2.) The message does not have a good message signiture (ok)\r\nAction:  keep checking\r\n";
constexpr const char* kBlackListedLine =
    "3.) The sender is in the black list (It is a spam!)\r\nAction:  stop checking\r\n";
constexpr const char* kNotBlackListedLine =
    "3.) The sender is not in the black list (ok)\r\nAction:  keep checking\r\n";
constexpr const char* kWhiteListedLine =
    "4.) The sender is in the white list (It is not a spam!)\r\nAction: stop checking\r\n";
constexpr const char* kNotWhiteListedLine =
    "4.) The sender is not in the white list (ok)\r\nAction: keep checking\r\n";
constexpr const char* kBayesSpamLine = "6.) The bayesian decision is: It is a spam!";
constexpr const char* kBayesGoodLine = "6.) The bayesian decision is: It is not a spam!";

// ExplainMessage decides spam from the prefix "It is a spam!", so every spam verdict here must
// begin with it and no other may.
constexpr const char* kSpamSignatureVerdict = "It is a spam! (based on known spam signiture)";
constexpr const char* kGoodSignatureVerdict =
    "It is not a spam! (based on known good message signiture)";
constexpr const char* kBlackListVerdict = "It is a spam! (based on black list)";
constexpr const char* kWhiteListVerdict = "It is not a spam! (based on white list)";
constexpr const char* kBayesSpamVerdict = "It is a spam! (based on Bayes)";
constexpr const char* kBayesGoodVerdict = "It is not a spam! (based on Bayes)";

} // namespace

// Without a separator the result has no header block, no body start and no lines, and nothing is
// parsed. The whole text, header included, goes to the parser.
TPreparedMessage PrepareRawMessage(std::string_view rawText, TBrokenUuencode brokenUuencode,
                                   bool* broken) {
    std::string_view text = rawTextOf(rawText);
    TPreparedMessage message;
    std::size_t separator = findSeparator(text);
    if (separator == std::string_view::npos)
        return message;
    // The body start is the offset of the separator itself, so the signature text begins with the
    // separator's bytes.
    message.BodyStart = separator;
    message.HeaderBlock = std::string(text.substr(0, separator));
    buildHeaderMap(*message.HeaderBlock, message.HeaderMap);
    bool brokenBlock = false;
    // In the other mode a parser error propagates and no message is returned.
    message.BodyLines =
        bodyLinesOf(text, brokenUuencode == TBrokenUuencode::JudgeWhatWasRead, brokenBlock);
    if (broken)
        *broken = brokenBlock;
    return message;
}

// The signature teaching files a message under: that of its text from the
// header/body separator on. It needs no decoding, so teaching checks it
// first. None without a separator: such a message teaches nothing.
std::optional<std::string> learningSignature(std::string_view text) {
    const std::size_t separator = findSeparator(text);
    if (separator == std::string_view::npos)
        return std::nullopt;
    // The text from the separator on is the same text SignatureText gives for the prepared
    // message, so teaching and judging file a message under the same signature.
    return TSpamSigniture::Signature(text.substr(separator));
}

// Needs no manager state, so it can run on any thread before Learn. A failure in decoding is
// stored, not raised, so that Learn raises it only when the message would really be taught.
TLearningInput PrepareLearningInput(std::string_view rawText) {
    TLearningInput input;
    std::string_view text = rawTextOf(rawText);
    input.Signature = learningSignature(text);
    if (!input.Signature)
        return input;
    try {
        input.Message = PrepareRawMessage(text);
        // The tokens view into input.Message's body lines, so the two are used together by Learn.
        input.Tokens = CollectLearningTokens(input.Message.HeaderMap, input.Message.BodyLines);
    } catch (...) {
        input.Failure = std::current_exception();
    }
    return input;
}

// The stages run in order and the first that decides ends the judging; a message without a header
// block is not spam with an empty reason. When Bayes decides, the reason receives its score
// report.
bool JudgeMessage(const TKnowledgeLookup& knowledge, std::string_view rawText,
                  const TPreparedMessage& message, std::string& reason) {
    reason.clear();
    if (!message.HeaderBlock)
        return false;
    std::string signature =
        TSpamSigniture::Signature(TSpamManager::SignatureText(rawText, message));
    if (knowledge.HasSpamSignature(signature)) {
        reason = "Spam, based on known message signiture";
        return true;
    }
    if (knowledge.HasGoodSignature(signature)) {
        reason = "Not spam based on known message signiture";
        return false;
    }
    if (knowledge.IsBlackListed(message.HeaderMap)) {
        reason = "Spam, based on black list";
        return true;
    }
    if (knowledge.IsWhiteListed(message.HeaderMap)) {
        reason = "Not spam, based on white list";
        return false;
    }
    std::string goodWords, spamWords;
    // The good and spam word texts are dropped; only the verdict and the report are used.
    return knowledge.Classify(message.HeaderMap, message.BodyLines, goodWords, spamWords, reason);
}

// Unlike JudgeMessage, every stage and the Bayesian score run even after a stage has decided, so
// the report shows all of them. Without a header block the report is empty and the answer is not
// spam.
bool ExplainMessage(const TKnowledgeLookup& knowledge, std::string_view rawText,
                    const TPreparedMessage& message, std::string& report) {
    std::string r, verdict;
    if (message.HeaderBlock) {
        auto stage = [&](bool decided, const char* decidedLine, const char* openLine,
                         const char* verdictText) {
            // Each stage line already ends in "\r\n", so this adds a blank line after every stage.
            r += decided ? decidedLine : openLine;
            r += "\r\n";
            // Only the first deciding stage sets the verdict: a message with a known spam
            // signature whose sender is also white-listed gets the spam-signature verdict.
            if (decided && verdict.empty())
                verdict = verdictText;
        };
        std::string signature =
            TSpamSigniture::Signature(TSpamManager::SignatureText(rawText, message));
        stage(knowledge.HasSpamSignature(signature), kSpamSignatureLine, kNoSpamSignatureLine,
              kSpamSignatureVerdict);
        stage(knowledge.HasGoodSignature(signature), kGoodSignatureLine, kNoGoodSignatureLine,
              kGoodSignatureVerdict);
        stage(knowledge.IsBlackListed(message.HeaderMap), kBlackListedLine, kNotBlackListedLine,
              kBlackListVerdict);
        stage(knowledge.IsWhiteListed(message.HeaderMap), kWhiteListedLine, kNotWhiteListedLine,
              kWhiteListVerdict);

        std::string goodWords, spamWords, scoreReport;
        bool bayesSpam = knowledge.Classify(message.HeaderMap, message.BodyLines, goodWords,
                                            spamWords, scoreReport);
        if (!goodWords.empty())
            r += "5.) The following words indicate that the message is not a spam: \r\n" +
                 goodWords + "\r\n";
        if (!spamWords.empty())
            r += "5.) The following words indicate that the message is a spam \r\n" + spamWords +
                 "\r\n";
        r += bayesSpam ? kBayesSpamLine : kBayesGoodLine;
        r += "\r\n";
        if (verdict.empty())
            verdict = bayesSpam ? kBayesSpamVerdict : kBayesGoodVerdict;
        r += "-------------------------\r\nFinal decision: " + verdict + "\r\n";
    }
    report = std::move(r);
    // An empty verdict (no header block) does not start with the prefix, so it answers not spam.
    return verdict.starts_with("It is a spam!");
}

// `broken` can become true only in the JudgeWhatWasRead mode. The line about a broken block goes
// to `note` when one is given, else to the engine log.
bool JudgeRawMessage(const TKnowledgeLookup& knowledge, std::string_view rawText,
                     TBrokenUuencode brokenUuencode, std::string& reason, std::string* note) {
    std::string_view text = rawTextOf(rawText);
    reason.clear();
    bool broken = false;
    TPreparedMessage message = PrepareRawMessage(text, brokenUuencode, &broken);
    bool spam = JudgeMessage(knowledge, text, message, reason);
    if (broken) {
        // The signature is taken from the prepared message's separator, the same one judging used.
        std::string line =
            "a message with a broken uuencoded block (signature " +
            TSpamSigniture::Signature(TSpamManager::SignatureText(text, message)) +
            ") was judged on the text before the block: " + (spam ? "spam" : "not spam");
        if (note)
            *note = std::move(line);
        else
            platform::LogLine(kEngineLogCategory, line);
    }
    return spam;
}

bool ExplainRawMessage(const TKnowledgeLookup& knowledge, std::string_view rawText,
                       std::string& report) {
    std::string_view text = rawTextOf(rawText);
    TPreparedMessage message = PrepareRawMessage(text);
    return ExplainMessage(knowledge, text, message, report);
}

// The manager's own stores as the stages see them. Used under the lock.
class TSpamManager::TStoreLookup final : public TKnowledgeLookup {
public:
    // Made afresh inside each locked call and holds only a reference, so it must not outlive that
    // call.
    explicit TStoreLookup(const TSpamManager& manager) : FManager(manager) {}
    bool HasSpamSignature(const std::string& signature) const override {
        return FManager.FSignatures->HasSpamSignature(signature);
    }
    bool HasGoodSignature(const std::string& signature) const override {
        return FManager.FSignatures->HasGoodSignature(signature);
    }
    bool IsBlackListed(const TAssArray& headerMap) const override {
        return FManager.FSenderLists->IsBlackListed(headerMap);
    }
    bool IsWhiteListed(const TAssArray& headerMap) const override {
        return FManager.FSenderLists->IsWhiteListed(headerMap);
    }
    bool Classify(const TAssArray& headerMap, const std::vector<std::string>& bodyLines,
                  std::string& goodWords, std::string& spamWords,
                  std::string& report) const override {
        return FManager.FBayes->Classify(headerMap, bodyLines, goodWords, spamWords, report);
    }

private:
    const TSpamManager& FManager;
};

// Only keeps the references and the writer; the stores are made by Init.
TSpamManager::TSpamManager(ISpamCounters& counters, TSortedTextList& blackList,
                           TSortedTextList& whiteList, TFileWriter writer)
    : FCounters(counters), FBlackList(blackList), FWhiteList(whiteList),
      FWriter(std::move(writer)) {}

TSpamManager::~TSpamManager() = default;

// A second call does nothing. The folder lock is held only while the stores load; the warnings are
// shown after the mutex is released.
void TSpamManager::Init() {
    std::vector<std::string> warnings;
    {
        Guard guard(FLock);
        if (FInitialized)
            return;
        // No other process may put a set in place while the stores read theirs.
        TKnowledgeFolderLock folderLock;
        // Without the folder lock loading still goes on, but an interrupted save is not looked at.
        if (!folderLock.locked())
            platform::LogLine("knowledge", folderLock.error());
        std::string unfinished;
        // An interrupted save that cannot be finished blocks every save of this run, since writing
        // now could mix two sets.
        if (folderLock.locked() && !FinishInterruptedSave(unfinished))
            FSaveBlocked = "The last save of the knowledge was interrupted and cannot be "
                           "finished (" +
                           unfinished + "). No knowledge is saved in this run.";
        FSignatures = std::make_unique<TSpamSigniture>(FWriter);
        // The token probabilities are computed from the signature counts, so the
        // signatures come first.
        FBayes = std::make_unique<TSpamBayes>(FSignatures->SpamSignatureCount(),
                                              FSignatures->GoodSignatureCount(), FWriter);
        // The sender lists come last; their order relative to the other stores carries no
        // dependency shown here.
        FSenderLists = std::make_unique<TBlackList>(FBlackList, FWhiteList, FWriter);
        for (const auto* unreadable :
             {&FSignatures->Unreadable(), &FBayes->Unreadable(), &FSenderLists->Unreadable()}) {
            // The stores are saved as one set, so one unreadable file blocks saving all three;
            // only the first reason found is kept.
            if (*unreadable && !FSaveBlocked)
                FSaveBlocked = "Cannot read " + (*unreadable)->FileName + ": " +
                               (*unreadable)->Reason +
                               ". No knowledge is saved in this run, so that the file is not "
                               "written over.";
        }
        if (FSaveBlocked)
            warnings.push_back(*FSaveBlocked);
        FInitialized = true;
    }
    // Shown outside the lock, so a message box does not keep other threads from the manager.
    for (const auto& warning : warnings)
        ShowKnowledgeWarning(warning);
}

std::optional<std::string> TSpamManager::SaveBlockedReason() const {
    Guard guard(FLock);
    return FSaveBlocked;
}

bool TSpamManager::Initialized() const {
    Guard guard(FLock);
    return FInitialized;
}

// Does not lock by itself: it is called by methods that already hold FLock.
void TSpamManager::RequireInitialized() const {
    if (!FInitialized)
        throw std::logic_error("the spam manager is used before Init");
}

// Opens a batch in all three stores, so none of their deferred saves writes until the matching
// EndUpdate.
void TSpamManager::BeginUpdate() {
    Guard guard(FLock);
    RequireInitialized();
    FSignatures->BeginUpdate();
    FBayes->BeginUpdate();
    FSenderLists->BeginUpdate();
}

void TSpamManager::EndUpdate() {
    Guard guard(FLock);
    RequireInitialized();
    FSignatures->EndUpdate();
    FBayes->EndUpdate();
    FSenderLists->EndUpdate();
}

int TSpamManager::SpamSignatureCount() const {
    Guard guard(FLock);
    RequireInitialized();
    return FSignatures->SpamSignatureCount();
}

int TSpamManager::GoodSignatureCount() const {
    Guard guard(FLock);
    RequireInitialized();
    return FSignatures->GoodSignatureCount();
}

int TSpamManager::TokenCount() const {
    Guard guard(FLock);
    RequireInitialized();
    return FBayes->TokenCount();
}

int TSpamManager::BlackCount() const {
    Guard guard(FLock);
    RequireInitialized();
    return FSenderLists->BlackCount();
}

int TSpamManager::WhiteCount() const {
    Guard guard(FLock);
    RequireInitialized();
    return FSenderLists->WhiteCount();
}

// The lock covers only the check; calls made through the returned reference are not under FLock.
TBlackList& TSpamManager::SenderLists() {
    Guard guard(FLock);
    RequireInitialized();
    return *FSenderLists;
}

TSpamSigniture& TSpamManager::Signatures() {
    Guard guard(FLock);
    RequireInitialized();
    return *FSignatures;
}

TSpamBayes& TSpamManager::Bayes() {
    Guard guard(FLock);
    RequireInitialized();
    return *FBayes;
}

TPreparedMessage TSpamManager::PrepareMessage(std::string_view rawText) const {
    return PrepareMessage(rawText, TBrokenUuencode::Raise);
}

// The lock is held while parsing, although PrepareRawMessage reads no manager state.
TPreparedMessage TSpamManager::PrepareMessage(std::string_view rawText,
                                              TBrokenUuencode brokenUuencode, bool* broken) const {
    Guard guard(FLock);
    return PrepareRawMessage(rawText, brokenUuencode, broken);
}

// A message without a header block is already empty, so it is left as it is.
void TSpamManager::ReleaseMessage(TPreparedMessage& message) const {
    if (!message.HeaderBlock)
        return;
    message = TPreparedMessage();
}

std::string_view TSpamManager::SignatureText(std::string_view rawText,
                                             const TPreparedMessage& message) {
    // No body start means no separator; the empty text then gives the signature of an empty text.
    if (!message.BodyStart)
        return {};
    std::string_view text = rawTextOf(rawText);
    // The offset is clamped so a raw text shorter than the prepared one gives an empty tail rather
    // than an out-of-range cut.
    return text.substr(std::min(*message.BodyStart, text.size()));
}

// Parser errors, a broken uuencoded block among them, reach the caller.
bool TSpamManager::IsSpam(std::string_view rawText, std::string& reason, TRecording recording) {
    return Classify(rawText, reason, TBrokenUuencode::Raise, recording);
}

bool TSpamManager::IsSpamUnattended(std::string_view rawText, std::string& reason,
                                    TRecording recording) {
    return Classify(rawText, reason, TBrokenUuencode::JudgeWhatWasRead, recording);
}

bool TSpamManager::IsSpamUnattended(std::string_view rawText, std::string& reason,
                                    TRecording recording, std::string& note) {
    note.clear();
    return Classify(rawText, reason, TBrokenUuencode::JudgeWhatWasRead, recording, &note);
}

bool TSpamManager::Classify(std::string_view rawText, std::string& reason,
                            TBrokenUuencode brokenUuencode, TRecording recording,
                            std::string* note) {
    Guard guard(FLock);
    RequireInitialized();
    std::string_view text = rawTextOf(rawText);
    // Only this mode remembers the text and counts it; the spam counter rises only when the
    // verdict is spam.
    const bool record = recording == TRecording::CountAndRemember;
    if (record) {
        FLastMessage = text;
        FCounters.IncrementScanCount();
    }
    // The reason is cleared before judging, so it never keeps the text of an earlier call.
    bool spam = JudgeRawMessage(TStoreLookup(*this), text, brokenUuencode, reason, note);
    if (spam && record)
        FCounters.IncrementSpamCount();
    return spam;
}

bool TSpamManager::AnalyzeMessage(std::string_view rawText, std::string& report,
                                  TRecording recording) {
    Guard guard(FLock);
    RequireInitialized();
    std::string_view text = rawTextOf(rawText);
    const bool record = recording == TRecording::CountAndRemember;
    if (record) {
        FLastMessage = text;
        FCounters.IncrementScanCount();
    }
    bool spam = ExplainRawMessage(TStoreLookup(*this), text, report);
    if (spam && record)
        FCounters.IncrementSpamCount();
    return spam;
}

// Teaching a message that is already known as this class costs only its signature; no decoding is
// done.
void TSpamManager::Learn(std::string_view rawText, bool spam) {
    Guard guard(FLock);
    RequireInitialized();
    std::string_view text = rawTextOf(rawText);
    // A message taught as this class before is passed over before it is
    // decoded, so teaching a folder again costs little for the messages it
    // already taught.
    std::optional<std::string> signature = learningSignature(text);
    // A text without a separator teaches nothing.
    if (!signature || FSignatures->KnownOnlyAs(*signature, spam))
        return;
    // Decoding raises on a broken uuencoded block before anything is learned, so a failed message
    // changes no store.
    TPreparedMessage message = PrepareMessage(text); // has its header block: the separator is there
    LearnDecoded(std::move(*signature), message, spam);
    ReleaseMessage(message);
}

void TSpamManager::Learn(const TLearningInput& input, bool spam) {
    Guard guard(FLock);
    RequireInitialized();
    if (!input.Signature || FSignatures->KnownOnlyAs(*input.Signature, spam))
        return;
    // Raised only now, where teaching it alone would have raised.
    if (input.Failure)
        std::rethrow_exception(input.Failure);
    LearnDecoded(*input.Signature, input.Message, spam, &input.Tokens);
}

// AddSignatureAs answers whether the signature was known; when it was, the sender lists and the
// token counts are left alone, so one message is counted only once in them.
void TSpamManager::LearnDecoded(std::string signature, const TPreparedMessage& message, bool spam,
                                const TLearningTokens* tokens) {
    bool alreadyKnown = FSignatures->AddSignatureAs(std::move(signature), spam);
    if (!alreadyKnown) {
        if (spam)
            FSenderLists->LearnSpamSender(message.HeaderMap);
        else
            FSenderLists->LearnGoodSender(message.HeaderMap);
        // Collected tokens carry their hashes already; otherwise the tokens are worked out here
        // from the header map and the body lines.
        if (tokens)
            FBayes->LearnTokens(*tokens, spam);
        else if (spam)
            FBayes->LearnSpamTokens(message.HeaderMap, message.BodyLines);
        else
            FBayes->LearnGoodTokens(message.HeaderMap, message.BodyLines);
    }
}

void TSpamManager::LearnSpam(std::string_view rawText) {
    Learn(rawText, true);
}

void TSpamManager::LearnNotSpam(std::string_view rawText) {
    Learn(rawText, false);
}

void TSpamManager::TSaveTexts::Show() const {
    // Notices come before failures, in the order they were gathered.
    for (const auto& notice : Notices)
        ShowKnowledgeWarning(notice);
    for (const auto& failure : Failures)
        ShowSaveFailure(failure);
}

void TSpamManager::TSaveTexts::Append(TSaveTexts&& more) {
    for (auto& notice : more.Notices)
        Notices.push_back(std::move(notice));
    for (auto& failure : more.Failures)
        Failures.push_back(std::move(failure));
}

// Whether each store is due is fixed first. When any is due, all three stores' current files go
// into one set, so the files on disk always form a matching set. SaveDone is called for every
// store, due or not.
TSpamManager::TSaveTexts TSpamManager::SaveKnowledgeSetLocked() {
    const bool signaturesDue = FSignatures->SaveDue();
    const bool bayesDue = FBayes->SaveDue();
    const bool listsDue = FSenderLists->SaveDue();
    TSaveOutcome signatures = TSaveOutcome::Written, bayes = TSaveOutcome::Written,
                 lists = TSaveOutcome::Written;
    TSaveTexts texts;
    if (signaturesDue || bayesDue || listsDue) {
        // Every store's files, from memory as it is now (see the top of the header).
        TKnowledgeSet set(FWriter);
        auto add = [&](const auto& store, TSaveOutcome& outcome) {
            try {
                std::vector<TKnowledgeFile> files;
                store.AddFiles(files);
                for (auto& file : files)
                    set.Add(std::move(file.Name), std::move(file.Data));
            } catch (const std::exception&) {
                outcome = TSaveOutcome::OtherFailure;
            }
        };
        add(*FSignatures, signatures);
        add(*FBayes, bayes);
        add(*FSenderLists, lists);
        // Stays OtherFailure when a store's files could not be made or Commit threw. Trace:
        // Bayes's AddFiles throws, so nothing is written, Bayes keeps OtherFailure and the other
        // two become WriteFailed.
        TSaveOutcome written = TSaveOutcome::OtherFailure;
        if (signatures == TSaveOutcome::Written && bayes == TSaveOutcome::Written &&
            lists == TSaveOutcome::Written) {
            // The damaged token file is kept aside in the same commit that writes over it.
            if (!FBayes->LoadedWhole())
                set.KeepAside(FBayes->FileName());
            std::string error;
            try {
                // Commit answering false is a write failure with its text in `error`; an exception
                // leaves `written` at OtherFailure and logs its message.
                written = set.Commit(error) ? TSaveOutcome::Written : TSaveOutcome::WriteFailed;
            } catch (const std::exception& failure) {
                error = failure.what();
            }
            if (written != TSaveOutcome::Written)
                LogSaveFailure(error);
            // A non-empty kept name means the damaged file was moved aside, so the store stops
            // asking for it and the user is told.
            if (!set.KeptAs().empty()) {
                FBayes->DamagedFileKept();
                texts.Notices.push_back(DamagedFileKeptText(FBayes->FileName(), set.KeptAs()));
            }
        } else {
            LogSaveFailure("the knowledge files could not be made (out of memory?); nothing was "
                           "written");
        }
        // A store whose files could be made fares as the set did.
        for (TSaveOutcome* outcome : {&signatures, &bayes, &lists})
            if (*outcome == TSaveOutcome::Written)
                *outcome =
                    written == TSaveOutcome::OtherFailure ? TSaveOutcome::WriteFailed : written;
    }
    // Each store turns its due flag and outcome into an optional message; only the failures are
    // gathered.
    for (auto failure :
         {FSignatures->SaveDone(signaturesDue, signatures), FBayes->SaveDone(bayesDue, bayes),
          FSenderLists->SaveDone(listsDue, lists)})
        if (failure)
            texts.Failures.push_back(std::move(*failure));
    return texts;
}

// Quietly does nothing before Init. A blocked save still writes the scan counters to the registry,
// and only when the scan count changed since they were last written.
void TSpamManager::SaveKnowledge() {
    TSaveTexts texts;
    {
        Guard guard(FLock);
        if (!FInitialized)
            return;
        if (!FSaveBlocked)
            texts = SaveKnowledgeSetLocked();
        std::int32_t scanCount = FCounters.ScanCount();
        if (scanCount != FCounters.SavedScanCount()) {
            RegWriteString(kSettingsKey, "spamCount", std::to_string(FCounters.SpamCount()));
            RegWriteString(kSettingsKey, "scanCount", std::to_string(scanCount));
            FCounters.SetSavedScanCount(scanCount);
        }
    }
    // Shown after the mutex is released, like Init's warnings.
    texts.Show();
}

TSpamManager::TSaveTexts TSpamManager::FlushKnowledgeLocked() {
    // Two rounds of the deferred saves: the first marks what changed as
    // pending, the second writes it; a store in an open batch writes
    // nothing. A round that failed is not repeated.
    TSaveTexts texts = SaveKnowledgeSetLocked();
    // A failed first round ends the flush; its failures are not repeated by a second round.
    if (texts.Failures.empty())
        texts.Append(SaveKnowledgeSetLocked());
    return texts;
}

// A blocked save answers false at once and shows nothing.
bool TSpamManager::FlushKnowledge() {
    TSaveTexts texts;
    {
        Guard guard(FLock);
        RequireInitialized();
        if (FSaveBlocked)
            return false;
        texts = FlushKnowledgeLocked();
    }
    texts.Show();
    return texts.Failures.empty();
}

// Gives the texts instead of showing them, notices first and then failures, replacing what `shown`
// held.
bool TSpamManager::FlushKnowledge(std::vector<std::string>& shown) {
    Guard guard(FLock);
    RequireInitialized();
    if (FSaveBlocked)
        return false;
    TSaveTexts texts = FlushKnowledgeLocked();
    shown = texts.Notices;
    shown.insert(shown.end(), texts.Failures.begin(), texts.Failures.end());
    return texts.Failures.empty();
}

// Pruning runs under the manager's lock, so no judging or learning interleaves with it.
void TSpamManager::Prune(const TSpamBayes::TPruneProgress& progress) {
    Guard guard(FLock);
    RequireInitialized();
    FBayes->Prune(progress);
}

// Needs no Init: before any recorded call the text is simply empty.
std::string TSpamManager::LastMessage() const {
    Guard guard(FLock);
    return FLastMessage;
}
