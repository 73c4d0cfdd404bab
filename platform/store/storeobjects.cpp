// The store namespace and folder objects over the Maildir store.
//
// Walks. GetFirstMessage takes the ids of the folder's messages as they are
// at that moment, in id order; GetNextMessage gives them one by one, skipping
// any that left the folder meanwhile. Messages that arrive during a walk are
// not in it (the next walk has them): nothing is lost and nothing seen twice.
//
// No exception leaves these objects: every operation answers a result code.
#include "platform/core/logline.h"
#include "platform/store/maildir.h"
#include "platform/store/mailstore.h"
#include "platform/store/storeapi.h"
#include "platform/store/stream.h"
#include "platform/store/uidlist.h"
#include "platform/store/watcher.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unistd.h>

namespace platform {
namespace {

// Runs the operation and turns any exception into a result code: std::bad_alloc becomes
// E_OUTOFMEMORY and anything else E_FAIL. Every operation that allocates is wrapped in it.
template <typename F>
HRESULT guarded(F&& operation) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// A list is accepted only with the published size 20 and with an id array whenever it names at
// least one message. An empty list (cMsgs 0) may have a null array; it passes, and a delete or
// move of it does nothing and answers S_OK.
bool validList(const MESSAGEIDLIST* list) {
    return list && list->cbSize == kMessageIdListSize && (list->cMsgs == 0 || list->prgdwMsgId);
}

// Fills every field except cbSize, which the caller set and the caller of this function has
// already checked. The name is cut to kFolderNameMax bytes and always terminated: a 300-byte name
// gives n = 255 and the zero goes into szName[255], the last of its 256 bytes.
void fillFolderProps(MailStore& store, const MailStore::Folder& folder, ULONG total, ULONG unread,
                     FOLDERPROPS& props) {
    props.dwFolderId = folder.id;
    props.cSubFolders = 0;
    props.sfType = store.SpecialKindOf(folder.name);
    props.cUnread = unread;
    props.cMessage = total;
    std::size_t n = std::min(folder.name.size(), kFolderNameMax);
    std::memcpy(props.szName, folder.name.data(), n);
    props.szName[n] = '\0';
}

// Properties from a quick count of the folder's files (folder lists).
bool fillCounted(MailStore& store, const MailStore::Folder& folder, FOLDERPROPS& props) {
    // When the count fails, for example because the folder has vanished, props is not written and
    // the caller decides what that means: an error for a single folder, a skip during a walk.
    std::uint32_t total = 0, unread = 0;
    if (!maildir::CountMessages(folder.dir, total, unread))
        return false;
    fillFolderProps(store, folder, total, unread, props);
    return true;
}

// A handle counter that skips 0 (no enumeration).
HENUMSTORE nextHandle(HENUMSTORE& counter) {
    // After 0xFFFFFFFF the counter wraps to 0 and is bumped to 1, so a handle handed out is never
    // 0, which callers read as "no enumeration".
    if (++counter == 0)
        ++counter;
    return counter;
}

// One opened folder. It holds the shared MailStore, so the store lives at least as long as the
// folder, and it holds the FolderIndex that FolderIndex::Of gives for its directory. Message walks
// are kept per object in walks_, guarded by mutex_.
class MaildirFolder final : public RefCounted<IStoreFolder> {
public:
    MaildirFolder(std::shared_ptr<MailStore> store, MailStore::Folder folder)
        : store_(std::move(store)), folder_(std::move(folder)),
          index_(FolderIndex::Of(folder_.dir)) {}

    // It asks only for a watcher that is already running, so releasing a folder never starts one.
    ~MaildirFolder() override {
        if (StoreWatcher* watcher = store_->watcherIfStarted())
            watcher->RemoveOwner(this);
    }

    const std::string& dir() const { return folder_.dir; }
    FolderIndex& index() { return *index_; }

