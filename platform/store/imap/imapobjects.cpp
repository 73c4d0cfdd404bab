// The store namespace and folder objects over an IMAP account.
//
// Walks. GetFirstMessage takes the ids of the folder's messages as they are
// at that moment; GetNextMessage gives them one by one, skipping any that
// left the folder meanwhile. Texts are fetched ahead in batches (up to
// kBatchMessages messages or kBatchBytes, at least one message), so that a
// walk costs one round trip per batch instead of one per message; a text is
// dropped from memory as soon as it has been read.
//
// getMessage asks for a message's properties and then opens it: the text
// fetched for the properties is kept for the open that follows.
//
// A folder opened with a provisional id (see ImapStore) looks for its
// mailbox at every call until the store has bound it; until then it answers
// as a folder the server cannot be asked about.
//
// No exception leaves these objects: every operation answers a result code.
#include "platform/store/imap/imapaccount.h"
#include "platform/store/imap/imaplog.h"
#include "platform/store/imap/imapstore.h"
#include "platform/store/storeapi.h"
#include "platform/store/stream.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>

namespace platform::imap {
namespace {

// Together with kBatchBytes, bounds one batch in fetchAhead. For messages of 204,800 bytes each,
// the byte cap stops first: 40 of them make 8,192,000 bytes, and a 41st would pass 8,388,608.
constexpr std::size_t kBatchMessages = 64;
// 8 MiB. A single message larger than this is still fetched, alone, because the cap is checked
// only once a batch holds one message.
constexpr std::uint64_t kBatchBytes = 8u << 20;
// When GetMessageProperties finds this many texts waiting in read_, it drops them all rather than
// only the oldest.
constexpr std::size_t kReadKept = 16;

// Every interface method runs its body through this: bad_alloc answers E_OUTOFMEMORY and any other
// exception E_FAIL, so no exception crosses the interface.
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

bool validList(const MESSAGEIDLIST* list) {
    // An empty list with a null array passes, so the loops over it do nothing and answer S_OK. A
    // count above zero with a null array is refused.
    return list && list->cbSize == kMessageIdListSize && (list->cMsgs == 0 || list->prgdwMsgId);
}

void fillFolderProps(const ImapStore::Folder& folder, FOLDERPROPS& props) {
    props.dwFolderId = folder.id;
    props.cSubFolders = 0;
    props.sfType = folder.kind;
    props.cUnread = folder.unread;
    props.cMessage = folder.total;
    // The name is cut to kFolderNameMax bytes and terminated at index n, so szName must hold
    // kFolderNameMax + 1 chars. cSubFolders is always 0 because only top-level folders are
    // offered.
    std::size_t n = std::min(folder.display.size(), kFolderNameMax);
    std::memcpy(props.szName, folder.display.data(), n);
    props.szName[n] = '\0';
}

// Zero is skipped, even after the counter wraps, because GetFirst* writes 0 as "no enumeration".
// Each object counts on its own, so handles are only meaningful for the object that made them.
HENUMSTORE nextHandle(HENUMSTORE& counter) {
    if (++counter == 0)
        ++counter;
    return counter;
}

// Copies the text into a new memory stream. A short write releases the stream, answers an error
// and leaves object unset.
HRESULT streamOf(std::string text, void** object) {
    IStream* stream = nullptr;
    HRESULT made = CreateStreamOnHGlobal(nullptr, 1, &stream);
    if (Failed(made) || !stream)
        return Failed(made) ? made : E_OUTOFMEMORY;
    ULONG written = 0;
    HRESULT wrote = stream->Write(text.data(), static_cast<ULONG>(text.size()), &written);
    if (Failed(wrote) || written != text.size()) {
        stream->Release();
        return Failed(wrote) ? wrote : E_OUTOFMEMORY;
    }
    // Writing left the position at the end; without this seek, a reader would get no bytes.
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
    *object = stream;
    return S_OK;
}

// Each folder object shares the store with the namespace and with other folders.
class ImapFolder final : public RefCounted<IStoreFolder> {
public:
    ImapFolder(std::shared_ptr<ImapStore> store, ImapStore::Folder folder)
        : store_(std::move(store)), folder_(std::move(folder)) {}

