/*
 * Implements the store library's operations on an IStoreNamespace COM object. OpenStore creates
 * and initialises the namespace and registers its context in Handles; the folder and message calls
 * look up that context and the IStoreFolder objects opened under it. Folders are found by special
 * name or by walking the root's direct children. A message walk keeps one enumeration per folder
 * handle in the store's enumTable, so GetFirstMessage must precede GetNextMessage, and CloseFolder
 * ends the walk. Failures are written to the Report with a caption; returned text is malloc'd and
 * released with FreeMem.
 */
#include "storelib/StoreOperations.h"

#include <cstdlib>
#include <cstring>

namespace storvane {
namespace {

using namespace platform;

// Lets CoCreateInstance use either an in-process or a local server.
constexpr DWORD kContextInprocOrLocal = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER; // 5

constexpr const char* kStorageError = "Storage Error";
// A separate caption string, used only when Initialize fails, so a caller matching caption text
// tells that failure from the others.
constexpr const char* kStorageErrorTypo = "StOrage Error";
constexpr const char* kClientError = "Outlook Express Error";
constexpr const char* kMessageFrom = "Message From";

struct SpecialName {
    const char* name;
    std::int32_t kind;
};
// Matched with strcmp, so "inbox" is not special and is searched for as a display name.
constexpr SpecialName kSpecialNames[] = {
    {"Inbox", FOLDER_INBOX},     {"Outbox", FOLDER_OUTBOX}, {"Sent", FOLDER_SENT},
    {"Deleted", FOLDER_DELETED}, {"Draft", FOLDER_DRAFT},
};

// The namespace of an initialised store, else null.
IStoreNamespace* namespaceOf(const Handles& handles, StoreHandle store) {
    StoreContext* context = handles.Store(store);
    // OpenStore registers a context even when it fails; such a context has initialised != 1 and
    // counts as absent here.
    return context && context->initialised == 1 ? context->storeNamespace : nullptr;
}

FOLDERPROPS folderProps() {
    FOLDERPROPS props{};
    // Zeroed apart from cbSize, which the store needs set before the struct is filled.
    props.cbSize = kFolderPropsSize;
    return props;
}

MESSAGEPROPS messageProps() {
    MESSAGEPROPS props{};
    props.cbSize = kMessagePropsSize;
    return props;
}

MESSAGEIDLIST oneMessage(const MessageId& id) {
    // The list points at the caller's id, so it is only good while that id lives; each caller uses
    // it at once.
    return MESSAGEIDLIST{kMessageIdListSize, 1, &id};
}

// Walks the folders directly under the root, calling `visit` with each one's
// properties until it answers false. A failing walk shows nothing.
template <typename Visit>
void walkTopFolders(IStoreNamespace* storeNamespace, Visit visit) {
    FOLDERPROPS props = folderProps();
    HENUMSTORE enumeration = 0;
    HRESULT result = storeNamespace->GetFirstSubFolder(FOLDERID_ROOT, &props, &enumeration);
    // S_FALSE means no (further) subfolder, and a zero enumeration also stops the walk; props from
    // a call that ended the walk are never visited.
    while (!Failed(result) && result != S_FALSE && enumeration != 0) {
        if (!visit(props))
            break;
        result = storeNamespace->GetNextSubFolder(enumeration, &props);
    }
    // The enumeration is closed whenever one was opened, also when the visitor stopped early.
    if (enumeration != 0)
        storeNamespace->GetSubFolderClose(enumeration);
}

// The folder id a name finds: a special folder by its special name, else the
// first folder directly under the root whose display name is the name, byte
// for byte. 0 when none.
STOREFOLDERID findFolderId(IStoreNamespace* storeNamespace, const char* name, Report& report) {
    for (const SpecialName& special : kSpecialNames) {
        // A special name is looked up only as a special folder; if opening it fails, the report is
        // filled and the name is not tried as a display name.
        if (std::strcmp(name, special.name) != 0)
            continue;
        IStoreFolder* folder = nullptr;
        if (Failed(storeNamespace->OpenSpecialFolder(special.kind, 0, &folder)) || !folder) {
            report.Fail("Could not open special folder.", kClientError);
            return 0;
        }
        FOLDERPROPS props = folderProps();
        HRESULT result = folder->GetFolderProperties(0, &props);
        // The folder is released before the result is checked, so a failure does not leave it
        // referenced.
        folder->Release();
        if (Failed(result)) {
            report.Fail("Could not get special folder properties.", kClientError);
            return 0;
        }
        return props.dwFolderId;
    }
    STOREFOLDERID found = 0;
    // A failing walk returns 0 without touching the report, the same as a name that is not there.
    walkTopFolders(storeNamespace, [&](const FOLDERPROPS& props) {
        if (std::strcmp(props.szName, name) == 0) {
            found = props.dwFolderId;
            return false;
        }
        return true;
    });
    return found;
}

// The text of a message: one allocation of its size plus one, one Read.
char* readText(IStoreFolder* folder, MessageId id, Report& report) {
    void* object = nullptr;
    if (Failed(folder->OpenMessage(id, IID_IStream, &object)) || !object) {
        report.Fail("Error opening message.", kClientError);
        return nullptr;
    }
    auto* stream = static_cast<IStream*>(object);
    STATSTG statistics{};
    // The result of Stat is not checked; statistics starts zeroed, so a failing Stat yields size 0
    // and an empty text.
    stream->Stat(&statistics, STATFLAG_DEFAULT);
    // Only the low 32 bits are used: a stream of 4 GiB plus 10 bytes reads as 10 bytes.
    auto size = static_cast<std::uint32_t>(statistics.cbSize); // its low 32 bits
    // Adding one in size_t keeps a size of 0xFFFFFFFF from wrapping to a zero-byte allocation.
    auto* text = static_cast<char*>(std::malloc(std::size_t{size} + 1));
    ULONG read = 0;
    // Rejecting read > size keeps the terminator written below inside the buffer; a short read
    // ends the text at what arrived.
    if (!text || Failed(stream->Read(text, size, &read)) || read > size) {
        report.Fail("Error reading message.", kClientError);
        std::free(text);
        stream->Release();
        return nullptr;
    }
    text[read] = '\0';
    stream->Release();
    return text;
}

} // namespace

StoreHandle OpenStore(Handles& handles, Report& report) {
    // Every path ends in AddStore, so even a failed open yields a handle, whose uninitialised
    // context namespaceOf rejects and CloseStore can still remove.
    auto context = std::make_unique<StoreContext>();
    if (Failed(CoInitialize(nullptr))) {
        report.Fail("Error CoInitialize.", kStorageError);
    } else {
        void* object = nullptr;
        if (Failed(CoCreateInstance(CLSID_StoreNamespace, nullptr, kContextInprocOrLocal,
                                    IID_IStoreNamespace, &object)) ||
            !object) {
            report.Fail("Error creating IStoreNamespace.", kStorageError);
        } else {
            auto* storeNamespace = static_cast<IStoreNamespace*>(object);
            if (Failed(storeNamespace->Initialize(0, 0))) {
                report.Fail("Error initializing IStoreNamespace.", kStorageErrorTypo);
                // On Initialize failure the namespace is released here, since the context never
                // received it.
                storeNamespace->Release();
            } else {
                context->storeNamespace = storeNamespace;
                context->initialised = 1;
            }
        }
    }
    return handles.AddStore(std::move(context));
}

void CloseStore(Handles& handles, StoreHandle store) {
    // An unknown store handle is ignored.
    if (!handles.Store(store))
        return;
    // Folders the caller left open go with their store: nothing of the store
    // (its watcher thread included) may outlive it.
    for (FolderHandle folder : handles.FoldersOf(store))
        CloseFolder(handles, store, folder);
    handles.TakeStore(store); // releases the namespace when it was initialised
}

char* GetFolderNames(Handles& handles, StoreHandle store) {
    IStoreNamespace* storeNamespace = namespaceOf(handles, store);
    if (!storeNamespace)
        return nullptr;
    std::size_t total = 0;
    // The first walk sizes the text: "Inbox" and "Work" need 6 + 5 = 11 bytes, plus one for the
    // terminator.
    walkTopFolders(storeNamespace, [&](const FOLDERPROPS& props) {
        total += std::strlen(props.szName) + 1;
        return true;
    });
    auto* text = static_cast<char*>(std::malloc(total + 1));
    if (!text)
        return nullptr;
    // The second walk may meet folders made since the first: what does not
    // fit the text sized by the first walk is left out, never written past it.
    std::size_t used = 0;
    walkTopFolders(storeNamespace, [&](const FOLDERPROPS& props) {
        std::size_t length = std::strlen(props.szName);
        // A name that would run past the first walk's total ends this walk.
        if (used + length + 1 > total)
            return false;
        std::memcpy(text + used, props.szName, length);
        text[used + length] = ';';
        used += length + 1;
        return true;
    });
    // The result keeps a separator after every name, as "Inbox;Work;"; a store with no top folders
    // gives "".
    text[used] = '\0';
    return text;
}

std::int32_t FolderExists(Handles& handles, StoreHandle store, const char* name, Report& report) {
    IStoreNamespace* storeNamespace = namespaceOf(handles, store);
    if (!storeNamespace || !name)
        return 0;
    // A failed special-folder look-up answers 0 with the report filled; a missing folder answers 0
    // with it untouched.
    return findFolderId(storeNamespace, name, report) != 0 ? 1 : 0;
}

std::int32_t CreateFolder(Handles& handles, StoreHandle store, const char* name, Report& report) {
    IStoreNamespace* storeNamespace = namespaceOf(handles, store);
    if (!storeNamespace || !name)
        return 0;
    // A name that finds a folder, or whose look-up failed (and said so), is
    // not created.
    if (findFolderId(storeNamespace, name, report) != 0 || report.box())
        return 0;
    STOREFOLDERID newId = 0;
    // New folders are always made directly under the root, where findFolderId's walk can find
    // them.
    if (Failed(storeNamespace->CreateFolder(FOLDERID_ROOT, name, 0, &newId))) {
        report.Fail("Error creating folder.", kClientError);
        return 0;
    }
    return 1;
}

char* GetFolderDisplayName(Handles& handles, StoreHandle store, const char* name, Report& report) {
    IStoreNamespace* storeNamespace = namespaceOf(handles, store);
    if (!storeNamespace || !name)
        return nullptr;
    const STOREFOLDERID id = findFolderId(storeNamespace, name, report);
    if (id == 0)
        return nullptr;
    FOLDERPROPS props = folderProps();
    if (Failed(storeNamespace->GetFolderProperties(id, 0, &props))) {
        report.Fail("Could not get folder propertis.", kStorageError);
        return nullptr;
    }
    // strnlen is bounded by the array, so a name that fills szName without a terminator is still
    // copied whole and terminated here.
    const std::size_t length = strnlen(props.szName, sizeof props.szName);
    auto* text = static_cast<char*>(std::malloc(length + 1));
    if (!text)
        return nullptr;
    std::memcpy(text, props.szName, length);
    text[length] = '\0';
    return text;
}

FolderHandle OpenFolder(Handles& handles, StoreHandle store, const char* name, Report& report) {
    IStoreNamespace* storeNamespace = namespaceOf(handles, store);
    if (!storeNamespace || !name)
        return 0;
    STOREFOLDERID id = findFolderId(storeNamespace, name, report);
    if (id == 0)
        return 0;
    FOLDERPROPS props = folderProps();
    // The folder's properties are fetched again by id, and the id they give is the one opened.
    if (Failed(storeNamespace->GetFolderProperties(id, 0, &props))) {
        report.Fail("Could not get folder propertis.", kStorageError);
        return 0;
    }
    IStoreFolder* folder = nullptr;
    if (Failed(storeNamespace->OpenFolder(props.dwFolderId, 0, &folder)) || !folder) {
        report.Fail("Error opening folder.", kClientError);
        return 0;
    }
    return handles.AddFolder(store, folder);
}

void CloseFolder(Handles& handles, StoreHandle store, FolderHandle folder) {
    // TakeFolder removes the handle first, so closing the same handle twice finds nothing the
    // second time and returns.
    IStoreFolder* object = handles.TakeFolder(store, folder);
    if (!object)
        return;
    // The folder's message walk, if any, is closed and its table entry dropped before the folder
    // object is released.
    if (StoreContext* context = handles.Store(store);
        context && context->enumTable.Contains(folder)) {
        HENUMSTORE enumeration = context->enumTable.Find(folder);
        if (enumeration != 0)
            object->GetMessageClose(enumeration);
        context->enumTable.Remove(folder);
    }
    object->Release();
}

std::int32_t GetMessageCount(Handles& handles, StoreHandle store, FolderHandle folder,
                             Report& report) {
    // The folder is looked up only when its store is initialised; an unknown or closed handle
    // gives 0.
    IStoreFolder* object = namespaceOf(handles, store) ? handles.Folder(store, folder) : nullptr;
    if (!object)
        return 0;
    FOLDERPROPS props = folderProps();
    if (Failed(object->GetFolderProperties(0, &props))) {
        report.Fail("Error getting message count.", kClientError);
        return 0;
    }
    return static_cast<std::int32_t>(props.cMessage);
}

char* GetFirstMessage(Handles& handles, StoreHandle store, FolderHandle folder, MessageId* id,
                      Report& report) {
    StoreContext* context = handles.Store(store);
    IStoreFolder* object = namespaceOf(handles, store) ? handles.Folder(store, folder) : nullptr;
    if (!object)
        return nullptr;
    // context is non-null here, since namespaceOf found it initialised.
    EnumTable& table = context->enumTable;
    // A second walk on the same handle replaces the first, which would
    // otherwise stay open and keep its table entry until closeFolder.
    if (table.Contains(folder)) {
        if (HENUMSTORE old = table.Find(folder); old != 0)
            object->GetMessageClose(old);
        table.Remove(folder);
    }
    MESSAGEPROPS props = messageProps();
    HENUMSTORE enumeration = 0;
    HRESULT result = object->GetFirstMessage(0, 0, MESSAGEID_FIRST, &props, &enumeration);
    if (Failed(result)) {
        report.Fail("Couldn't get first message", kMessageFrom);
        return nullptr;
    }
    // When the table is full, the new enumeration is closed and props freed so nothing of this
    // walk stays open.
    if (!table.Add(folder, enumeration)) {
        // More walks open than the table holds: this one cannot be kept.
        if (enumeration != 0)
            object->GetMessageClose(enumeration);
        // props were only filled when a message was found, that is when the result is not S_FALSE.
        if (result != S_FALSE)
            object->FreeMessageProperties(&props);
        report.Fail("Couldn't get first message", kMessageFrom);
        return nullptr;
    }
    // An empty folder still keeps its table entry, so GetNextMessage can be called and gets null.
    if (result == S_FALSE)
        return nullptr;
    MessageId first = props.dwMessageId;
    if (id)
        *id = first;
    // The id is copied out before the properties are freed, and the text is read by that copy.
    object->FreeMessageProperties(&props);
    return readText(object, first, report);
}

char* GetNextMessage(Handles& handles, StoreHandle store, FolderHandle folder, MessageId* id,
                     Report& report) {
    StoreContext* context = handles.Store(store);
    IStoreFolder* object = namespaceOf(handles, store) ? handles.Folder(store, folder) : nullptr;
    if (!object)
        return nullptr;
    // 0 when no walk was started on this handle, which gives null without a report.
    HENUMSTORE enumeration = context->enumTable.Find(folder);
    if (enumeration == 0)
        return nullptr;
    MESSAGEPROPS props = messageProps();
    HRESULT result = object->GetNextMessage(enumeration, 0, &props);
    if (Failed(result)) {
        report.Fail("Couldn't get next message", kMessageFrom);
        return nullptr;
    }
    // The end of the walk gives null with the report untouched, while a failed read in readText
    // fills it.
    if (result == S_FALSE)
        return nullptr;
    MessageId next = props.dwMessageId;
    if (id)
        *id = next;
    object->FreeMessageProperties(&props);
    return readText(object, next, report);
}

char* GetMessage(Handles& handles, StoreHandle store, FolderHandle folder, MessageId id,
                 Report& report) {
    IStoreFolder* object = namespaceOf(handles, store) ? handles.Folder(store, folder) : nullptr;
    if (!object)
        return nullptr;
    MESSAGEPROPS props = messageProps();
    // The properties are fetched only to check that the message exists; S_FALSE gives null.
    HRESULT result = object->GetMessageProperties(id, 0, &props);
    if (Failed(result)) {
        report.Fail("Couldn't get first message", kMessageFrom);
        return nullptr;
    }
    if (result == S_FALSE)
        return nullptr;
    object->FreeMessageProperties(&props);
    return readText(object, id, report);
}

MessageId CreateMessage(Handles& handles, StoreHandle store, FolderHandle folder, const char* text,
                        MessageFlags flags, Report& report) {
    IStoreFolder* object = namespaceOf(handles, store) ? handles.Folder(store, folder) : nullptr;
    if (!object || !text)
        return 0;
    IStream* stream = nullptr;
    // A null HGLOBAL with fDeleteOnRelease set makes the stream own its memory and free it on
    // Release.
    if (Failed(CreateStreamOnHGlobal(nullptr, 1, &stream)) || !stream) {
        report.Fail("Couldn't create message stream", kClientError);
        return 0;
    }
    ULONG written = 0;
    // Exactly strlen bytes are written, without the terminator.
    stream->Write(text, static_cast<ULONG>(std::strlen(text)), &written);
    // Rewinding lets SaveMessage read the text from its start.
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
    MessageId newId = 0;
    // A store that refuses to save gives no id: the answer is 0, as for a
    // stream that cannot be made.
    if (Failed(object->SaveMessage(IID_IStream, stream, flags, &newId)))
        newId = 0;
    stream->Release();
    return newId;
}

Status DeleteMessage(Handles& handles, StoreHandle store, FolderHandle folder, MessageId id,
                     Report& report) {
    IStoreFolder* object = namespaceOf(handles, store) ? handles.Folder(store, folder) : nullptr;
    // 1 for a missing store or folder; on success the HRESULT is returned unchanged, so S_OK gives
    // 0.
    if (!object)
        return 1;
    MESSAGEIDLIST list = oneMessage(id);
    HRESULT result = object->DeleteMessages(&list, 0, nullptr);
    if (Failed(result)) {
        report.Fail("Couldn't delete message", kClientError);
        return 1;
    }
    return result;
}

Status MoveMessage(Handles& handles, StoreHandle store, FolderHandle source,
                   FolderHandle destination, MessageId id, Report& report) {
    IStoreNamespace* storeNamespace = namespaceOf(handles, store);
    IStoreFolder* from = storeNamespace ? handles.Folder(store, source) : nullptr;
    IStoreFolder* to = storeNamespace ? handles.Folder(store, destination) : nullptr;
    // Both handles must be open folders of the same store, or the call returns 1 without a report.
    if (!from || !to)
        return 1;
    MESSAGEIDLIST list = oneMessage(id);
    // The move goes through the namespace, which is handed both folder objects.
    HRESULT result = storeNamespace->CopyMoveMessages(from, to, &list, CMF_MOVE, 0, nullptr);
    if (Failed(result)) {
        report.Fail("Couldn't move message", kClientError);
        return 1;
    }
    return result;
}

Status RegisterNotification(Handles& handles, StoreHandle store, FolderHandle folder,
                            WindowHandle window, Report& report) {
    IStoreFolder* object = namespaceOf(handles, store) ? handles.Folder(store, folder) : nullptr;
    if (!object)
        return 1;
    if (Failed(object->RegisterNotification(0, window))) {
        report.Fail("Couldn't register notification", kClientError);
        return 1;
    }
    // Unlike DeleteMessage and MoveMessage, success here is always 0, not the HRESULT.
    return 0;
}

Status UnRegisterNotification(Handles& handles, StoreHandle store, FolderHandle folder,
                              WindowHandle window, Report& report) {
    IStoreFolder* object = namespaceOf(handles, store) ? handles.Folder(store, folder) : nullptr;
    if (!object)
        return 1;
    if (Failed(object->UnregisterNotification(0, window))) {
        report.Fail("Couldn't unregister notification", kClientError);
        return 1;
    }
    return 0;
}

void FreeMem(void* text) {
    // Releases text returned by the calls above; free does nothing with null.
    std::free(text);
}

} // namespace storvane