    // The total comes from the index after Sync, and the unread count from counting the files. If
    // that count fails, unread stays 0.
    HRESULT GetFolderProperties(DWORD, FOLDERPROPS* props) override {
        return guarded([&] {
            if (!props || props->cbSize != kFolderPropsSize)
                return E_INVALIDARG;
            // Sync must succeed before the present count is read, or the count could describe a
            // stale index.
            if (!index_->Sync())
                return E_FAIL; // the folder is gone or unreadable
            std::uint32_t total = 0, unread = 0;
            maildir::CountMessages(folder_.dir, total, unread);
            fillFolderProps(*store_, folder_, static_cast<ULONG>(index_->PresentCount()), unread,
                            *props);
            return S_OK;
        });
    }

    HRESULT GetMessageProperties(MESSAGEID id, DWORD, MESSAGEPROPS* props) override {
        return guarded([&] {
            if (!props || props->cbSize != kMessagePropsSize)
                return E_INVALIDARG;
            // An id this process has not seen yet may be one another process
            // gave a moment ago: Locate looks at the folder again.
            std::uint64_t size = 0;
            // The message's size comes back through the out-pointer; its relative path is not
            // needed here, so it is null.
            if (!index_->Locate(id, nullptr, &size))
                return S_FALSE;
            props->dwMessageId = id;
            props->cbMessage = size;
            return S_OK;
        });
    }

    // Nothing in MESSAGEPROPS is owned, so freeing only clears the fields. It cannot throw, so it
    // is not guarded.
    HRESULT FreeMessageProperties(MESSAGEPROPS* props) override {
        if (!props)
            return E_POINTER;
        props->dwMessageId = 0;
        props->cbMessage = 0;
        return S_OK;
    }

    // Ids are deleted in order, and the first failure stops the loop. Ids before it stay deleted.
    HRESULT DeleteMessages(MESSAGEIDLIST* list, DWORD, IProgressNotify*) override {
        return guarded([&] {
            if (!validList(list))
                return E_INVALIDARG;
            for (ULONG i = 0; i < list->cMsgs; ++i) {
                MESSAGEID id = list->prgdwMsgId[i];
                bool gone = false;
                // ENOENT means the file was renamed between Locate and the removal, for instance
                // by a client moving it from new/ to cur/. The message is looked up again, at most
                // three times; after three such races the answer is E_FAIL.
                for (int attempt = 0; attempt < 3 && !gone; ++attempt) {
                    std::string relative;
                    // Locate is asked again on every attempt, so a message that left the folder
                    // between attempts also ends here.
                    if (!index_->Locate(id, &relative, nullptr))
                        return E_FAIL; // no such message
                    int error = maildir::RemoveMessageFile(folder_.dir, relative);
                    gone = error == 0;
                    if (!gone && error != ENOENT) {
                        LogLine("store", "cannot delete " + folder_.dir + "/" + relative + ": " +
                                             std::strerror(error));
                        return E_ACCESSDENIED;
                    }
                }
                if (!gone)
                    return E_FAIL;
                // The id is forgotten only once its file is gone, so a failed removal leaves the
                // message listed.
                index_->Forget(id);
            }
            return S_OK;
        });
    }

    // Only IStream is offered. *object is cleared first, so a caller sees null after any refusal.
    HRESULT OpenMessage(MESSAGEID id, REFIID iid, void** object) override {
        return guarded([&] {
            if (!object)
                return E_POINTER;
            *object = nullptr;
            if (!(iid == IID_IStream))
                return E_NOINTERFACE;
            int fd = index_->Open(id);
            if (fd < 0)
                return E_FAIL;
            *object = static_cast<IStream*>(CreateFileStream(fd));
            return S_OK;
        });
    }

    // The whole message is read into memory first and then handed to Deliver. *newId is written
    // only on success.
    HRESULT SaveMessage(REFIID iid, void* object, DWORD, MESSAGEID* newId) override {
        // Messages arrive unread in new/: the store keeps no message flags of
        // its own, so the flags are not used.
        return guarded([&] {
            if (!(iid == IID_IStream))
                return E_NOINTERFACE;
            if (!object || !newId)
                return E_POINTER;
            std::string text;
            HRESULT read = ReadStreamToEnd(static_cast<IStream*>(object), text);
            if (Failed(read))
                return read;
            MESSAGEID id = 0;
            HRESULT saved = Deliver(text, id);
            if (Succeeded(saved))
                *newId = id;
            return saved;
        });
    }

