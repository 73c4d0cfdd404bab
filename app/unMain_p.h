#pragma once
// What the two files of the settings window share: the tree's node table.
#include <QtCore/qnamespace.h>

namespace unmain {

// The tree: each node's text becomes the caption of the page it shows.
struct TTreeNode {
    const char* text;
    int page;
    int subIndex;
    int parent; // index of the parent node, -1 at the top
};
constexpr TTreeNode kTreeNodes[] = {
    {"Preferences", 0, 0, -1}, {"General", 0, 0, 0},    {"Message", 2, 0, 0},
    {"Addresses", 1, 0, -1},   {"White list", 1, 0, 3}, {"Black list", 1, 1, 3},
    {"Signitures", 3, 0, -1},  {"Spam", 3, 3, 6},       {"Not spam", 3, 4, 6},
    {"About", 3, 0, -1},       {"Statistics", 3, 0, 9}, {"Developer", 3, 2, 9},
};
constexpr int kPageRole = Qt::UserRole;
constexpr int kSubIndexRole = Qt::UserRole + 1;
constexpr int kPageCount = 4;

} // namespace unmain
