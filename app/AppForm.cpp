/*
 * Gives the program's forms a modal loop, an exception report around handlers, and helpers for
 * placing windows. ShowModal runs a local event loop that hideEvent quits, so SetModalResult, or
 * any other hide, ends it, and FModalResult carries the answer back. RunGuarded catches whatever a
 * handler throws, reports it as a log line plus an error box, and answers 0 so the program goes
 * on.
 */
#include "app/AppForm.h"

#include "integration/MailClientAutomation.h"
#include "platform/core/hooks.h"
#include "platform/ui/messagebox.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QPointer>
#include <QShowEvent>
#include <stdexcept>

namespace {

Q_LOGGING_CATEGORY(lcApp, "tarnix.app")

} // namespace

void ReportException(const std::exception& error) {
    qCWarning(lcApp, "a handler failed: %s", error.what());
    platform::MessageBox(error.what(), kApplicationTitle, platform::MB_OK | platform::MB_ICONERROR);
}

platform::LRESULT RunGuarded(const std::function<platform::LRESULT()>& work) {
    try {
        return work();
    } catch (const std::exception& error) {
        ReportException(error);
    } catch (...) {
        // An exception of any other type is reported through the same path under a fixed text;
        // both catch paths answer 0.
        ReportException(std::runtime_error("unknown error"));
    }
    return 0;
}

int TAppForm::ShowModal() {
    // Cleared first, so a result left over from an earlier showing is not answered again.
    FModalResult = mrNone;
    setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    FModalLoop = &loop;
    // If the form is deleted while the nested loop runs, no member may be touched afterwards, so
    // mrCancel is answered at once.
    QPointer<TAppForm> self(this);
    show();
    // hideEvent ends the loop; a form hidden while it was being shown is done.
    if (isVisible())
        loop.exec(QEventLoop::DialogExec);
    if (!self)
        return mrCancel;
    // Cleared before the local loop goes out of scope, so a later hide does not quit a loop that
    // no longer exists.
    FModalLoop = nullptr;
    setWindowModality(Qt::NonModal);
    return FModalResult == mrNone ? mrCancel : FModalResult;
}

void TAppForm::SetModalResult(int result) {
    FModalResult = result;
    hide();
}

void TAppForm::hideEvent(QHideEvent* event) {
    platform::Form::hideEvent(event);
    if (FModalLoop)
        FModalLoop->quit();
}

void TAppForm::RunOnShow(const QShowEvent* event, const std::function<void()>& formShow) {
    // A spontaneous show comes from the window system, for example on a restore, so only shows
    // made by the program run the handler.
    if (!event->spontaneous())
        RunGuarded([&formShow] {
            formShow();
            return platform::LRESULT{0};
        });
}

Qt::WindowFlags StayOnTop(Qt::WindowFlags flags) {
    return platform::HasDisplay() ? flags | Qt::WindowStaysOnTopHint : Qt::Window;
}

void BringForward(QWidget* window) {
    if (!platform::HasDisplay())
        return;
    window->raise();
    window->activateWindow();
}

void CentreOnMailClient(QWidget* window) {
    QRect client;
    if (!platform::GetWindowRect(FindMailClientMainWindow(), client))
        return;
    const QRect own = window->frameGeometry();
    // div truncates toward zero, as C++ division does.
    window->move(client.left() + client.width() / 2 - own.width() / 2,
                 client.top() + client.height() / 2 - own.height() / 2);
}