    // Delivers a message and answers its new id. A message that cannot get
    // an id (the id list cannot be written, the folder has run out of ids)
    // is taken out again: it would never be listed, and a retry would
    // deliver it twice.
    HRESULT Deliver(std::string_view text, MESSAGEID& id) {
        std::string base;
        int delivered = 0;
        // DeliverNew reports two separate outcomes. A nonzero `delivered` is an errno: the file
        // was not written at all. An id of 0 with `delivered` 0 means the file now lies in new/
        // under `base` without an id.
        id = index_->DeliverNew(text, base, delivered);
        if (delivered != 0) {
            LogLine("store", "cannot deliver a message into " + folder_.dir + ": " +
                                 std::strerror(delivered));
            return E_FAIL;
        }
        if (id != 0)
            return S_OK;
        // Only the id-less case reaches here, so the file to take out is the one just written
        // under new/.
        int error = maildir::RemoveMessageFile(folder_.dir, "new/" + base);
        LogLine("store", "the message delivered into " + folder_.dir +
                             " got no id (the folder's id list cannot be written or has no ids "
                             "left)" +
                             (error == 0 ? "; it was taken out again"
                                         : "; new/" + base +
                                               " could not be taken out: " + std::strerror(error)));
        return E_FAIL;
    }

    // A zero window is refused. watcher() starts the watcher on the first registration, and the
    // index is passed along with the folder object.
    HRESULT RegisterNotification(DWORD, STOREHWND window) override {
        return guarded([&] {
            if (window == 0)
                return E_INVALIDARG;
            return store_->watcher().Add(this, index_, window) ? S_OK : E_FAIL;
        });
    }

    // When no watcher was ever started nothing can be registered, so E_FAIL.
    HRESULT UnregisterNotification(DWORD, STOREHWND window) override {
        return guarded([&] {
            StoreWatcher* watcher = store_->watcherIfStarted();
            return watcher && watcher->Remove(this, folder_.dir, window) ? S_OK : E_FAIL;
        });
    }

    // *enumeration is cleared before any check. A handle is stored only when a first message is
    // found, so after S_FALSE or a failure there is nothing to close.
    HRESULT GetFirstMessage(DWORD, DWORD, MESSAGEID first, MESSAGEPROPS* props,
                            HENUMSTORE* enumeration) override {
        return guarded([&] {
            if (!enumeration)
                return E_POINTER;
            *enumeration = 0;
            if (!props || props->cbSize != kMessagePropsSize)
                return E_INVALIDARG;
            if (!index_->Sync())
                return E_FAIL;
            Walk walk;
            // The snapshot of ids is taken after Sync. Ids below `first` are dropped: with present
            // ids {3, 5, 9} and first = 5, the walk holds {5, 9}.
            walk.uids = index_->PresentUids();
            if (first != MESSAGEID_FIRST)
                std::erase_if(walk.uids, [first](MESSAGEID id) { return id < first; });
            HRESULT result = advance(walk, *props);
            if (result != S_OK)
                return result;
            std::lock_guard guard(mutex_);
            HENUMSTORE handle = nextHandle(lastWalk_);
            walks_.emplace(handle, std::move(walk));
            *enumeration = handle;
            return S_OK;
        });
    }

    // advance runs under mutex_, so two threads stepping through the same handle never share a
    // position. An unknown or closed handle gives E_INVALIDARG. A finished walk keeps answering
    // S_FALSE until it is closed.
    HRESULT GetNextMessage(HENUMSTORE enumeration, DWORD, MESSAGEPROPS* props) override {
        return guarded([&] {
            if (!props || props->cbSize != kMessagePropsSize)
                return E_INVALIDARG;
            std::lock_guard guard(mutex_);
            auto walk = walks_.find(enumeration);
            if (walk == walks_.end())
                return E_INVALIDARG;
            return advance(walk->second, *props);
        });
    }

