/*
 * Shows one folder's messages in a sortable QTreeWidget and answers another process's list view
 * requests about the same rows. Each row item carries the message id and time on column 0 and, for
 * every column, the 8-bit text next to its display form; the requests read those bytes rather than
 * the display text. SetMessages, AddMessage and RemoveMessages change the rows while keeping the
 * current row meaningful and reporting changes through currentMessageChanged. Request records are
 * copied in and out with ReadOwnMemory and WriteOwnMemory, and a failed copy makes the handler
 * return 0.
 */
#include "reader/MessageListControl.h"

#include "platform/win/listview.h"
#include "reader/OwnMemory.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

namespace reader {
namespace {

constexpr int kIdRole = Qt::UserRole;
// Kept per column so LVM_GETITEMA can hand out the message's own bytes, not the Unicode shown on
// screen.
constexpr int kBytesRole = Qt::UserRole + 1; // the 8-bit cell text
constexpr int kTimeRole = Qt::UserRole + 2;

const char* const kColumnTitles[] = {"From", "Subject", "Received"};
const int kColumnWidths[] = {200, 380, 130};

// Sorts the Received column by time, the others by their text.
class MessageItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // Received compares the stored times, so rows with an unreadable date (time 0) come first in
    // ascending order; other columns compare their display text ignoring case.
    bool operator<(const QTreeWidgetItem& other) const override {
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (column == MessageListControl::ColumnReceived)
            return data(0, kTimeRole).toLongLong() < other.data(0, kTimeRole).toLongLong();
        return text(column).compare(other.text(column), Qt::CaseInsensitive) < 0;
    }
};

// Also gives 0 for a null item, which callers take as no message.
std::uint32_t IdOf(const QTreeWidgetItem* item) {
    return item ? item->data(0, kIdRole).toUInt() : 0;
}

// Copies the text with its zero into the caller's buffer, cut to its capacity.
bool WriteText(std::uint32_t buffer, std::int32_t capacity, const std::string& text) {
    // With no room at all nothing is written and the request still succeeds.
    if (capacity <= 0)
        return true;
    // One byte is held back for the zero: capacity 5 and "Subject" write "Subj" plus the zero, 5
    // bytes; capacity 1 writes only the zero.
    const std::size_t length = std::min<std::size_t>(text.size(), std::size_t(capacity) - 1);
    std::string bytes = text.substr(0, length);
    bytes.push_back('\0');
    return WriteOwnMemory(buffer, bytes.data(), bytes.size());
}

} // namespace

void MessageTree::keyPressEvent(QKeyEvent* event) {
    // Only a bare Delete is taken; with any modifier held the key goes to the tree as usual.
    if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
        emit deletePressed();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

MessageListControl::MessageListControl(QWidget* parent)
    : platform::Form(kClassName, parent), FTree(new MessageTree(this)) {
    setObjectName(QStringLiteral("lvMessages"));
    FTree->setObjectName(QStringLiteral("tvMessageRows"));
    FTree->setRootIsDecorated(false);
    FTree->setUniformRowHeights(true);
    FTree->setAllColumnsShowFocus(true);
    FTree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    FTree->setSelectionBehavior(QAbstractItemView::SelectRows);
    FTree->setAlternatingRowColors(true);
    QStringList titles;
    for (const char* title : kColumnTitles)
        titles << QString::fromLatin1(title);
    FTree->setHeaderLabels(titles);
    for (int column = 0; column < ColumnCount; ++column)
        FTree->setColumnWidth(column, kColumnWidths[column]);
    FTree->header()->setStretchLastSection(true);
    FTree->setSortingEnabled(true);
    // Starts sorted by Received, oldest first.
    FTree->sortByColumn(ColumnReceived, Qt::AscendingOrder);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FTree);
    // Focus given to the control passes straight to the tree.
    setFocusProxy(FTree);

    connect(FTree, &MessageTree::deletePressed, this, &MessageListControl::deleteRequested);
    connect(FTree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current) { emit currentMessageChanged(IdOf(current)); });
    connect(FTree, &QTreeWidget::itemActivated, this, [this] { emit propertiesRequested(); });

    using platform::LPARAM, platform::WPARAM;
    OnMessage(platform::LVM_GETCOLUMNA, [this](WPARAM w, LPARAM l) { return OnGetColumn(w, l); });
    OnMessage(platform::LVM_GETNEXTITEM,
              [this](WPARAM w, LPARAM l) { return OnGetNextItem(w, l); });
    OnMessage(platform::LVM_GETITEMA, [this](WPARAM w, LPARAM l) { return OnGetItem(w, l); });
    OnMessage(platform::LVM_GETITEMSTATE,
              [this](WPARAM w, LPARAM l) { return OnGetItemState(w, l); });
}