    // Tells the store that this object is gone: it is the same pointer that Register and
    // Unregister pass.
    ~ImapFolder() override { store_->RemoveOwner(this); }

    // The folder as far as it is known now.
    ImapStore::Folder current() {
        std::lock_guard guard(folderMutex_);
        // A provisional folder tries Bind at each call until Bind succeeds, then keeps what Bind
        // returned. The copy returned lets callers work without holding folderMutex_.
        if (folder_.provisional) {
            ImapStore::Folder bound;
            if (store_->Bind(folder_.id, bound))
                folder_ = std::move(bound);
        }
        return folder_;
    }
    // Resolves again at each call, so a loop that calls it per message picks up a binding made
    // midway.
    std::string mailbox() { return current().mailbox; }

    // Counts are asked of the store each time, not cached.
    HRESULT GetFolderProperties(DWORD, FOLDERPROPS* props) override {
        return guarded([&] {
            if (!props || props->cbSize != kFolderPropsSize)
                return E_INVALIDARG;
            ImapStore::Folder folder = current();
            HRESULT counted = store_->Counts(folder.mailbox, folder.total, folder.unread);
            if (Failed(counted))
                return counted;
            // A folder not yet bound keeps the kind it was opened with.
            if (!folder.provisional)
                folder.kind = store_->SpecialKindOf(folder.mailbox);
            fillFolderProps(folder, *props);
            return S_OK;
        });
    }

    HRESULT GetMessageProperties(MESSAGEID id, DWORD, MESSAGEPROPS* props) override {
        return guarded([&] {
            if (!props || props->cbSize != kMessagePropsSize)
                return E_INVALIDARG;
            std::string text;
            HRESULT found = store_->Text(mailbox(), id, text);
            // Any answer other than S_OK, success codes included, is passed back with props
            // untouched.
            if (found != S_OK)
                return found;
            props->dwMessageId = id;
            props->cbMessage = text.size();
            std::lock_guard guard(mutex_);
            // A text is kept for the OpenMessage expected next, and handed over only once.
            if (read_.size() >= kReadKept)
                read_.clear(); // properties asked for and never opened: fetched again if asked
            read_[id] = std::move(text);
            return S_OK;
        });
    }

    // Only resets the two fields that are set here; the text lives in read_, not in props.
    HRESULT FreeMessageProperties(MESSAGEPROPS* props) override {
        if (!props)
            return E_POINTER;
        props->dwMessageId = 0;
        props->cbMessage = 0;
        return S_OK;
    }

    // Stops at the first failure, and deletions already made stand. A success other than S_OK is
    // remembered while the rest are tried: S_OK, S_FALSE, S_OK answers S_FALSE.
    HRESULT DeleteMessages(MESSAGEIDLIST* list, DWORD, IProgressNotify*) override {
        return guarded([&] {
            if (!validList(list))
                return E_INVALIDARG;
            HRESULT all = S_OK; // S_FALSE: not all done (the server cannot be reached)
            for (ULONG i = 0; i < list->cMsgs; ++i) {
                HRESULT result = store_->Delete(mailbox(), list->prgdwMsgId[i]);
                if (Failed(result))
                    return result;
                if (result != S_OK)
                    all = result;
            }
            return all;
        });
    }

    HRESULT OpenMessage(MESSAGEID id, REFIID iid, void** object) override {
        return guarded([&] {
            if (!object)
                return E_POINTER;
            *object = nullptr;
            if (!(iid == IID_IStream))
                return E_NOINTERFACE;
            // takeRead removes the kept text, so opening the same id twice fetches it the second
            // time.
            std::optional<std::string> text = takeRead(id);
            if (!text) {
                std::string fetched;
                HRESULT found = store_->Text(mailbox(), id, fetched);
                // Unlike GetMessageProperties, any answer but S_OK from the store becomes E_FAIL
                // here.
                if (found != S_OK)
                    return E_FAIL;
                text = std::move(fetched);
            }
            return streamOf(std::move(*text), object);
        });
    }

