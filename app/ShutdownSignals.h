#pragma once
// SIGTERM and SIGINT as a request to end the program the orderly way.
//
// The handlers are installed first thing at start, so that a signal that
// comes while the program starts is kept rather than killing it. The signal
// handler only writes a byte into a pipe (all it may do); once the
// application exists, a socket notifier on the GUI thread reads it and calls
// the function given, which closes the tray window like any other way of
// ending the program. The previous dispositions come back when the object
// goes.
#include <QObject>
#include <functional>
#include <signal.h>

class QSocketNotifier;

class TShutdownSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers.
    TShutdownSignals();
    ~TShutdownSignals() override;

    // Calls `onSignal` on the GUI thread for the signals that came and that
    // come. Needs the application object.
    void Listen(std::function<void()> onSignal);

private:
    void Received();

    std::function<void()> FOnSignal;
    QSocketNotifier* FNotifier = nullptr;
    bool FInstalled = false;
    struct sigaction FOldTerm {};
    struct sigaction FOldInt {};
};
