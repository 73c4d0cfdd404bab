// The handle table and message delivery.
//
// The races this file is built around:
// - A post from any thread against the window's destruction on its own
//   thread. The event is queued while the table's lock is held, and the
//   receiver takes its entry out under the same lock before Qt destroys it, so
//   a post either lands in a live receiver's queue (and is discarded with it)
//   or finds the handle gone.
// - A cross-thread SendMessage against the same destruction. The sender waits
//   on a reply carried by the event; the event's destructor answers 0 unless
//   it was handled, and Qt destroys the queued events of a dying object, so
//   the sender always wakes.
// - An event that reaches a receiver whose window was unregistered after the
//   post (the receiver lives on until its deferred deletion). Before each
//   dispatch the receiver checks that it still has its entry.
// Handles come from the session's counter and are never reused, so a stale
// handle can never name a newer window. A handle that is not in the table and
// not one of this process's blocks belongs to another process: those calls
// become requests over the window channel, made without holding the table's
// lock.
#include "platform/win/winapi.h"

#include "platform/win/channelclient_p.h"
#include "platform/win/windowlog.h"
#include "platform/win/windowsession.h"
#include "platform/win/windowtable_p.h"

#include "platform/core/collation.h"
#include "platform/core/hooks.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace platform {
namespace {

// The answer slot of one SendMessage across threads. The event that carries
// it answers "not handled" when it is destroyed unhandled (its receiver went
// away), so a waiting sender always wakes. A remote caller's reply is a
// function called instead of waking a waiter.
class Reply {
public:
    using Done = std::function<void(bool handled, LRESULT result)>;
    Reply() = default;
    explicit Reply(Done done) : done_(std::move(done)) {}

    void finish(bool handled, LRESULT result) {
        Done done;
        {
            std::lock_guard lock(lock_);
            if (finished_)
                return;
            handled_ = handled;
            result_ = handled ? result : 0;
            finished_ = true;
            done = std::move(done_);
        }
        ready_.notify_all();
        if (done)
            done(handled, result_);
    }
    // False when the time-out (negative: none) passed first.
    bool wait(int timeoutMs, bool& handled, LRESULT& result) {
        std::unique_lock lock(lock_);
        auto finished = [this] { return finished_; };
        if (timeoutMs < 0)
            ready_.wait(lock, finished);
        else if (!ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished))
            return false;
        handled = handled_;
        result = result_;
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    Done done_;
    bool finished_ = false;
    bool handled_ = false;
    LRESULT result_ = 0;
};

QEvent::Type windowEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class WindowEvent : public QEvent {
public:
    enum class Kind { Message, BringToFront };

    WindowEvent(Kind kind, UINT message, WPARAM wParam, LPARAM lParam,
                std::shared_ptr<Reply> reply = nullptr)
        : QEvent(windowEventType()), kind(kind), message(message), wParam(wParam), lParam(lParam),
          reply(std::move(reply)) {}
    ~WindowEvent() override {
        if (reply)
            reply->finish(false, 0);
    }

    const Kind kind;
    const UINT message;
    const WPARAM wParam;
    const LPARAM lParam;
    const std::shared_ptr<Reply> reply;
};

class Receiver;

struct Entry {
    WindowProcedure* procedure = nullptr;
    Receiver* receiver = nullptr;
    std::string className;
    std::string caption;
    HWND parent = 0;
    bool visible = false;
    QRect rect;
};

// Ordered by handle, and handles only grow: iteration order is registration order.
std::mutex gTableLock;
std::map<HWND, Entry> gWindows;
// May name a window of another process.
HWND gForeground = 0;

void forgetReceiver(HWND window, const Receiver* receiver);
LRESULT dispatch(WindowProcedure* procedure, UINT message, WPARAM wParam, LPARAM lParam);

// Lives on the window's thread as a child of the window's object and turns
// queued events back into calls of the window's procedure.
class Receiver : public QObject {
public:
    Receiver(HWND window, QObject* parent) : QObject(parent), window_(window) {}
    ~Receiver() override { forgetReceiver(window_, this); }