    // Erasing gives 1 only for an open handle, so closing twice answers E_INVALIDARG.
    HRESULT GetMessageClose(HENUMSTORE enumeration) override {
        std::lock_guard guard(mutex_);
        return walks_.erase(enumeration) ? S_OK : E_INVALIDARG;
    }

private:
    // uids is the snapshot taken by GetFirstMessage; next is the index of the next id to try.
    struct Walk {
        std::vector<MESSAGEID> uids;
        std::size_t next = 0;
    };

    // `next` is advanced before the id is checked, so neither a skipped id nor one already given
    // is ever tried again. Ids whose file Locate no longer finds are passed over.
    HRESULT advance(Walk& walk, MESSAGEPROPS& props) {
        while (walk.next < walk.uids.size()) {
            MESSAGEID id = walk.uids[walk.next++];
            std::uint64_t size = 0;
            if (index_->Locate(id, nullptr, &size)) {
                props.dwMessageId = id;
                props.cbMessage = size;
                return S_OK;
            }
        }
        return S_FALSE;
    }

    std::shared_ptr<MailStore> store_;
    MailStore::Folder folder_;
    std::shared_ptr<FolderIndex> index_;
    std::mutex mutex_;
    std::map<HENUMSTORE, Walk> walks_;
    HENUMSTORE lastWalk_ = 0;
};

// Initialize sets store_ once. Every other operation reads it through opened() and answers
// E_UNEXPECTED while it is still null.
class MaildirNamespace final : public RefCounted<IStoreNamespace> {
public:
    // A second call answers S_FALSE and keeps the store already open. A failed Open leaves store_
    // null, so Initialize can be tried again.
    HRESULT Initialize(STOREHWND, DWORD) override {
        return guarded([&] {
            std::lock_guard guard(mutex_);
            if (store_)
                return S_FALSE;
            auto store = std::make_shared<MailStore>(MailStore::DefaultRoot());
            std::string error;
            if (!store->Open(error)) {
                LogLine("store", error);
                return E_FAIL;
            }
            store_ = std::move(store);
            return S_OK;
        });
    }

    // The kind goes unchanged to MailStore::SpecialFolder, and its failure code is passed back as
    // it is.
    HRESULT OpenSpecialFolder(std::int32_t kind, DWORD, IStoreFolder** folder) override {
        return guarded([&] {
            if (!folder)
                return E_POINTER;
            *folder = nullptr;
            auto store = opened();
            if (!store)
                return E_UNEXPECTED;
            MailStore::Folder found;
            HRESULT result = store->SpecialFolder(kind, found);
            if (Failed(result))
                return result;
            *folder = MakeObject<MaildirFolder>(store, std::move(found));
            return S_OK;
        });
    }

    // The root (id 0) has no messages of its own and cannot be opened. An unknown id is
    // E_INVALIDARG.
    HRESULT OpenFolder(STOREFOLDERID id, DWORD, IStoreFolder** folder) override {
        return guarded([&] {
            if (!folder)
                return E_POINTER;
            *folder = nullptr;
            auto store = opened();
            if (!store)
                return E_UNEXPECTED;
            MailStore::Folder found;
            if (id == FOLDERID_ROOT || !store->FolderById(id, found))
                return E_INVALIDARG;
            *folder = MakeObject<MaildirFolder>(store, std::move(found));
            return S_OK;
        });
    }

    // The store is checked before the name, so before Initialize even a null name answers
    // E_UNEXPECTED. newId may be null.
    HRESULT CreateFolder(STOREFOLDERID parent, const char* name, DWORD,
                         STOREFOLDERID* newId) override {
        return guarded([&] {
            auto store = opened();
            if (!store)
                return E_UNEXPECTED;
            if (!name)
                return E_POINTER;
            if (parent != FOLDERID_ROOT)
                return E_INVALIDARG; // nested folders are not offered
            MailStore::Folder made;
            HRESULT result = store->CreateFolder(name, made);
            if (Succeeded(result) && newId)
                *newId = made.id;
            return result;
        });
    }

