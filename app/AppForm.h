#pragma once
// What the program's windows share on top of platform::Form.
//
// Each form declares the window messages it takes in one table in its .cpp
// and registers it with DeclareMessages; every handler, and every click
// handler connected through Guarded, runs under the application's default
// exception report: an exception that escapes it is shown in a message box
// with its text (and logged), and the program runs on. A form's last member
// is a TUnregisterFirst, which takes the form out of the handle table before
// any other member goes, so no message reaches a half-destroyed form.
#include "platform/ui/form.h"

#include <exception>
#include <functional>
#include <string>

// The caption of the program's own plain message boxes.
inline constexpr const char* kApplicationTitle = "filtrum";

// Modal results of the program's dialogs.
enum TModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2 };

// Shows the default exception report for an exception that escaped a handler.
void ReportException(const std::exception& error);
// Runs `work`; an exception it raises is reported, and 0 answered.
platform::LRESULT RunGuarded(const std::function<platform::LRESULT()>& work);

// A slot for connect() that runs `work` under the default exception report.
template <typename Work>
auto Guarded(Work work) {
    return [work](auto&&...) {
        RunGuarded([&work] {
            work();
            return platform::LRESULT{0};
        });
    };
}

class QShowEvent;

class TAppForm : public platform::Form {
public:
    using platform::Form::Form;

    // Shows the form modally: the rest of the program's windows take no
    // input until it is hidden again; answers ModalResult (mrCancel when it
    // was closed without one).
    int ShowModal();
    int ModalResult() const { return FModalResult; }
    // Sets the result and hides the form, which ends ShowModal.
    void SetModalResult(int result);

protected:
    template <typename F>
    struct TMessageEntry {
        platform::UINT message;
        platform::LRESULT (F::*handler)(platform::WPARAM wParam, platform::LPARAM lParam);
    };

    template <typename F, std::size_t N>
    void DeclareMessages(const TMessageEntry<F> (&table)[N]) {
        F* self = static_cast<F*>(this);
        for (const TMessageEntry<F>& entry : table)
            OnMessage(entry.message, [self, handler = entry.handler](platform::WPARAM wParam,
                                                                     platform::LPARAM lParam) {
                return RunGuarded([&] { return (self->*handler)(wParam, lParam); });
            });
    }

    // Declared last in every form of the program.
    class TUnregisterFirst {
    public:
        explicit TUnregisterFirst(TAppForm* form) : FForm(form) {}
        ~TUnregisterFirst() { FForm->Unregister(); }
        TUnregisterFirst(const TUnregisterFirst&) = delete;
        TUnregisterFirst& operator=(const TUnregisterFirst&) = delete;

    private:
        TAppForm* FForm;
    };

    void hideEvent(QHideEvent* event) override;
    // For a form's showEvent: runs its OnShow handler under the default
    // exception report when the program shows the form (not when the window
    // system shows it again, after a minimise).
    static void RunOnShow(const QShowEvent* event, const std::function<void()>& formShow);

private:
    int FModalResult = mrNone;
    class QEventLoop* FModalLoop = nullptr; // while ShowModal runs
};

// The window flags of a window that stays on top of the others; without a
// display, where nobody sees a window, a plain window (the offscreen platform
// cannot raise one).
Qt::WindowFlags StayOnTop(Qt::WindowFlags flags);

// Raises the window and gives it the focus; nothing without a display, where
// nobody could see it.
void BringForward(QWidget* window);

// Places a window as the program's windows place themselves when shown: when
// the mail client's main window exists, centred on it (top := its top + its
// height div 2 - own height div 2; left likewise).
void CentreOnMailClient(QWidget* window);
