// A store library of the 17 functions only, without the optional
// getFolderDisplayName: every call answers as a store without folders.
#include "storelib/storvane.h"

#include <cstdlib>

using namespace storvane;

// EXPORT gives each function C linkage and default visibility, so a loader can find it by its
// plain name even when the build hides symbols by default.
#define EXPORT extern "C" __attribute__((visibility("default")))

// Returns a fixed nonzero handle. Every function below ignores its handle arguments.
EXPORT StoreHandle openStore() {
    return 1;
}
EXPORT void closeStore(StoreHandle) {}
EXPORT char* getFolderNames(StoreHandle) {
    // calloc(1, 1) yields one zeroed byte, an empty folder list that the caller can hand back to
    // freeMem.
    return static_cast<char*>(std::calloc(1, 1));
}
EXPORT std::int32_t folderExists(StoreHandle, const char*) {
    return 0;
}
EXPORT std::int32_t createFolder(StoreHandle, const char*) {
    return 0;
}
EXPORT FolderHandle openFolder(StoreHandle, const char*) {
    return 0;
}
EXPORT void closeFolder(StoreHandle, FolderHandle) {}
EXPORT std::int32_t getMessageCount(StoreHandle, FolderHandle) {
    return 0;
}
EXPORT char* getFirstMessage(StoreHandle, FolderHandle, MessageId*) {
    return nullptr;
}
EXPORT char* getNextMessage(StoreHandle, FolderHandle, MessageId*) {
    return nullptr;
}
EXPORT char* getMessage(StoreHandle, FolderHandle, MessageId) {
    return nullptr;
}
EXPORT MessageId createMessage(StoreHandle, FolderHandle, const char*, MessageFlags) {
    return 0;
}
// The four Status functions return 1 without acting on anything.
EXPORT Status deleteMessage(StoreHandle, FolderHandle, MessageId) {
    return 1;
}
EXPORT Status moveMessage(StoreHandle, FolderHandle, FolderHandle, MessageId) {
    return 1;
}
EXPORT Status registerNotification(StoreHandle, FolderHandle, WindowHandle) {
    return 1;
}
EXPORT Status unRegisterNotification(StoreHandle, FolderHandle, WindowHandle) {
    return 1;
}
// Releases with std::free, which matches the calloc in getFolderNames.
EXPORT void freeMem(void* text) {
    std::free(text);
}
