/*
 * Shows the program's message boxes with Qt, or prints them to standard error when there is no
 * application or no display. Installed hooks route each box through onGuiThread, which runs the
 * presenter on the application's thread and blocks the caller until it answers. The flag bits pick
 * the icon (mask 0xF0) and the button set (mask 0x0F), and the clicked Qt button is mapped back to
 * an ID value. MessageBoxRecorder is a presenter that stores each request under a mutex and
 * answers a settable value.
 */
#include "platform/ui/messagebox.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>
#include <cstdio>
#include <mutex>

namespace platform {
namespace {

int toStandardError(const std::string& text, const std::string& caption) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    return IDOK;
}

// Runs the presenter on the GUI thread, the calling thread waiting for it.
int onGuiThread(const MessageBoxPresenter& presenter, const std::string& text,
                const std::string& caption, unsigned flags) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return toStandardError(text, caption);
    // On the GUI thread itself the presenter is called directly, because a blocking queued call
    // from that thread would wait on itself.
    if (QThread::currentThread() == app->thread())
        return presenter(text, caption, flags);
    int answer = IDOK;
    // Should the application go before it runs the call, the wait ends with
    // the default answer.
    QMetaObject::invokeMethod(
        app, [&] { return presenter(text, caption, flags); }, Qt::BlockingQueuedConnection,
        &answer);
    return answer;
}

// Texts are 8-bit without a character set; UTF-8 is taken when it is valid,
// else each byte is one character.
QString toQString(const std::string& text) {
    QByteArray bytes = QByteArray::fromStdString(text);
    // Two-byte line breaks become single newlines before the encoding test. A lone byte 0xE9 is
    // not valid UTF-8, so it becomes U+00E9 through Latin-1.
    bytes.replace("\r\n", "\n");
    return bytes.isValidUtf8() ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes);
}

QMessageBox::Icon iconOf(unsigned flags) {
    switch (flags & 0xF0) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONWARNING:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

struct Buttons {
    QMessageBox::StandardButtons all;
    QMessageBox::StandardButton preferred;
    QMessageBox::StandardButton onClose;
};

Buttons buttonsOf(unsigned flags) {
    switch (flags & 0x0F) {
    case MB_OKCANCEL:
        return {QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok, QMessageBox::Cancel};
    case MB_YESNO:
        return {QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::No};
    // Any other button bits show a single Ok, which is both the default and the escape button.
    default:
        return {QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok};
    }
}

int answerOf(int button) {
    switch (button) {
    case QMessageBox::Cancel:
        return IDCANCEL;
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    default:
        return IDOK;
    }
}

} // namespace

bool IsHeadlessPlatform(const QString& platformName) {
    return platformName == QLatin1String("offscreen") || platformName == QLatin1String("minimal");
}

bool HasDisplay() {
    // A non-GUI QCoreApplication, or the offscreen or minimal platform, counts as having no
    // display.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
           !IsHeadlessPlatform(QGuiApplication::platformName());
}

int ShowQtMessageBox(const std::string& text, const std::string& caption, unsigned flags) {
    const Buttons buttons = buttonsOf(flags);
    QMessageBox box(iconOf(flags), toQString(caption), toQString(text), buttons.all);
    // Above the program's windows that stay on top, or a box raised while
    // one of them is open would wait unseen behind it.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.setDefaultButton(buttons.preferred);
    // Escape or closing the window then answers Cancel or No. exec returns the clicked standard
    // button, which answerOf turns into an ID value.
    box.setEscapeButton(buttons.onClose);
    return answerOf(box.exec());
}

void InstallQtMessageBoxes() {
    SetMessageBoxHook([](const std::string& text, const std::string& caption, unsigned flags) {
        if (!HasDisplay())
            return toStandardError(text, caption);
        return onGuiThread(ShowQtMessageBox, text, caption, flags);
    });
}

void InstallMessageBoxPresenter(MessageBoxPresenter presenter) {
    SetMessageBoxHook([presenter = std::move(presenter)](
                          const std::string& text, const std::string& caption, unsigned flags) {
        // There is no display check here, so a presenter such as the recorder's runs even on a
        // headless platform.
        return onGuiThread(presenter, text, caption, flags);
    });
}

void UninstallMessageBoxes() {
    SetMessageBoxHook({});
}

struct MessageBoxRecorder::State {
    mutable std::mutex lock;
    std::vector<Shown> shown;
    int answer;
};

// State sits behind a shared pointer, so presenters already handed out keep recording after the
// recorder is gone. The mutex covers presenter calls on the GUI thread and reads from other
// threads.
MessageBoxRecorder::MessageBoxRecorder(int answer) : state_(std::make_shared<State>()) {
    state_->answer = answer;
}

MessageBoxPresenter MessageBoxRecorder::presenter() const {
    return [state = state_](const std::string& text, const std::string& caption, unsigned flags) {
        std::lock_guard lock(state->lock);
        // The calling thread is stored so a test can check that each box ran on the GUI thread.
        state->shown.push_back({text, caption, flags, QThread::currentThread()});
        return state->answer;
    };
}

void MessageBoxRecorder::setAnswer(int answer) {
    std::lock_guard lock(state_->lock);
    state_->answer = answer;
}

std::vector<MessageBoxRecorder::Shown> MessageBoxRecorder::shown() const {
    std::lock_guard lock(state_->lock);
    return state_->shown;
}

} // namespace platform
