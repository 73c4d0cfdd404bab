#pragma once
// TSenderListModel: a list box's view of one of the engine's sender lists.
//
// The model holds no copy of the items: it shows the TSortedTextList the
// engine looks senders up in, reading it under the engine's lock. The list
// tells the model of every change (TSortedTextList's observer), on the thread
// that makes it:
// - on the GUI thread the model passes the exact insertion or removal on to
//   its views as it happens, so selection and scrolling stay;
// - on any other thread (a worker that learns) it touches nothing of Qt's but
//   queues one resynchronisation to the GUI thread, which resets the views.
// The number of rows the views know changes only on the GUI thread, inside
// those notifications; until a queued resynchronisation has run, a row may
// show its neighbour's text, but never a text that is not in the list, and
// never reads past its end.
#include "engine/SortedTextList.h"

#include <QAbstractListModel>
#include <atomic>
#include <functional>
#include <mutex>

class TSenderListModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The engine's lock, or null while there is no engine (nobody else
    // touches the list then).
    using LockProvider = std::function<std::recursive_mutex*()>;

    TSenderListModel(TSortedTextList& list, LockProvider lock, QObject* parent = nullptr);
    ~TSenderListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The item's 8-bit text (empty past the end).
    std::string ItemText(int row) const;

private:
    void Changed(const TTextListChange& change, bool done);
    void Resynchronise();
    std::unique_lock<std::recursive_mutex> Locked() const;

    TSortedTextList& FList;
    LockProvider FLock;
    int FShownCount = 0; // the rows the views know; GUI thread only
    bool FExact = false; // the change under way is passed on as it happens
    std::atomic<bool> FStale{false};
};