MessageListControl::~MessageListControl() {
    Unregister();
}

QTreeWidgetItem* MessageListControl::MakeItem(const MessageSummary& row) const {
    auto* item = new MessageItem();
    const std::string cells[ColumnCount] = {row.from, row.subject, row.dateText};
    for (int column = 0; column < ColumnCount; ++column) {
        item->setText(column, DisplayText(cells[column]));
        item->setData(column, kBytesRole,
                      QByteArray(cells[column].data(), qsizetype(cells[column].size())));
    }
    // Id and time live on column 0 only; IdOf and the sort read them there.
    item->setData(0, kIdRole, row.id);
    item->setData(0, kTimeRole, static_cast<qlonglong>(row.time));
    item->setToolTip(ColumnFrom, DisplayText(row.address));
    return item;
}

void MessageListControl::SetMessages(const std::vector<MessageSummary>& rows) {
    const std::uint32_t current = CurrentId();
    const std::vector<std::uint32_t> selectedIds = SelectedIds();
    const std::set<std::uint32_t> selected(selectedIds.begin(), selectedIds.end());
    // Blocks the tree's signals so clearing and refilling emit no currentItemChanged per row; this
    // object's own signal below is not blocked.
    const QSignalBlocker quiet(FTree);
    // Sorting is off while rows are added and back on afterwards, so the rows are sorted once.
    FTree->setSortingEnabled(false);
    FTree->clear();
    QList<QTreeWidgetItem*> items;
    for (const MessageSummary& row : rows)
        items.append(MakeItem(row));
    FTree->addTopLevelItems(items);
    FTree->setSortingEnabled(true);
    for (QTreeWidgetItem* item : items) {
        if (IdOf(item) == current)
            FTree->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
        if (selected.count(IdOf(item)))
            item->setSelected(true);
    }
    // Emitted only when the current message is gone or differs, reporting 0 when no row is
    // current.
    if (CurrentId() != current)
        emit currentMessageChanged(CurrentId());
}

void MessageListControl::AddMessage(const MessageSummary& row) {
    // An id already in the list is ignored, so a repeated new-message notice adds no second row.
    for (int i = 0; i < FTree->topLevelItemCount(); ++i)
        if (IdOf(FTree->topLevelItem(i)) == row.id)
            return;
    FTree->addTopLevelItem(MakeItem(row));
}

void MessageListControl::RemoveMessages(const std::vector<std::uint32_t>& ids) {
    const std::set<std::uint32_t> gone(ids.begin(), ids.end());
    int first = -1;
    {
        const QSignalBlocker quiet(FTree);
        // Going from the last row down keeps the indexes of rows not yet visited valid after each
        // take; first ends as the lowest removed index.
        for (int i = FTree->topLevelItemCount(); i-- > 0;) {
            if (gone.count(IdOf(FTree->topLevelItem(i)))) {
                delete FTree->takeTopLevelItem(i);
                first = i;
            }
        }
    }
    if (first < 0)
        return;
    // Example: five rows, rows 1 and 3 removed: first is 1, three remain, and row 1 (formerly row
    // 2) becomes current; removing rows 3 and 4 gives min(3, 2), so row 2.
    FTree->clearSelection();
    const int count = FTree->topLevelItemCount();
    if (count == 0) {
        FTree->setCurrentItem(nullptr);
        emit currentMessageChanged(0);
        return;
    }
    QTreeWidgetItem* next = FTree->topLevelItem(std::min(first, count - 1));
    FTree->setCurrentItem(next);
    emit currentMessageChanged(IdOf(next));
}

