#pragma once
// The message list control: the rows of one folder (sender, subject, date),
// sortable by column, with keyboard navigation; Delete asks to delete the
// selected messages.
//
// It is the window "ATL:SysListView32" under the message list window, and
// answers the list view requests of other processes: LVM_GETCOLUMNA and
// LVM_GETITEMA fill a record (and its text buffer) at the address given in
// lParam, in this process's memory; LVM_GETNEXTITEM and LVM_GETITEMSTATE
// answer from the view. Records are read and written through checked copies
// (OwnMemory.h): a bad address makes the request fail, never the reader
// crash. A text is cut to the buffer's capacity, its zero included. Rows are
// numbered in the order they are shown; the focused row is the view's
// current row, selected or not.
#include "platform/ui/form.h"
#include "reader/MessageFormat.h"

#include <QTreeWidget>
#include <cstdint>
#include <vector>

namespace reader {

class MessageTree : public QTreeWidget {
    Q_OBJECT
public:
    using QTreeWidget::QTreeWidget;
signals:
    void deletePressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class MessageListControl : public platform::Form {
    Q_OBJECT
public:
    static constexpr const char* kClassName = "ATL:SysListView32";
    enum Column { ColumnFrom, ColumnSubject, ColumnReceived, ColumnCount };

    explicit MessageListControl(QWidget* parent);
    ~MessageListControl() override;

    // Replaces the rows; the current and selected messages stay when they
    // are still there.
    void SetMessages(const std::vector<MessageSummary>& rows);
    void AddMessage(const MessageSummary& row);
    // Removes the rows and makes the row after the first of them current
    // and selected (the one before, at the end).
    void RemoveMessages(const std::vector<std::uint32_t>& ids);

    std::vector<std::uint32_t> SelectedIds() const;
    // 0 when no row is current.
    std::uint32_t CurrentId() const;
    int RowCount() const;
    MessageTree* Tree() const { return FTree; }

signals:
    void currentMessageChanged(std::uint32_t id);
    void deleteRequested();
    void propertiesRequested();

private:
    platform::LRESULT OnGetColumn(platform::WPARAM index, platform::LPARAM record);
    platform::LRESULT OnGetNextItem(platform::WPARAM start, platform::LPARAM flags);
    platform::LRESULT OnGetItem(platform::WPARAM, platform::LPARAM record);
    platform::LRESULT OnGetItemState(platform::WPARAM index, platform::LPARAM mask);
    std::uint32_t StateOf(int row) const;
    std::string CellText(int row, int column) const;
    QTreeWidgetItem* MakeItem(const MessageSummary& row) const;

    MessageTree* FTree;
};

} // namespace reader
