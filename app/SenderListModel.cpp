/*
 * Shows an engine sender list in Qt views without copying it. The list reports each change twice,
 * before and after (`done`). Changed either brackets the change with Qt's row notifications or
 * queues one Resynchronise that resets the views. FShownCount is the row count the views know.
 */
#include "app/SenderListModel.h"

#include <QThread>

TSenderListModel::TSenderListModel(TSortedTextList& list, LockProvider lock, QObject* parent)
    : QAbstractListModel(parent), FList(list), FLock(std::move(lock)) {
    auto guard = Locked();
    FShownCount = FList.Count();
    // Registered under the lock, so no change can slip in between reading the count and attaching
    // the observer.
    FList.SetObserver([this](const TTextListChange& change, bool done) { Changed(change, done); });
}

TSenderListModel::~TSenderListModel() {
    auto guard = Locked();
    // Detached under the lock, so a change running on another thread cannot call into a model that
    // is being destroyed.
    FList.SetObserver({});
}

std::unique_lock<std::recursive_mutex> TSenderListModel::Locked() const {
    // Without a provider, or while it gives null, the returned lock holds nothing and reads go
    // unlocked.
    std::recursive_mutex* lock = FLock ? FLock() : nullptr;
    return lock ? std::unique_lock<std::recursive_mutex>(*lock)
                : std::unique_lock<std::recursive_mutex>();
}

int TSenderListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : FShownCount;
}

QVariant TSenderListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    // Display and tooltip get the same text.
    return QString::fromLatin1(ItemText(index.row()));
}

std::string TSenderListModel::ItemText(int row) const {
    auto guard = Locked();
    // FShownCount can exceed the list after a change made on another thread, so rows past the end
    // read as empty.
    if (row < 0 || row >= FList.Count())
        return {};
    return FList.Strings(row);
}

// Runs on the thread that changes the list, which holds the engine's lock.
void TSenderListModel::Changed(const TTextListChange& change, bool done) {
    if (!done) {
        // Decided at the before-call and kept for the after-call, so both halves take the same
        // path. Once the model is stale, even GUI-thread changes are skipped until the reset.
        FExact = QThread::currentThread() == thread() && !FStale;
        if (!FExact) {
            // Only the first stale change queues a resynchronisation.
            if (!FStale.exchange(true))
                QMetaObject::invokeMethod(this, &TSenderListModel::Resynchronise,
                                          Qt::QueuedConnection);
            return;
        }
        switch (change.Kind) {
        case TTextListChange::Insert:
            beginInsertRows({}, change.Index, change.Index);
            break;
        case TTextListChange::Remove:
            beginRemoveRows({}, change.Index, change.Index);
            break;
        case TTextListChange::Clear:
            beginResetModel();
            break;
        }
        return;
    }
    if (!FExact)
        return;
    // Read after the change: for example, 4 items plus one insert gives 5 before endInsertRows.
    FShownCount = FList.Count();
    switch (change.Kind) {
    case TTextListChange::Insert:
        endInsertRows();
        break;
    case TTextListChange::Remove:
        endRemoveRows();
        break;
    case TTextListChange::Clear:
        endResetModel();
        break;
    }
}

void TSenderListModel::Resynchronise() {
    auto guard = Locked();
    beginResetModel();
    // Cleared inside the reset and under the lock, so a later change on a worker thread queues a
    // new resynchronisation.
    FStale = false;
    FShownCount = FList.Count();
    endResetModel();
}