    bool event(QEvent* event) override {
        if (event->type() != windowEventType())
            return QObject::event(event);
        auto* windowEvent = static_cast<WindowEvent*>(event);
        WindowProcedure* procedure = currentProcedure();
        if (!procedure)
            return true; // unregistered meanwhile; a waiting sender gets 0
        if (windowEvent->kind == WindowEvent::Kind::BringToFront) {
            procedure->BringToFront();
            return true;
        }
        LRESULT result =
            dispatch(procedure, windowEvent->message, windowEvent->wParam, windowEvent->lParam);
        if (windowEvent->reply)
            windowEvent->reply->finish(true, result);
        return true;
    }

private:
    WindowProcedure* currentProcedure() const {
        std::lock_guard lock(gTableLock);
        auto found = gWindows.find(window_);
        return found != gWindows.end() && found->second.receiver == this ? found->second.procedure
                                                                         : nullptr;
    }

    const HWND window_;
};

// Only the entry made with the receiver can refer to it.
void forgetReceiver(HWND window, const Receiver* receiver) {
    std::lock_guard lock(gTableLock);
    auto found = gWindows.find(window);
    if (found == gWindows.end() || found->second.receiver != receiver)
        return;
    if (gForeground == window)
        gForeground = 0;
    gWindows.erase(found);
}

// An exception must not unwind through Qt's event dispatch; it is reported the
// way an unhandled error of a window handler is, and the message answers 0.
LRESULT dispatch(WindowProcedure* procedure, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        return procedure->WindowProc(message, wParam, lParam);
    } catch (const std::exception& error) {
        MessageBox(error.what(), QCoreApplication::applicationName().toStdString(),
                   MB_OK | MB_ICONERROR);
    } catch (...) {
        MessageBox("Unknown error", QCoreApplication::applicationName().toStdString(),
                   MB_OK | MB_ICONERROR);
    }
    return 0;
}

// Callers hold gTableLock.
const Entry* findEntry(HWND window) {
    auto found = gWindows.find(window);
    return found == gWindows.end() ? nullptr : &found->second;
}

bool matches(const Entry& entry, const std::string& className, const std::string& caption) {
    return (className.empty() || SameTextIgnoreCase(entry.className, className)) &&
           (caption.empty() || SameTextIgnoreCase(entry.caption, caption));
}

// Callers hold gTableLock.
bool visibleWithParents(const Entry* entry) {
    // Parents are registered before their children, so the walk ends.
    for (; entry; entry = entry->parent ? findEntry(entry->parent) : nullptr)
        if (!entry->visible)
            return false;
    return true;
}

// The process that owns a handle which is not in this process's table: its
// channel name, "" when it is this process's own (stale) handle or nobody's.
std::string remoteOwner(HWND window) {
    return window == 0 ? std::string() : session::OwnerChannelOf(window);
}

// What the owner of a window of another process says about it; false when
// there is no such window or its owner cannot be reached.
bool remoteInfo(HWND window, wire::Reply& info, pid_t* peer = nullptr) {
    const std::string owner = remoteOwner(window);
    if (owner.empty())
        return false;
    wire::Request request;
    request.kind = wire::Kind::Info;
    request.window = window;
    return channel::Exchange(owner, request, info, kRemoteLookupTimeoutMs, peer) && info.ok;
}

HWND remoteFind(const std::string& owner, HWND parent, HWND after, const std::string& className,
                const std::string& caption) {
    wire::Request request;
    request.kind = wire::Kind::Find;
    request.window = parent;
    request.after = after;
    request.className = className.substr(0, wire::kMaxText);
    request.caption = caption.substr(0, wire::kMaxText);
    wire::Reply reply;
    return channel::Exchange(owner, request, reply, kRemoteLookupTimeoutMs) ? reply.window : 0;
}

