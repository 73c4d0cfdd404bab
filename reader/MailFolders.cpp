#include "reader/MailFolders.h"

#include <memory>

namespace reader {
namespace {

// A text of the store library, given back with its FreeMem when it goes.
struct GiveBack {
    TStorvane* store;
    void operator()(char* text) const { store->FreeMem(text); }
};
struct StoreText : std::unique_ptr<char, GiveBack> {
    StoreText(char* text, TStorvane* store) : std::unique_ptr<char, GiveBack>(text, {store}) {}
};

} // namespace

MailFolders::MailFolders(std::unique_ptr<TStorvane> store) : FStore(std::move(store)) {}

MailFolders::~MailFolders() {
    StopWatching();
    for (const auto& [name, handle] : FHandles)
        FStore->CloseFolder(handle);
    FStore->Unload();
}

bool MailFolders::Open() {
    FStore->Load();
    return FStore->Loaded();
}

std::vector<std::string> MailFolders::FolderNames() {
    std::vector<std::string> names;
    std::string text;
    FStore->GetFolderNames(names, text);
    return names;
}

bool MailFolders::IsSpecialFolder(const std::string& name, const char* specialName) {
    // Which folder a special name means is the store's own mapping, whatever
    // backs the store; the library tells its display name. A library that
    // cannot tell leaves the special name itself ("Inbox" is the Inbox's
    // display name in a store made by Tarnix).
    const std::string shown = FStore->FolderDisplayName(specialName);
    return name == (shown.empty() ? std::string(specialName) : shown);
}

bool MailFolders::IsDeletedFolder(const std::string& name) {
    return IsSpecialFolder(name, kDeleted);
}

bool MailFolders::IsInboxFolder(const std::string& name) {
    return IsSpecialFolder(name, kInbox);
}

std::uint32_t MailFolders::Handle(const std::string& folder) {
    auto found = FHandles.find(folder);
    if (found != FHandles.end())
        return found->second;
    // The special name is opened as it is; any other only when it exists, so
    // that looking at a folder never makes one.
    const std::uint32_t handle = folder == kDeleted || FStore->FolderExists(folder.c_str())
                                     ? FStore->OpenOrCreateFolder(folder.c_str())
                                     : 0;
    if (handle != 0)
        FHandles[folder] = handle;
    return handle;
}

std::vector<MessageSummary> MailFolders::Messages(const std::string& folder) {
    std::vector<MessageSummary> rows;
    if (!FStore->FolderExists(folder.c_str()))
        return rows;
    // A walk of its own: the store allows one walk per folder handle.
    const std::uint32_t walk = FStore->OpenOrCreateFolder(folder.c_str());
    if (walk == 0)
        return rows;
    std::int32_t id = -1;
    for (char* text = FStore->GetFirstMessage(walk, id); text;
         text = FStore->GetNextMessage(walk, id)) {
        StoreText held(text, FStore.get());
        rows.push_back(SummarizeMessage(static_cast<std::uint32_t>(id), text));
    }
    FStore->CloseFolder(walk);
    return rows;
}

std::int32_t MailFolders::MessageCount(const std::string& folder) {
    const std::uint32_t handle = Handle(folder);
    return handle == 0 ? 0 : FStore->GetMessageCount(handle);
}

std::string MailFolders::Source(const std::string& folder, std::uint32_t id) {
    const std::uint32_t handle = Handle(folder);
    if (handle == 0)
        return {};
    StoreText text(FStore->GetMessage(handle, id), FStore.get());
    return text ? std::string(text.get()) : std::string();
}

bool MailFolders::Summary(const std::string& folder, std::uint32_t id, MessageSummary& summary) {
    const std::uint32_t handle = Handle(folder);
    if (handle == 0)
        return false;
    StoreText text(FStore->GetMessage(handle, id), FStore.get());
    if (!text)
        return false;
    summary = SummarizeMessage(id, text.get());
    return true;
}

void MailFolders::MoveToDeleted(const std::string& folder, std::uint32_t id) {
    FStore->MoveMessage(Handle(folder), Handle(kDeleted), id);
}

void MailFolders::DeleteForGood(const std::string& folder, std::uint32_t id) {
    FStore->DeleteMessage(Handle(folder), id);
}

void MailFolders::Watch(const std::string& folder, std::uint32_t window) {
    StopWatching();
    const std::uint32_t handle = Handle(folder);
    if (handle == 0)
        return;
    FStore->RegisterNotification(handle, window);
    FWatchedFolder = folder;
    FWatcher = window;
}

void MailFolders::StopWatching() {
    if (FWatcher != 0)
        FStore->UnRegisterNotification(Handle(FWatchedFolder), FWatcher);
    FWatcher = 0;
    FWatchedFolder.clear();
}

} // namespace reader
