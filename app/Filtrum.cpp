/*
 * Starts the program and owns its windows. RunFiltrum works through its steps in a fixed order:
 * the single-instance check, the display choice, entering the data folder, the knowledge lock, the
 * Qt application, and then the program object with its signal and session hooks. TProgram creates
 * the web host and then each form through TForms::make, which fills both the owning pointer and
 * the matching raw slot in TWindows. TForms resets the forms in reverse order, and Close and
 * SaveNow are reached from signals, the session manager and aboutToQuit.
 */
#include "app/Filtrum.h"

#include "app/DataDirectory.h"
#include "app/ProgramWebHost.h"
#include "app/ShutdownSignals.h"
#include "app/Unit1.h"
#include "app/unAddString.h"
#include "app/unInboxWatch.h"
#include "app/unMain.h"
#include "app/unPendingForms.h"
#include "engine/unSpamManager.h"
#include "platform/core/atomicfile.h"
#include "platform/core/instancemutex.h"
#include "platform/core/sysutil.h"
#include "platform/core/tempdir.h"
#include "platform/ui/eventpump.h"
#include "platform/ui/messagebox.h"
#include "platform/win/windowchannel.h"
#include "web/unIPReject.h"
#include "web/unPreferences.h"
#include "web/unProductUpdate.h"

#include <QApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

void say(const std::string& line) {
    std::fprintf(stderr, "filtrum: %s\n", line.c_str());
    std::fflush(stderr);
}

bool environmentHas(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return value && *value;
}

