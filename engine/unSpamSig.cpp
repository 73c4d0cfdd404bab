#include "unSpamSig.h"

#include "message/TextLines.h"

#include "platform/core/md5.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

void loadList(const std::string& fileName, TSpamSigniture::TSignatureList& list,
              std::optional<TUnreadableFile>& unreadable) {
    std::vector<std::string> lines;
    std::optional<TUnreadableFile> failure;
    ReadKnowledgeLines(fileName, lines, failure);
    if (failure && !unreadable)
        unreadable = failure;
    // Added one by one: an unsorted file comes out sorted and a repeated line
    // is kept once.
    for (auto& line : lines)
        list.insert(std::move(line));
}

} // namespace

TSpamSigniture::TSpamSigniture(TFileWriter writer) : FWriter(std::move(writer)) {
    loadList(FSpamFileName, FSpamSignatures, FUnreadable);
    loadList(FGoodFileName, FGoodSignatures, FUnreadable);
}

std::string TSpamSigniture::Signature(std::string_view signatureText) {
    return platform::Md5Hex(signatureText);
}

bool TSpamSigniture::IsSpamSignature(std::string_view signatureText) const {
    return HasSpamSignature(Signature(signatureText));
}

bool TSpamSigniture::IsGoodSignature(std::string_view signatureText) const {
    return HasGoodSignature(Signature(signatureText));
}

bool TSpamSigniture::HasSpamSignature(const std::string& signature) const {
    return FSpamSignatures.contains(signature);
}

bool TSpamSigniture::HasGoodSignature(const std::string& signature) const {
    return FGoodSignatures.contains(signature);
}

bool TSpamSigniture::AddSignature(std::string signature, TSignatureList& into,
                                  TSignatureList& outOf) {
    if (outOf.erase(signature) > 0)
        FChanged = true;
    if (into.contains(signature))
        return true;
    into.insert(std::move(signature));
    FChanged = true;
    return false;
}

bool TSpamSigniture::AddSpamSignature(std::string_view signatureText) {
    return AddSignatureAs(Signature(signatureText), true);
}

bool TSpamSigniture::AddGoodSignature(std::string_view signatureText) {
    return AddSignatureAs(Signature(signatureText), false);
}

bool TSpamSigniture::AddSignatureAs(std::string signature, bool spam) {
    return spam ? AddSignature(std::move(signature), FSpamSignatures, FGoodSignatures)
                : AddSignature(std::move(signature), FGoodSignatures, FSpamSignatures);
}

bool TSpamSigniture::KnownOnlyAs(const std::string& signature, bool spam) const {
    const TSignatureList& into = spam ? FSpamSignatures : FGoodSignatures;
    const TSignatureList& outOf = spam ? FGoodSignatures : FSpamSignatures;
    return into.contains(signature) && !outOf.contains(signature);
}

void TSpamSigniture::AddFiles(std::vector<TKnowledgeFile>& files) const {
    files.push_back({FSpamFileName, JoinLineRange(FSpamSignatures)});
    files.push_back({FGoodFileName, JoinLineRange(FGoodSignatures)});
}

std::optional<std::string> TSpamSigniture::SaveDone(bool due, TSaveOutcome outcome) {
    bool written = outcome == TSaveOutcome::Written;
    DeferredSaveDone(FLockCount, FChanged, FSavePending, due, written);
    if (due && !written)
        return "Cannot save changes in sig knowledge";
    return std::nullopt;
}

std::optional<std::string> TSpamSigniture::TrySave() {
    if (FUnreadable)
        return std::nullopt; // never written over; the user was told at the start
    bool due = SaveDue();
    TSaveOutcome outcome = TSaveOutcome::Written;
    std::string keptAs;
    if (due)
        outcome = WriteStoreFiles(*this, FWriter, {}, keptAs);
    return SaveDone(due, outcome);
}

bool TSpamSigniture::Save() {
    auto failure = TrySave();
    if (failure)
        ShowSaveFailure(*failure);
    return !failure;
}