bool remoteSend(HWND window, UINT message, WPARAM wParam, LPARAM lParam, int timeoutMs,
                LRESULT* result) {
    const std::string owner = remoteOwner(window);
    if (owner.empty())
        return false;
    wire::Request request;
    request.kind = wire::Kind::Send;
    request.window = window;
    request.message = message;
    request.wParam = wParam;
    request.lParam = lParam;
    wire::Reply reply;
    if (!channel::Exchange(owner, request, reply, timeoutMs) || !reply.ok)
        return false;
    if (result)
        *result = static_cast<LRESULT>(reply.result);
    return true;
}

} // namespace

// --- this process's table, for the channel's server ---

namespace table {

HWND Find(HWND parent, HWND after, const std::string& className, const std::string& caption) {
    std::lock_guard lock(gTableLock);
    if (parent != 0 && after != 0) {
        const Entry* previous = findEntry(after);
        if (!previous || previous->parent != parent)
            return 0;
    }
    for (auto it = gWindows.upper_bound(after); it != gWindows.end(); ++it)
        if (it->second.parent == parent && matches(it->second, className, caption))
            return it->first;
    return 0;
}

WindowInfo Info(HWND window) {
    std::lock_guard lock(gTableLock);
    WindowInfo info;
    const Entry* entry = findEntry(window);
    if (!entry)
        return info;
    info.exists = true;
    info.parent = entry->parent;
    info.visible = visibleWithParents(entry);
    info.rect = entry->rect;
    info.className = entry->className;
    info.caption = entry->caption;
    return info;
}

bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(gTableLock);
    const Entry* entry = findEntry(window);
    if (!entry || !entry->receiver)
        return false;
    // Queued under the lock: the receiver cannot leave the table, and so
    // cannot be destroyed, until the event is in its queue.
    QCoreApplication::postEvent(entry->receiver,
                                new WindowEvent(WindowEvent::Kind::Message, message, wParam,
                                                lParam)); // owned by Qt's event queue
    return true;
}

bool SendAsync(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
               std::function<void(bool handled, LRESULT result)> done) {
    std::lock_guard lock(gTableLock);
    const Entry* entry = findEntry(window);
    if (!entry || !entry->receiver)
        return false;
    QCoreApplication::postEvent(
        entry->receiver, new WindowEvent(WindowEvent::Kind::Message, message, wParam, lParam,
                                         std::make_shared<Reply>(std::move(done)))); // owned by Qt
    return true;
}

bool Foreground(HWND window) {
    WindowProcedure* direct = nullptr;
    {
        std::lock_guard lock(gTableLock);
        const Entry* entry = findEntry(window);
        if (!entry || !entry->receiver)
            return false;
        gForeground = window;
        // The owner's own thread raises the window at once: its callers wait
        // on that thread for the window to take the keys.
        if (entry->receiver->thread() == QThread::currentThread())
            direct = entry->procedure;
        else
            QCoreApplication::postEvent(entry->receiver,
                                        new WindowEvent(WindowEvent::Kind::BringToFront, 0, 0,
                                                        0)); // owned by Qt's event queue
    }
    if (direct)
        direct->BringToFront();
    return true;
}

} // namespace table

// --- the window functions ---

HWND RegisterWindow(QObject* object, WindowProcedure* procedure, const std::string& className,
                    const std::string& caption, HWND parent) {
    if (!object || !procedure || object->thread() != QThread::currentThread())
        return 0;
    HWND window = 0;
    {
        std::lock_guard lock(gTableLock);
        if (parent != 0 && !gWindows.contains(parent))
            return 0;
    }
    // Taken outside the table's lock (a new block means file work); a handle
    // taken for a registration refused below is simply never used.
    window = session::AllocateHandle();
    if (window == 0)
        return 0;
    {
        std::lock_guard lock(gTableLock);
        if (parent != 0 && !gWindows.contains(parent))
            return 0;
        Entry entry;
        entry.procedure = procedure;
        entry.className = className;
        entry.caption = caption;
        entry.parent = parent;
        gWindows.emplace(window, std::move(entry));
    }
    // Made outside the lock: a Qt child announces itself to its parent with
    // an event, and the parent may be a window whose handlers use the table.
    // Until the receiver is set, posts to the new handle are refused.
    auto* receiver = new Receiver(window, object); // owned by `object`
    std::lock_guard lock(gTableLock);
    if (auto found = gWindows.find(window); found != gWindows.end())
        found->second.receiver = receiver;
    return window;
}

