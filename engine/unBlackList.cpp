/*
 * Loads the black and white lists of sender addresses at construction, answers whether a message's
 * sender is on either, moves taught senders between them and writes both back through the deferred
 * save. FChanged, FSavePending and FLockCount decide when a save is due; SaveDue, AddFiles and
 * SaveDone are its separate steps, TrySave runs it here and Save adds the message box.
 */
#include "unBlackList.h"

#include "message/TextLines.h"

#include <vector>

namespace {

void loadList(const std::string& fileName, TSortedTextList& list,
              std::optional<TUnreadableFile>& unreadable) {
    std::vector<std::string> lines;
    std::optional<TUnreadableFile> failure;
    ReadKnowledgeLines(fileName, lines, failure);
    // Only the first failure is kept, so a later one never replaces it.
    if (failure && !unreadable)
        unreadable = failure;
    // Whatever lines the read produced are added, even when it failed.
    for (auto& line : lines)
        list.Add(std::move(line));
}

} // namespace

TBlackList::TBlackList(TSortedTextList& blackList, TSortedTextList& whiteList, TFileWriter writer)
    : FBlackList(blackList), FWhiteList(whiteList), FWriter(std::move(writer)) {
    // Black before white, so an unreadable black file is the one reported.
    loadList(FBlackFileName, FBlackList, FUnreadable);
    loadList(FWhiteFileName, FWhiteList, FUnreadable);
}

std::string TBlackList::SenderAddress(const TAssArray& headerMap) {
    std::string from = headerMap.GetValue("From");
    auto open = from.find('<');
    if (open == std::string::npos)
        return from;
    auto close = from.find('>', open + 1);
    if (close == std::string::npos)
        return {};
    return from.substr(open + 1, close - open - 1);
}

bool TBlackList::IsBlackListed(const TAssArray& headerMap) const {
    return FBlackList.IndexOf(SenderAddress(headerMap)) >= 0;
}

bool TBlackList::IsWhiteListed(const TAssArray& headerMap) const {
    return FWhiteList.IndexOf(SenderAddress(headerMap)) >= 0;
}

void TBlackList::LearnSender(const TAssArray& headerMap, TSortedTextList& into,
                             TSortedTextList& outOf) {
    std::string address = SenderAddress(headerMap);
    if (address.empty())
        return;
    // Removing from the other list first means learning never leaves an address on both lists.
    if (int index = outOf.IndexOf(address); index >= 0) {
        outOf.Delete(index);
        FChanged = true;
    }
    // An address already present changes nothing and leaves FChanged as it was, so no save becomes
    // due.
    if (into.IndexOf(address) < 0) {
        into.Add(std::move(address));
        FChanged = true;
    }
}

void TBlackList::LearnSpamSender(const TAssArray& headerMap) {
    LearnSender(headerMap, FBlackList, FWhiteList);
}

void TBlackList::LearnGoodSender(const TAssArray& headerMap) {
    LearnSender(headerMap, FWhiteList, FBlackList);
}

void TBlackList::AddFiles(std::vector<TKnowledgeFile>& files) const {
    files.push_back({FBlackFileName, JoinLines(FBlackList.Items())});
    files.push_back({FWhiteFileName, JoinLines(FWhiteList.Items())});
}

std::optional<std::string> TBlackList::SaveDone(bool due, TSaveOutcome outcome) {
    bool written = outcome == TSaveOutcome::Written;
    DeferredSaveDone(FLockCount, FChanged, FSavePending, due, written);
    if (due && !written)
        return "Cannot save changes in sig knowledge";
    return std::nullopt;
}

std::optional<std::string> TBlackList::TrySave() {
    if (FUnreadable)
        return std::nullopt; // never written over; the user was told at the start
    bool due = SaveDue();
    // Starts as Written so that a call with nothing due reports no failure.
    TSaveOutcome outcome = TSaveOutcome::Written;
    std::string keptAs;
    if (due)
        outcome = WriteStoreFiles(*this, FWriter, {}, keptAs);
    return SaveDone(due, outcome);
}

bool TBlackList::Save() {
    auto failure = TrySave();
    if (failure)
        ShowSaveFailure(*failure);
    return !failure;
}
