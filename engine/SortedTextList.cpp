/*
 * Keeps the item list sorted ignoring case and tells the observer before and after every insert,
 * removal or clear, so a view can follow each change.
 */
#include "SortedTextList.h"

#include "platform/core/collation.h"

#include <algorithm>
#include <stdexcept>

int TSortedTextList::Add(std::string text) {
    // upper_bound puts the text after any items equal to it ignoring case; for example, adding
    // "abc" to ["ABC", "b"] answers index 1.
    auto place = std::upper_bound(FItems.begin(), FItems.end(), text, platform::LessIgnoreCase{});
    const TTextListChange change{TTextListChange::Insert, static_cast<int>(place - FItems.begin())};
    Notify(change, false);
    FItems.insert(place, std::move(text));
    Notify(change, true);
    return change.Index;
}

int TSortedTextList::IndexOf(std::string_view text) const {
    // The lower bound is the first item not below the text, so only that item can match.
    auto first = std::lower_bound(FItems.begin(), FItems.end(), text, platform::LessIgnoreCase{});
    if (first == FItems.end() || !platform::SameTextIgnoreCase(*first, text))
        return -1;
    return static_cast<int>(first - FItems.begin());
}

void TSortedTextList::Delete(int index) {
    // A bad index throws before the observer hears anything.
    if (index < 0 || index >= Count())
        throw std::out_of_range("TSortedTextList::Delete: no item " + std::to_string(index));
    const TTextListChange change{TTextListChange::Remove, index};
    Notify(change, false);
    FItems.erase(FItems.begin() + index);
    Notify(change, true);
}

void TSortedTextList::Clear() {
    const TTextListChange change{TTextListChange::Clear, -1};
    Notify(change, false);
    FItems.clear();
    Notify(change, true);
}