void UnregisterWindow(HWND window) {
    std::lock_guard lock(gTableLock);
    auto found = gWindows.find(window);
    if (found == gWindows.end())
        return;
    // Under the lock, like a post: a receiver in the table is still alive even
    // if its object is being destroyed on another thread right now. Its
    // pending events are discarded with it; waiting senders get 0.
    if (Receiver* receiver = found->second.receiver)
        receiver->deleteLater();
    if (gForeground == window)
        gForeground = 0;
    gWindows.erase(found);
}

void SetWindowCaption(HWND window, const std::string& caption) {
    std::lock_guard lock(gTableLock);
    if (auto found = gWindows.find(window); found != gWindows.end())
        found->second.caption = caption;
}

bool IsWindow(HWND window) {
    {
        std::lock_guard lock(gTableLock);
        if (gWindows.contains(window))
            return true;
    }
    wire::Reply info;
    return remoteInfo(window, info);
}

std::string GetClassName(HWND window) {
    {
        std::lock_guard lock(gTableLock);
        if (const Entry* entry = findEntry(window))
            return entry->className;
    }
    wire::Reply info;
    return remoteInfo(window, info) ? info.className : std::string();
}

std::string GetWindowText(HWND window) {
    {
        std::lock_guard lock(gTableLock);
        if (const Entry* entry = findEntry(window))
            return entry->caption;
    }
    wire::Reply info;
    return remoteInfo(window, info) ? info.caption : std::string();
}

void UpdateWindowState(HWND window, bool visible, const QRect& rect) {
    std::lock_guard lock(gTableLock);
    if (auto found = gWindows.find(window); found != gWindows.end()) {
        found->second.visible = visible;
        found->second.rect = rect;
    }
}

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (table::Post(window, message, wParam, lParam))
        return true;
    const std::string owner = remoteOwner(window);
    if (owner.empty())
        return false;
    wire::Request request;
    request.kind = wire::Kind::Post;
    request.window = window;
    request.message = message;
    request.wParam = wParam;
    request.lParam = lParam;
    wire::Reply reply;
    return channel::Exchange(owner, request, reply, kRemoteLookupTimeoutMs) && reply.ok;
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    return SendMessageTimeout(window, message, wParam, lParam, -1, &result) ? result : 0;
}

bool SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, int timeoutMs,
                        LRESULT* result) {
    WindowProcedure* direct = nullptr;
    std::shared_ptr<Reply> reply;
    {
        std::lock_guard lock(gTableLock);
        const Entry* entry = findEntry(window);
        if (entry && !entry->receiver)
            return false;
        if (entry && entry->receiver->thread() == QThread::currentThread()) {
            direct = entry->procedure;
        } else if (entry) {
            reply = std::make_shared<Reply>();
            QCoreApplication::postEvent(entry->receiver,
                                        new WindowEvent(WindowEvent::Kind::Message, message, wParam,
                                                        lParam, reply)); // owned by Qt
        }
    }
    // On the owner's thread nothing can destroy the window between the look-up
    // and the call but the call itself.
    if (direct) {
        const LRESULT answer = dispatch(direct, message, wParam, lParam);
        if (result)
            *result = answer;
        return true;
    }
    if (!reply)
        return remoteSend(window, message, wParam, lParam,
                          timeoutMs < 0 ? kRemoteSendTimeoutMs : timeoutMs, result);
    bool handled = false;
    LRESULT answer = 0;
    if (!reply->wait(timeoutMs, handled, answer) || !handled)
        return false;
    if (result)
        *result = answer;
    return true;
}

HWND FindWindow(const std::string& className, const std::string& caption) {
    return FindWindowEx(0, 0, className, caption);
}