    HRESULT SaveMessage(REFIID iid, void* object, DWORD, MESSAGEID* newId) override {
        // As in the Maildir store, the new message arrives unread and the
        // flags are not used.
        return guarded([&] {
            if (!(iid == IID_IStream))
                return E_NOINTERFACE;
            if (!object || !newId)
                return E_POINTER;
            std::string text;
            // The interface is checked before the pointers. The whole stream is read into memory
            // before Append, and newId is written only on success.
            HRESULT read = ReadStreamToEnd(static_cast<IStream*>(object), text);
            if (Failed(read))
                return read;
            MESSAGEID id = 0;
            HRESULT saved = store_->Append(mailbox(), text, id);
            if (Succeeded(saved))
                *newId = id;
            return saved;
        });
    }

    HRESULT RegisterNotification(DWORD, STOREHWND window) override {
        return guarded([&] {
            // A zero window is refused here, but not in UnregisterNotification.
            if (window == 0)
                return E_INVALIDARG;
            return store_->Register(this, current(), window);
        });
    }

    HRESULT UnregisterNotification(DWORD, STOREHWND window) override {
        return guarded([&] { return store_->Unregister(this, current(), window); });
    }

    // The message list is taken once. If no message is handed out (S_FALSE or failure), no handle
    // is kept and *enumeration stays 0, so only an S_OK answer needs GetMessageClose.
    HRESULT GetFirstMessage(DWORD, DWORD, MESSAGEID first, MESSAGEPROPS* props,
                            HENUMSTORE* enumeration) override {
        return guarded([&] {
            if (!enumeration)
                return E_POINTER;
            *enumeration = 0;
            if (!props || props->cbSize != kMessagePropsSize)
                return E_INVALIDARG;
            Walk walk;
            walk.mailbox = mailbox();
            HRESULT listed = store_->Messages(walk.mailbox, walk.messages);
            if (Failed(listed))
                return listed;
            // erase_if keeps ids at or above first: with ids 3, 7, 9 and first 7, the walk holds 7
            // and 9.
            if (first != MESSAGEID_FIRST)
                std::erase_if(walk.messages,
                              [first](const ImapStore::Message& m) { return m.id < first; });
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

    HRESULT GetNextMessage(HENUMSTORE enumeration, DWORD, MESSAGEPROPS* props) override {
        return guarded([&] {
            if (!props || props->cbSize != kMessagePropsSize)
                return E_INVALIDARG;
            // The walk is taken out of the map while advance runs, because advance may wait on the
            // server and locks mutex_ itself, and std::mutex cannot be locked twice by one thread.
            // Meanwhile, another call on the same handle answers E_INVALIDARG.
            Walk walk;
            {
                std::lock_guard guard(mutex_);
                auto found = walks_.find(enumeration);
                if (found == walks_.end())
                    return E_INVALIDARG;
                walk = std::move(found->second);
                walks_.erase(found);
            }
            HRESULT result = advance(walk, *props);
            std::lock_guard guard(mutex_);
            // The walk goes back even after S_FALSE or a failure, so the handle stays valid until
            // GetMessageClose.
            walks_.emplace(enumeration, std::move(walk));
            return result;
        });
    }

    HRESULT GetMessageClose(HENUMSTORE enumeration) override {
        std::lock_guard guard(mutex_);
        // An unknown or already closed handle answers E_INVALIDARG. Texts already moved into read_
        // stay there.
        return walks_.erase(enumeration) ? S_OK : E_INVALIDARG;
    }

private:
    // messages is the list as it was at GetFirstMessage, next the index of the next one to hand
    // out, and ahead the texts of the current batch keyed by id.
    struct Walk {
        std::string mailbox;
        std::vector<ImapStore::Message> messages;
        std::size_t next = 0;
        std::map<MESSAGEID, std::string> ahead; // texts fetched ahead
    };

    std::optional<std::string> takeRead(MESSAGEID id) {
        std::lock_guard guard(mutex_);
        if (auto found = read_.find(id); found != read_.end()) {
            std::string text = std::move(found->second);
            read_.erase(found);
            return text;
        }
        return std::nullopt;
    }

    HRESULT fetchAhead(Walk& walk) {
        std::vector<MESSAGEID> ids;
        std::uint64_t bytes = 0;
        // The batch starts at next and stops at kBatchMessages ids or before the bytes would pass
        // kBatchBytes.
        for (std::size_t i = walk.next; i < walk.messages.size() && ids.size() < kBatchMessages;
             ++i) {
            if (!ids.empty() && bytes + walk.messages[i].size > kBatchBytes)
                break;
            bytes += walk.messages[i].size;
            ids.push_back(walk.messages[i].id);
        }
        // Texts left over from the previous batch are dropped here. advance takes an id missing
        // from what Texts fills in as having left the folder.
        walk.ahead.clear();
        return store_->Texts(walk.mailbox, ids, walk.ahead);
    }

    HRESULT advance(Walk& walk, MESSAGEPROPS& props) {
        // next moves on before the lookup, so a message found missing is not tried again. With
        // messages 4, 5, 6 and a batch returning only 4 and 6: the first call gives 4. The second
        // finds 5 absent, fetches a new batch from 5, still misses it, and gives 6.
        while (walk.next < walk.messages.size()) {
            MESSAGEID id = walk.messages[walk.next].id;
            if (!walk.ahead.count(id)) {
                HRESULT fetched = fetchAhead(walk);
                if (Failed(fetched))
                    return fetched;
            }
            ++walk.next;
            auto text = walk.ahead.find(id);
            if (text == walk.ahead.end())
                continue; // it left the folder meanwhile
            props.dwMessageId = id;
            props.cbMessage = text->second.size();
            // The text moves to read_ for OpenMessage; props carry only the id and the size in
            // bytes. mutex_ is held only for this store into read_.
            std::lock_guard guard(mutex_);
            read_[id] = std::move(text->second);
            walk.ahead.erase(text);
            return S_OK;
        }
        return S_FALSE;
    }

    std::shared_ptr<ImapStore> store_;
    // Guards folder_ alone. mutex_ guards walks_, read_ and lastWalk_.
    std::mutex folderMutex_;
    ImapStore::Folder folder_;
    std::mutex mutex_;
    std::map<HENUMSTORE, Walk> walks_;
    std::map<MESSAGEID, std::string> read_; // texts fetched, waiting for OpenMessage
    HENUMSTORE lastWalk_ = 0;
};

// Made either empty, reading the account from the settings at Initialize, or preset with an
// endpoint. Methods other than Initialize get the store through opened() and answer E_UNEXPECTED
// until Initialize has succeeded.
class ImapNamespace final : public RefCounted<IStoreNamespace> {
public:
    ImapNamespace() = default;
    ImapNamespace(Endpoint endpoint, std::string stateFolder, StoreOptions options)
        : preset_(true), endpoint_(std::move(endpoint)), stateFolder_(std::move(stateFolder)),
          options_(std::move(options)) {}

    HRESULT Initialize(STOREHWND, DWORD) override {
        return guarded([&] {
            std::lock_guard guard(mutex_);
            // A second Initialize answers S_FALSE and keeps the first store. A failure leaves
            // store_ null, so Initialize can be tried again.
            if (store_)
                return S_FALSE;
            if (!preset_ && !configure())
                return E_FAIL;
            // The program starts with the desktop session, maybe before the
            // network is up: it works on while the server cannot be reached.
            if (!preset_)
                options_.openOffline = true;
            // Only the namespace configured from the settings is forced to open offline; a preset
            // one keeps the caller's option. mutex_ stays held during Open, so opened() waits for
            // it.
            auto store = std::make_shared<ImapStore>(endpoint_, stateFolder_, options_);
            std::string error;
            if (!store->Open(error)) {
                qCWarning(lcImap) << "cannot open the mail store on" << endpoint_.host.c_str()
                                  << ":" << error.c_str();
                return E_FAIL;
            }
            store_ = std::move(store);
            return S_OK;
        });
    }

    HRESULT OpenSpecialFolder(std::int32_t kind, DWORD, IStoreFolder** folder) override {
        return guarded([&] {
            if (!folder)
                return E_POINTER;
            *folder = nullptr;
            auto store = opened();
            if (!store)
                return E_UNEXPECTED;
            ImapStore::Folder found;
            // A success other than S_OK becomes E_FAIL, so the caller gets either a folder with
            // S_OK or a failure. Each call makes a new folder object over the shared store.
            HRESULT result = store->SpecialFolder(kind, true, found);
            if (result != S_OK)
                return Failed(result) ? result : E_FAIL;
            *folder = MakeObject<ImapFolder>(store, std::move(found));
            return S_OK;
        });
    }

    HRESULT OpenFolder(STOREFOLDERID id, DWORD, IStoreFolder** folder) override {
        return guarded([&] {
            if (!folder)
                return E_POINTER;
            *folder = nullptr;
            auto store = opened();
            if (!store)
                return E_UNEXPECTED;
            ImapStore::Folder found;
            // The root is not a folder that can be opened, and an id unknown to the store answers
            // E_INVALIDARG.
            if (id == FOLDERID_ROOT || Failed(store->FolderById(id, found)))
                return E_INVALIDARG;
            *folder = MakeObject<ImapFolder>(store, std::move(found));
            return S_OK;
        });
    }

    HRESULT CreateFolder(STOREFOLDERID parent, const char* name, DWORD,
                         STOREFOLDERID* newId) override {
        return guarded([&] {
            auto store = opened();
            if (!store)
                return E_UNEXPECTED;
            if (!name)
                return E_POINTER;
            // newId is optional, and it is written only on success.
            if (parent != FOLDERID_ROOT)
                return E_INVALIDARG; // nested folders are not offered
            ImapStore::Folder made;
            HRESULT result = store->CreateFolder(name, made);
            if (Succeeded(result) && newId)
                *newId = made.id;
            return result;
        });
    }

    HRESULT GetFolderProperties(STOREFOLDERID id, DWORD, FOLDERPROPS* props) override {
        return guarded([&] {
            auto store = opened();
            if (!store)
                return E_UNEXPECTED;
            if (!props || props->cbSize != kFolderPropsSize)
                return E_INVALIDARG;
            ImapStore::Folder found;
            if (id == FOLDERID_ROOT || Failed(store->FolderById(id, found)))
                return E_INVALIDARG;
            // Unlike the folder's own GetFolderProperties, the kind is not refreshed: it stays as
            // FolderById gave it.
            HRESULT counted = store->Counts(found.mailbox, found.total, found.unread);
            if (Failed(counted))
                return counted;
            fillFolderProps(found, *props);
            return S_OK;
        });
    }

    HRESULT CopyMoveMessages(IStoreFolder* source, IStoreFolder* destination, MESSAGEIDLIST* list,
                             DWORD flags, DWORD, IProgressNotify*) override {
        return guarded([&] {
            auto store = opened();
            // Both folders must be objects made in this file; a folder object of another kind
            // answers E_INVALIDARG.
            auto* from = dynamic_cast<ImapFolder*>(source);
            auto* to = dynamic_cast<ImapFolder*>(destination);
            if (!store)
                return E_UNEXPECTED;
            if (!from || !to || !validList(list))
                return E_INVALIDARG;
            HRESULT all = S_OK; // S_FALSE: not all done (the server cannot be reached)
            for (ULONG i = 0; i < list->cMsgs; ++i) {
                // CMF_MOVE chooses Move, otherwise Copy. Both mailboxes are resolved again for
                // each message.
                HRESULT result =
                    (flags & CMF_MOVE)
                        ? store->Move(from->mailbox(), to->mailbox(), list->prgdwMsgId[i])
                        : store->Copy(from->mailbox(), to->mailbox(), list->prgdwMsgId[i]);
                if (Failed(result))
                    return result;
                if (result != S_OK)
                    all = result;
            }
            return all;
        });
    }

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
            // Only the root has children, so any other parent lists nothing and gets no handle.
            if (parent != FOLDERID_ROOT)
                return S_FALSE; // nested folders are never offered
            FolderWalk walk;
            HRESULT listed = store->TopLevelFolders(walk.folders);
            if (Failed(listed))
                return listed;
            if (walk.folders.empty())
                return S_FALSE;
            // The first folder is handed out here, so the walk is stored with next at 1. An empty
            // folder list answers S_FALSE with no handle.
            fillFolderProps(walk.folders[walk.next++], *props);
            std::lock_guard guard(mutex_);
            HENUMSTORE handle = nextHandle(lastWalk_);
            folderWalks_.emplace(handle, std::move(walk));
            *enumeration = handle;
            return S_OK;
        });
    }