std::vector<std::uint32_t> MessageListControl::SelectedIds() const {
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < FTree->topLevelItemCount(); ++i)
        if (FTree->topLevelItem(i)->isSelected())
            ids.push_back(IdOf(FTree->topLevelItem(i)));
    return ids;
}

std::uint32_t MessageListControl::CurrentId() const {
    return IdOf(FTree->currentItem());
}

int MessageListControl::RowCount() const {
    return FTree->topLevelItemCount();
}

std::uint32_t MessageListControl::StateOf(int row) const {
    QTreeWidgetItem* item = FTree->topLevelItem(row);
    std::uint32_t state = 0;
    // The focused bit follows the current item whether or not it is selected.
    if (item && item->isSelected())
        state |= platform::LVIS_SELECTED;
    if (item && item == FTree->currentItem())
        state |= platform::LVIS_FOCUSED;
    return state;
}

std::string MessageListControl::CellText(int row, int column) const {
    // Callers have already checked row and column against the list's bounds.
    const QByteArray bytes = FTree->topLevelItem(row)->data(column, kBytesRole).toByteArray();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

platform::LRESULT MessageListControl::OnGetColumn(platform::WPARAM index,
                                                  platform::LPARAM address) {
    // The index is unsigned, so a negative value wraps high and is rejected here too.
    if (index >= ColumnCount)
        return 0;
    // The caller's record is read first so its mask and text buffer are known, then the asked
    // fields are filled and the whole record written back.
    platform::LVCOLUMNA column{};
    if (!ReadOwnMemory(std::uint64_t(address), &column, sizeof column))
        return 0;
    const int i = static_cast<int>(index);
    if (column.mask & platform::LVCF_FMT)
        column.fmt = platform::LVCFMT_LEFT;
    if (column.mask & platform::LVCF_WIDTH)
        column.cx = FTree->columnWidth(i);
    if (column.mask & platform::LVCF_SUBITEM)
        column.iSubItem = i;
    if ((column.mask & platform::LVCF_TEXT) &&
        !WriteText(column.pszText, column.cchTextMax, kColumnTitles[i]))
        return 0;
    return WriteOwnMemory(std::uint64_t(address), &column, sizeof column) ? 1 : 0;
}

// The next row after `start` (-1: from the first) that has the asked states.
platform::LRESULT MessageListControl::OnGetNextItem(platform::WPARAM start,
                                                    platform::LPARAM flags) {
    // A start of -1 becomes 0 as the first row scanned; with start 2 and five rows only rows 3 and
    // 4 are checked.
    const auto from = static_cast<std::int32_t>(start);
    // Only the focused and selected flags count; with neither asked, the row right after start is
    // returned.
    const auto wanted =
        static_cast<std::uint32_t>(flags) & (platform::LVNI_FOCUSED | platform::LVNI_SELECTED);
    for (int row = std::max(from + 1, 0); row < RowCount(); ++row)
        if ((StateOf(row) & wanted) == wanted)
            return row;
    return -1;
}

platform::LRESULT MessageListControl::OnGetItem(platform::WPARAM, platform::LPARAM address) {
    platform::LVITEMA item{};
    if (!ReadOwnMemory(std::uint64_t(address), &item, sizeof item))
        return 0;
    if (item.iItem < 0 || item.iItem >= RowCount() || item.iSubItem < 0 ||
        item.iSubItem >= ColumnCount)
        return 0;
    if ((item.mask & platform::LVIF_TEXT) &&
        !WriteText(item.pszText, item.cchTextMax, CellText(item.iItem, item.iSubItem)))
        return 0;
    if (item.mask & platform::LVIF_PARAM)
        item.lParam = static_cast<std::int32_t>(IdOf(FTree->topLevelItem(item.iItem)));
    if (item.mask & platform::LVIF_STATE)
        item.state = StateOf(item.iItem) & item.stateMask;
    return WriteOwnMemory(std::uint64_t(address), &item, sizeof item) ? 1 : 0;
}

platform::LRESULT MessageListControl::OnGetItemState(platform::WPARAM index,
                                                     platform::LPARAM mask) {
    const auto row = static_cast<std::int32_t>(index);
    // A row outside the list reports no state rather than failing.
    if (row < 0 || row >= RowCount())
        return 0;
    return StateOf(row) & static_cast<std::uint32_t>(mask);
}

} // namespace reader