HWND FindWindowEx(HWND parent, HWND childAfter, const std::string& className,
                  const std::string& caption) {
    bool localParent = parent == 0;
    bool localAfter = childAfter == 0;
    {
        std::lock_guard lock(gTableLock);
        localParent = localParent || gWindows.contains(parent);
        if (const Entry* after = findEntry(childAfter)) {
            if (after->parent != parent)
                return 0;
            localAfter = true;
        }
    }
    if (parent != 0) {
        // Children live in their parent's process.
        if (localParent)
            return localAfter ? table::Find(parent, childAfter, className, caption) : 0;
        const std::string owner = remoteOwner(parent);
        return owner.empty() ? 0 : remoteFind(owner, parent, childAfter, className, caption);
    }
    // Top level: the first match above childAfter among all processes.
    if (!localAfter) {
        wire::Reply info;
        if (!remoteInfo(childAfter, info) || info.parent != 0)
            return 0;
    }
    HWND best = table::Find(0, childAfter, className, caption);
    for (const std::string& peer : channel::Peers()) {
        const HWND found = remoteFind(peer, 0, childAfter, className, caption);
        if (found != 0 && (best == 0 || found < best))
            best = found;
    }
    return best;
}

HWND GetParent(HWND window) {
    {
        std::lock_guard lock(gTableLock);
        if (const Entry* entry = findEntry(window))
            return entry->parent;
    }
    wire::Reply info;
    return remoteInfo(window, info) ? info.parent : 0;
}

bool IsWindowVisible(HWND window) {
    {
        std::lock_guard lock(gTableLock);
        if (const Entry* entry = findEntry(window))
            return visibleWithParents(entry);
    }
    wire::Reply info;
    return remoteInfo(window, info) && info.visible;
}

bool GetWindowRect(HWND window, QRect& rect) {
    {
        std::lock_guard lock(gTableLock);
        if (const Entry* entry = findEntry(window)) {
            rect = entry->rect;
            return true;
        }
    }
    wire::Reply info;
    if (!remoteInfo(window, info))
        return false;
    rect = QRect(info.x, info.y, info.width, info.height);
    return true;
}

bool SetForegroundWindow(HWND window) {
    if (table::Foreground(window))
        return true;
    const std::string owner = remoteOwner(window);
    if (owner.empty())
        return false;
    wire::Request request;
    request.kind = wire::Kind::Foreground;
    request.window = window;
    wire::Reply reply;
    if (!channel::Exchange(owner, request, reply, kRemoteLookupTimeoutMs) || !reply.ok)
        return false;
    std::lock_guard lock(gTableLock);
    gForeground = window;
    return true;
}

void NoteWindowActivated(HWND window) {
    std::lock_guard lock(gTableLock);
    if (gWindows.contains(window))
        gForeground = window;
}

HWND GetForegroundWindow() {
    HWND foreground = 0;
    {
        std::lock_guard lock(gTableLock);
        foreground = gForeground;
        if (foreground == 0 || gWindows.contains(foreground))
            return foreground;
    }
    // A window of another process: only while it is there.
    return IsWindow(foreground) ? foreground : 0;
}

pid_t GetWindowProcessId(HWND window) {
    {
        std::lock_guard lock(gTableLock);
        if (gWindows.contains(window))
            return ::getpid();
    }
    wire::Reply info;
    pid_t peer = 0;
    return remoteInfo(window, info, &peer) ? peer : 0;
}

UINT RegisterWindowMessage(const std::string& name) {
    return session::MessageNumber(name);
}

MessageWindow::MessageWindow(const std::string& className, const std::string& caption,
                             Handler handler, QObject* parent, HWND parentWindow)
    : QObject(parent), handler_(std::move(handler)),
      handle_(RegisterWindow(this, this, className, caption, parentWindow)) {}

MessageWindow::~MessageWindow() {
    UnregisterWindow(handle_);
}

LRESULT MessageWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return handler_ ? handler_(message, wParam, lParam) : 0;
}

void MessageWindow::setCaption(const std::string& caption) {
    SetWindowCaption(handle_, caption);
}

void MessageWindow::setVisible(bool visible) {
    visible_ = visible;
    UpdateWindowState(handle_, visible_, rect_);
}

void MessageWindow::setGeometry(const QRect& rect) {
    rect_ = rect;
    UpdateWindowState(handle_, visible_, rect_);
}

} // namespace platform
