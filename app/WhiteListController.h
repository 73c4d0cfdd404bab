#pragma once
// TWhiteListController: the white list builder's work without its widgets.
//
// BuildFromSentItems walks the store's sent items folder (opened by the
// special name "Sent", whatever it is called) and adds every recipient
// address of every sent message that the white list does not hold yet
// (letter case ignored), one by one as they are found, so a stopped run
// keeps what it added. Each addition is made under the engine's lock, so the
// inbox watch goes on classifying meanwhile, and marks the sender lists
// changed, so the lists reach their files with the next knowledge save also
// when the window was closed before the run ended. A message that cannot be
// split is skipped with one log line.
#include "app/FolderWalk.h"

#include <string>
#include <string_view>
#include <vector>

class TSortedTextList;
class TSpamManager;
class TStorvane;

// The recipient addresses of a raw message, appended to `addresses`: the
// values of the headers "To", then "Cc", "CC" and "Bcc" (names as written:
// letter case counts), joined by ";", cut at every ";" (an empty piece
// between two separators counts, an empty last piece does not); of each
// piece that holds a "<", the text between the first "<" and the first ">"
// after it (empty when none follows). Pieces without "<" give nothing.
// Errors of the message parser reach the caller.
void ExtractRecipients(const TSpamManager& manager, std::string_view rawText,
                       std::vector<std::string>& addresses);

class TWhiteListController {
public:
    static constexpr const char* kSentFolder = "Sent";

    // `whiteList` is the list the engine looks senders up in.
    TWhiteListController(TStorvane& store, TSpamManager& manager, TSortedTextList& whiteList,
                         std::string decimalSeparator);

    void BuildFromSentItems(IRunView& view);
    // Adds each address the white list does not hold in any letter case;
    // answers how many were added.
    int AddAddresses(const std::vector<std::string>& addresses);

private:
    TStorvane& FStore;
    TSpamManager& FManager;
    TSortedTextList& FWhiteList;
    std::string FDecimalSeparator;
};