    // Unlike the folder object's GetFolderProperties, this counts files directly and does not sync
    // any index.
    HRESULT GetFolderProperties(STOREFOLDERID id, DWORD, FOLDERPROPS* props) override {
        return guarded([&] {
            auto store = opened();
            if (!store)
                return E_UNEXPECTED;
            if (!props || props->cbSize != kFolderPropsSize)
                return E_INVALIDARG;
            MailStore::Folder found;
            if (id == FOLDERID_ROOT || !store->FolderById(id, found))
                return E_INVALIDARG;
            return fillCounted(*store, found, *props) ? S_OK : E_FAIL;
        });
    }

    // Only folders made by this namespace are accepted, which dynamic_cast checks. Without
    // CMF_MOVE the messages are copied. The loop stops at the first failure; messages handled
    // before it stay moved or copied.
    HRESULT CopyMoveMessages(IStoreFolder* source, IStoreFolder* destination, MESSAGEIDLIST* list,
                             DWORD flags, DWORD, IProgressNotify*) override {
        return guarded([&] {
            auto* from = dynamic_cast<MaildirFolder*>(source);
            auto* to = dynamic_cast<MaildirFolder*>(destination);
            if (!from || !to || !validList(list))
                return E_INVALIDARG;
            for (ULONG i = 0; i < list->cMsgs; ++i) {
                HRESULT result = (flags & CMF_MOVE) ? move(*from, *to, list->prgdwMsgId[i])
                                                    : copy(*from, *to, list->prgdwMsgId[i]);
                if (Failed(result))
                    return result;
            }
            return S_OK;
        });
    }

    // A null enumeration is checked before anything else and gets E_POINTER. Any parent other than
    // the root answers S_FALSE, and the folder list is a snapshot taken now.
    HRESULT GetFirstSubFolder(STOREFOLDERID parent, FOLDERPROPS* props,
                              HENUMSTORE* enumeration) override {
        return guarded([&] {
            if (!enumeration)
                return E_POINTER;
            *enumeration = 0;
            auto store = opened();
            if (!store)
                return E_UNEXPECTED;
            if (!props || props->cbSize != kFolderPropsSize)
                return E_INVALIDARG;
            if (parent != FOLDERID_ROOT)
                return S_FALSE; // nested folders are never offered
            FolderWalk walk{store->TopLevelFolders(), 0};
            HRESULT result = advance(*store, walk, *props);
            if (result != S_OK)
                return result;
            std::lock_guard guard(mutex_);
            HENUMSTORE handle = nextHandle(lastWalk_);
            folderWalks_.emplace(handle, std::move(walk));
            *enumeration = handle;
            return S_OK;
        });
    }

    HRESULT GetNextSubFolder(HENUMSTORE enumeration, FOLDERPROPS* props) override {
        return guarded([&] {
            auto store = opened();
            if (!store)
                return E_UNEXPECTED;
            if (!props || props->cbSize != kFolderPropsSize)
                return E_INVALIDARG;
            std::lock_guard guard(mutex_);
            auto walk = folderWalks_.find(enumeration);
            if (walk == folderWalks_.end())
                return E_INVALIDARG;
            return advance(*store, walk->second, *props);
        });
    }

    HRESULT GetSubFolderClose(HENUMSTORE enumeration) override {
        std::lock_guard guard(mutex_);
        return folderWalks_.erase(enumeration) ? S_OK : E_INVALIDARG;
    }

private:
    // folders is the snapshot from TopLevelFolders; next is the index of the next one to count.
    struct FolderWalk {
        std::vector<MailStore::Folder> folders;
        std::size_t next;
    };

    // The shared_ptr is copied under the lock, so the caller keeps the store alive and works on it
    // without holding mutex_.
    std::shared_ptr<MailStore> opened() {
        std::lock_guard guard(mutex_);
        return store_;
    }

