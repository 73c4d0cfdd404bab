// bench-windows: the teaching window and the folder scan window at work on a
// real store, driven through their controls in the program, with the GUI
// thread's responsiveness measured meanwhile.
//
//   bench-windows teach GOOD-FOLDER SPAM-FOLDER
//   bench-windows scan FOLDER
//
// Runs in the current folder (the knowledge) on the store of $MAILDIR, on
// whatever Qt platform is set (offscreen without a display). A probe timer
// ticks every 10 ms on the GUI thread from the click on Start until the
// window's end message; the longest gap between two ticks is the longest
// time the GUI thread could not handle events. Prints "name value unit"
// lines: the messages, the time from Start to the end message, the rate,
// the longest gap and the number of gaps over 100 ms. For teaching, also the
// time to write the knowledge afterwards (what `tarnix teach` does last).
#include "app/Filtrum.h"
#include "app/MainSpamController.h"
#include "app/Unit1.h"
#include "app/WorkingForm.h"
#include "app/unFolderScan.h"
#include "app/unMain.h"
#include "app/unTeaching.h"
#include "platform/ui/eventpump.h"
#include "platform/ui/messagebox.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int usage() {
    std::fprintf(stderr, "usage: bench-windows teach GOOD-FOLDER SPAM-FOLDER\n"
                         "       bench-windows scan FOLDER\n");
    return 2;
}

template <typename Done>
void pumpUntil(Done done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Ticks every 10 ms and keeps the longest gap between two ticks.
class TickProbe {
public:
    TickProbe() {
        FTimer.setTimerType(Qt::PreciseTimer);
        FTimer.setInterval(10);
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            const qint64 now = FClock.nsecsElapsed();
            const double gap = static_cast<double>(now - FLast) / 1e6;
            FLongest = std::max(FLongest, gap);
            if (gap > 100)
                ++FOver100;
            FLast = now;
        });
    }
    void Start() {
        FClock.start();
        FLast = 0;
        FTimer.start();
    }
    void Stop() {
        FTimer.stop();
        // The time since the last tick counts as a gap too.
        FLongest = std::max(FLongest, static_cast<double>(FClock.nsecsElapsed() - FLast) / 1e6);
    }
    double Longest() const { return FLongest; }
    int Over100() const { return FOver100; }

private:
    QTimer FTimer;
    QElapsedTimer FClock;
    qint64 FLast = 0;
    double FLongest = 0;
    int FOver100 = 0;
};

void report(const char* what, int messages, double seconds, const TickProbe& probe) {
    std::printf("%s_messages %d\n", what, messages);
    std::printf("%s_seconds %.3f s\n", what, seconds);
    std::printf("%s_rate %.0f messages/s\n", what, seconds > 0 ? messages / seconds : 0.0);
    std::printf("%s_longest_gui_gap %.1f ms\n", what, probe.Longest());
    std::printf("%s_gui_gaps_over_100ms %d\n", what, probe.Over100());
}

// Clicks Start and runs the window's job to its end message.
template <typename Form>
double run(Form& form, TickProbe& probe) {
    QElapsedTimer clock;
    probe.Start();
    clock.start();
    form.bStart->click();
    pumpUntil([&] { return form.RunningJobs() == 0; });
    // The end message is handled after every queued change.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    probe.Stop();
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    const bool teach = argc == 4 && std::strcmp(argv[1], "teach") == 0;
    const bool scan = argc == 3 && std::strcmp(argv[1], "scan") == 0;
    if (!teach && !scan)
        return usage();
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    platform::InstallQtMessageBoxes();
    platform::InstallQtEventPump();

    TProgram program;
    TMainSpamController& main = program.Windows().MainSpam->Controller();
    pumpUntil([&] { return main.FSpamManager != nullptr; });
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (!main.FStorvane || !main.FStorvane->Loaded()) {
        std::fprintf(stderr, "bench-windows: the store could not be opened\n");
        return 1;
    }
    TickProbe probe;
    if (teach) {
        TfrmTeach& form = *program.Windows().Teach;
        program.Windows().VtFiltrum->eaching1Click();
        form.cbNotSpam->setEditText(QString::fromUtf8(argv[2]));
        form.cbSpam->setEditText(QString::fromUtf8(argv[3]));
        if (!form.bStart->isEnabled()) {
            std::fprintf(stderr, "bench-windows: no such folders\n");
            return 1;
        }
        const int messages =
            main.FStorvane->GetMessageCount(main.FStorvane->OpenOrCreateFolder(argv[2])) +
            main.FStorvane->GetMessageCount(main.FStorvane->OpenOrCreateFolder(argv[3]));
        const double seconds = run(form, probe);
        QElapsedTimer clock;
        clock.start();
        const bool saved = main.FSpamManager->FlushKnowledge();
        const double saving = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        report("teach", messages, seconds, probe);
        std::printf("teach_save_seconds %.3f s\n", saving);
        std::printf("teach_tokens %d\n", main.FSpamManager->TokenCount());
        if (!saved)
            return 1;
    } else {
        TfrmFolderScan& form = *program.Windows().FolderScan;
        program.Windows().VtFiltrum->Folderscan1Click();
        form.cbFolders->setEditText(QString::fromUtf8(argv[2]));
        if (!form.bStart->isEnabled()) {
            std::fprintf(stderr, "bench-windows: no such folder\n");
            return 1;
        }
        const double seconds = run(form, probe);
        report("scan", form.FScanned, seconds, probe);
        std::printf("scan_spam_found %d\n", form.FSpamFound.load());
    }
    std::fflush(stdout);
    return 0;
}
