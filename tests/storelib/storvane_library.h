/*
 * Loads the store library from STORVANE_PATH and resolves each of its entry points into a typed
 * function pointer, throwing when the library or any export is missing. take turns a text the
 * library returned into a string and gives the buffer back with freeMem. BoxRecorder installs a
 * message box hook for its own lifetime; the hook appends "text | caption" to a list under a mutex
 * and answers OK, and take empties that list.
 */
#pragma once
// The real store library, loaded the way the program loads it (dlopen
// through the platform layer) and resolved by name, plus a recorder of its
// message boxes.
#include "platform/core/dynlib.h"
#include "platform/core/hooks.h"
#include "storelib/storvane.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace storetesting {

struct StorvaneLibrary {
    platform::HMODULE module = 0;
    storvane::OpenStoreFn openStore;
    storvane::CloseStoreFn closeStore;
    storvane::GetFolderNamesFn getFolderNames;
    storvane::FolderExistsFn folderExists;
    storvane::CreateFolderFn createFolder;
    storvane::OpenFolderFn openFolder;
    storvane::CloseFolderFn closeFolder;
    storvane::GetMessageCountFn getMessageCount;
    storvane::GetFirstMessageFn getFirstMessage;
    storvane::GetNextMessageFn getNextMessage;
    storvane::GetMessageFn getMessage;
    storvane::CreateMessageFn createMessage;
    storvane::DeleteMessageFn deleteMessage;
    storvane::MoveMessageFn moveMessage;
    storvane::RegisterNotificationFn registerNotification;
    storvane::UnRegisterNotificationFn unRegisterNotification;
    storvane::FreeMemFn freeMem;
    storvane::GetFolderDisplayNameFn getFolderDisplayName;

    StorvaneLibrary() {
        // A failed load throws before any resolve, so every pointer is set once the constructor
        // returns.
        module = platform::LoadLibrary(STORVANE_PATH);
        if (module == 0)
            throw std::runtime_error("cannot load " STORVANE_PATH);
        resolve("openStore", openStore);
        resolve("closeStore", closeStore);
        resolve("getFolderNames", getFolderNames);
        resolve("folderExists", folderExists);
        resolve("createFolder", createFolder);
        resolve("openFolder", openFolder);
        resolve("closeFolder", closeFolder);
        resolve("getMessageCount", getMessageCount);
        resolve("getFirstMessage", getFirstMessage);
        resolve("getNextMessage", getNextMessage);
        resolve("getMessage", getMessage);
        resolve("createMessage", createMessage);
        resolve("deleteMessage", deleteMessage);
        resolve("moveMessage", moveMessage);
        resolve("registerNotification", registerNotification);
        resolve("unRegisterNotification", unRegisterNotification);
        resolve("freeMem", freeMem);
        resolve("getFolderDisplayName", getFolderDisplayName);
    }
    ~StorvaneLibrary() { platform::FreeLibrary(module); }
    StorvaneLibrary(const StorvaneLibrary&) = delete;
    StorvaneLibrary& operator=(const StorvaneLibrary&) = delete;

    // The library's text as a string (null: "<null>"), given back.
    std::string take(char* text) {
        std::string out = text ? std::string(text) : std::string("<null>");
        freeMem(text);
        return out;
    }

private:
    template <typename Fn>
    void resolve(const char* name, Fn& entry) {
        // The exported address is cast to the pointer type declared in the store header, so those
        // declarations must match the library's real signatures.
        entry = reinterpret_cast<Fn>(platform::GetProcAddress(module, name));
        if (!entry)
            throw std::runtime_error(std::string("no export ") + name);
    }
};

// Records message boxes instead of showing them, for its lifetime.
class BoxRecorder {
public:
    BoxRecorder() {
        platform::SetMessageBoxHook(
            [this](const std::string& text, const std::string& caption, unsigned) {
                std::lock_guard guard(mutex_);
                boxes_.push_back(text + " | " + caption);
                return int(platform::IDOK);
            });
    }
    // Clearing the hook keeps it from reaching this recorder after it is destroyed.
    ~BoxRecorder() { platform::SetMessageBoxHook({}); }
    // The boxes shown since the last call.
    std::vector<std::string> take() {
        std::lock_guard guard(mutex_);
        // exchange hands back the collected boxes and leaves the list empty within one locked
        // step.
        return std::exchange(boxes_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> boxes_;
};

} // namespace storetesting