    // Folders that vanish during a walk are skipped.
    static HRESULT advance(MailStore& store, FolderWalk& walk, FOLDERPROPS& props) {
        // A folder whose count fails is passed over, and the walk moves on to the next one.
        while (walk.next < walk.folders.size())
            if (fillCounted(store, walk.folders[walk.next++], props))
                return S_OK;
        return S_FALSE;
    }

    static HRESULT move(MaildirFolder& from, MaildirFolder& to, MESSAGEID id) {
        // Moving into the same directory moves nothing: it answers S_OK only when the message
        // exists there, and its id does not change.
        if (from.dir() == to.dir())
            return from.index().Locate(id, nullptr, nullptr) ? S_OK : E_FAIL;
        // The file may be renamed by a mail client between looking it up and
        // moving it: look again, a few times.
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string relative, moved;
            if (!from.index().Locate(id, &relative, nullptr))
                return E_FAIL; // no such message
            // A file of the same base name already in the destination (a
            // copy another program made) would be taken for this message:
            // the moved file then gets a name of its own.
            to.index().Sync();
            // relative is "new/NAME" or "cur/NAME"; the part after the first '/' is the file name,
            // e.g. "cur/abc:2,S" gives "abc:2,S".
            std::string name = relative.substr(relative.find('/') + 1);
            // A nonzero id for that base name in the destination means another file there already
            // holds it, so MoveFile is told to give the moved file a name of its own.
            bool clash = to.index().UidOf(maildir::BaseName(name)) != 0;
            int error = maildir::MoveFile(from.dir(), relative, to.dir(), moved, clash);
            // The file was renamed in the source after Locate, so the loop looks it up again.
            if (error == ENOENT)
                continue;
            if (error != 0) {
                LogLine("store", "cannot move " + from.dir() + "/" + relative + " to " + to.dir() +
                                     ": " + std::strerror(error));
                return E_FAIL;
            }
            // The message must have its id in the destination before it
            // leaves the source's list; otherwise it goes back, under the id
            // it had (its name there is free: it was just taken from there).
            std::string movedName = moved.substr(moved.find('/') + 1);
            if (!to.index().Sync() || to.index().UidOf(maildir::BaseName(movedName)) == 0) {
                // The source id is still valid here because Forget has not run yet, so the file
                // goes back under its old relative name.
                int undo = maildir::MoveFileAs(to.dir(), moved, from.dir(), relative);
                LogLine("store",
                        "the message moved into " + to.dir() +
                            " got no id there (its id list cannot be written)" +
                            (undo == 0 ? "; it was put back into " + from.dir()
                                       : "; it stays there as " + moved +
                                             " and could not be put back: " + std::strerror(undo)));
                return E_FAIL;
            }
            // The source forgets the id only after the destination has given the message one of
            // its own.
            from.index().Forget(id);
            return S_OK;
        }
        // Reached only after three ENOENT races in a row.
        return E_FAIL;
    }

    // The source is left untouched. The copy arrives as a new message in the destination's new/,
    // and its new id is not reported to the caller.
    static HRESULT copy(MaildirFolder& from, MaildirFolder& to, MESSAGEID id) {
        int fd = from.index().Open(id);
        if (fd < 0)
            return E_FAIL;
        IStream* stream = CreateFileStream(fd);
        std::string text;
        HRESULT read = ReadStreamToEnd(stream, text);
        // The stream is released as soon as the text is read, whether or not the read succeeded.
        stream->Release();
        if (Failed(read))
            return read;
        MESSAGEID copied = 0;
        return to.Deliver(text, copied);
    }

    std::mutex mutex_;
    std::shared_ptr<MailStore> store_;
    std::map<HENUMSTORE, FolderWalk> folderWalks_;
    HENUMSTORE lastWalk_ = 0;
};

} // namespace

// The returned namespace is not yet open: every call except Initialize answers E_UNEXPECTED until
// Initialize succeeds.
HRESULT CreateMaildirNamespace(REFIID iid, void** object) {
    return guarded([&] {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IStoreNamespace))
            return E_NOINTERFACE;
        *object = static_cast<IStoreNamespace*>(MakeObject<MaildirNamespace>());
        return S_OK;
    });
}

} // namespace platform