    HRESULT GetNextSubFolder(HENUMSTORE enumeration, FOLDERPROPS* props) override {
        return guarded([&] {
            if (!props || props->cbSize != kFolderPropsSize)
                return E_INVALIDARG;
            // The lock is held throughout, since the list is already in memory and no server call
            // happens. At the end, S_FALSE is answered and the handle stays open until
            // GetSubFolderClose.
            std::lock_guard guard(mutex_);
            auto walk = folderWalks_.find(enumeration);
            if (walk == folderWalks_.end())
                return E_INVALIDARG;
            if (walk->second.next >= walk->second.folders.size())
                return S_FALSE;
            fillFolderProps(walk->second.folders[walk->second.next++], *props);
            return S_OK;
        });
    }

    HRESULT GetSubFolderClose(HENUMSTORE enumeration) override {
        std::lock_guard guard(mutex_);
        return folderWalks_.erase(enumeration) ? S_OK : E_INVALIDARG;
    }

private:
    // The top-level folders with their counts as listed at GetFirstSubFolder; later changes are
    // not seen.
    struct FolderWalk {
        std::vector<ImapStore::Folder> folders;
        std::size_t next = 0;
    };

    // The account from the settings and its password; what is missing is
    // logged, and the store then fails to open.
    bool configure() {
        Account account = LoadAccount();
        std::string missing;
        if (!account.Complete(missing)) {
            qCWarning(lcImap) << "the IMAP account has no" << missing.c_str()
                              << "- set it with `tarnix store account set`";
            return false;
        }
        std::string password, error;
        if (!ReadPassword(account, password, error)) {
            qCWarning(lcImap) << "no password for the IMAP account:" << error.c_str();
            return false;
        }
        endpoint_ = EndpointOf(account, std::move(password));
        stateFolder_ = LocalStateFolder(account);
        // checkInterval becomes the smaller of one minute and the idle renewal: a renewal of 29
        // minutes gives one minute, and one of 30 seconds gives 30 seconds.
        options_.watcher.idleRenew = std::chrono::seconds(account.EffectiveIdleRenew());
        // A network that drops quiet connections sooner wants the folders
        // checked sooner too.
        options_.checkInterval = std::min<std::chrono::milliseconds>(std::chrono::minutes(1),
                                                                     options_.watcher.idleRenew);
        return true;
    }