// Without a display the program runs all the same, windowless.
void chooseDisplay() {
    // Falls back to offscreen only when no platform was chosen and neither an X nor a Wayland
    // display is named; a platform the user chose is kept.
    if (!environmentHas("QT_QPA_PLATFORM") && !environmentHas("DISPLAY") &&
        !environmentHas("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // The notice is also printed when the user chose a headless platform explicitly.
    if (platform && platform::IsHeadlessPlatform(QString::fromLatin1(platform)))
        say("no display: running without windows on the offscreen platform");
}

} // namespace

// Owns the windows; TWindows holds only raw pointers to them, for the forms to reach each other.
struct TProgram::TForms {
    // Before the windows, so that it goes after them.
    std::unique_ptr<TProgramWebHost> Web;
    std::unique_ptr<TfrmVtFiltrum> VtFiltrum;
    std::unique_ptr<TfrmMainSpam> MainSpam;
    std::unique_ptr<TfrmPreferences> Preferences;
    std::unique_ptr<TfrmRejectIP> RejectIP;
    std::unique_ptr<TfrmInboxWatch> InboxWatch;
    std::unique_ptr<TfrmTeach> Teach;
    std::unique_ptr<TfrmFolderScan> FolderScan;
    std::unique_ptr<TfrmBuildWhiteList> BuildWhiteList;
    std::unique_ptr<TfrmAddString> AddString;
    std::unique_ptr<TfrmMessageBrowser> MessageBrowser;
    std::unique_ptr<TfrmProductUpdate> ProductUpdate;

    // Made in this order; each window is in the table as soon as it exists.
    template <typename Form, typename... Args>
    static Form* make(std::unique_ptr<Form>& owner, Form*& slot, Args&&... args) {
        owner = std::make_unique<Form>(std::forward<Args>(args)...);
        slot = owner.get();
        return slot;
    }

    // Destroyed in the reverse order of their making; each leaves the table first.
    ~TForms() {
        // Web is not reset here; it is the first member declared, so it is destroyed after the
        // body, once every form is already gone.
        ProductUpdate.reset();
        MessageBrowser.reset();
        AddString.reset();
        BuildWhiteList.reset();
        FolderScan.reset();
        Teach.reset();
        InboxWatch.reset();
        RejectIP.reset();
        Preferences.reset();
        MainSpam.reset();
        VtFiltrum.reset();
    }
};

TProgram::TProgram(TProgramOptions options) : FForms(std::make_unique<TForms>()) {
    TForms& f = *FForms;
    TWindows& w = FWindows;
    // The web host is made and entered into the table before any form, because Preferences and
    // RejectIP take it by reference.
    f.Web = std::make_unique<TProgramWebHost>(w);
    w.Web = f.Web.get();
    // An empty HookLibrary option means the platform's default hook library.
    TForms::make(f.VtFiltrum, w.VtFiltrum, w,
                 options.HookLibrary.empty() ? std::string(platform::kHookLibrary)
                                             : options.HookLibrary);
    TForms::make(f.MainSpam, w.MainSpam, w, std::move(options.MakeStore));
    TForms::make(f.Preferences, w.Preferences, *f.Web);
    TForms::make(f.RejectIP, w.RejectIP, *f.Web);
    TForms::make(f.InboxWatch, w.InboxWatch, w);
    TForms::make(f.Teach, w.Teach);
    TForms::make(f.FolderScan, w.FolderScan);
    TForms::make(f.BuildWhiteList, w.BuildWhiteList);
    TForms::make(f.AddString, w.AddString);
    TForms::make(f.MessageBrowser, w.MessageBrowser);
    TForms::make(f.ProductUpdate, w.ProductUpdate);
}

TProgram::~TProgram() {
    // Whatever way the program ends, the shutdown has run once.
    if (FWindows.VtFiltrum && !FWindows.VtFiltrum->Closed())
        FWindows.VtFiltrum->close();
    // FWindows is declared before FForms, so FForms is destroyed first; emptying the table here
    // leaves its pointers null before the forms are deleted.
    FWindows = {};
}

void TProgram::Close() {
    FWindows.VtFiltrum->CloseWhenIdle();
}

void TProgram::SaveNow() {
    TMainSpamController& controller = FWindows.MainSpam->Controller();
    // Skipped until DeferredInit has made the engine, and while an engine call is running.
    if (controller.FSpamManager && !controller.Busy()) {
        controller.FSpamManager->FlushKnowledge();
        controller.FSpamManager->SaveKnowledge();
    }
}

int RunFiltrum(int argc, char** argv) {
    TShutdownSignals stopSignals;
    platform::Randomize();
    bool running = false;
    // A second start in the same session leaves at once with status 0.
    auto instance = platform::NamedMutex::Create(kInstanceMutexName, running);
    if (running)
        return 0;
    chooseDisplay();

    const std::string dataFolder = platform::UserDataDirectory();
    std::string error;
    if (!EnterDataDirectory(dataFolder, ProgramTemplatesFolder(), error)) {
        say(error);
        return 1;
    }
    // Nothing else changes the knowledge while the program runs.
    if (int fd = ::open(kKnowledgeLockFileName, O_RDWR | O_CREAT | O_CLOEXEC, 0644); fd >= 0)
        ::close(fd);
    auto knowledgeLock =
        std::make_unique<platform::FileLock>(kKnowledgeLockFileName, platform::FileLock::Mode::Try);
    // Trying first lets the waiting notice be printed before the second lock, made in its default
    // mode, is taken.
    if (!knowledgeLock->locked()) {
        say("waiting for the tarnix command that is changing the knowledge in " + dataFolder);
        knowledgeLock = std::make_unique<platform::FileLock>(kKnowledgeLockFileName);
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("filtrum"));
    // The program lives on with every window hidden, so closing the last window must not quit it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/tarnix.png")));
    platform::InstallQtMessageBoxes();
    platform::InstallQtEventPump();
    // Other programs (tarnix send, the toolbar add-in) find the windows from now on.
    platform::StartWindowChannel();

    // Made after the application object and destroyed before it, since it is declared later in
    // this function.
    TProgram program;
    // A signal asks for the orderly close rather than quitting the event loop directly.
    stopSignals.Listen([&program] { program.Close(); });
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &application,
                     [&program](QSessionManager&) { program.SaveNow(); });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &application,
                     [&program] { program.Close(); });
    // The instance mutex and the knowledge lock stay held until this function returns, after the
    // event loop has ended.
    const int status = QApplication::exec();
    return status;
}