    // A copy of the pointer taken under the lock keeps the store alive for the call. It is null
    // before a successful Initialize.
    std::shared_ptr<ImapStore> opened() {
        std::lock_guard guard(mutex_);
        return store_;
    }

    // True only through the constructor that takes an endpoint; it decides whether Initialize
    // reads the settings.
    const bool preset_ = false;
    Endpoint endpoint_;
    std::string stateFolder_;
    StoreOptions options_;
    std::mutex mutex_;
    std::shared_ptr<ImapStore> store_;
    std::map<HENUMSTORE, FolderWalk> folderWalks_;
    HENUMSTORE lastWalk_ = 0;
};

} // namespace

// The namespace reads the account from the settings at Initialize; only IID_IStoreNamespace is
// offered.
HRESULT CreateImapNamespace(REFIID iid, void** object) {
    return guarded([&] {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IStoreNamespace))
            return E_NOINTERFACE;
        *object = static_cast<IStoreNamespace*>(MakeObject<ImapNamespace>());
        return S_OK;
    });
}

// The endpoint, folder and options are used as given, and openOffline is left as the caller set
// it.
HRESULT CreateImapNamespaceFor(Endpoint endpoint, std::string stateFolder, StoreOptions options,
                               REFIID iid, void** object) {
    return guarded([&] {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IStoreNamespace))
            return E_NOINTERFACE;
        *object = static_cast<IStoreNamespace*>(MakeObject<ImapNamespace>(
            std::move(endpoint), std::move(stateFolder), std::move(options)));
        return S_OK;
    });
}

} // namespace platform::imap
