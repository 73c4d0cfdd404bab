#pragma once
// SIGTERM and SIGINT as a request to end the program the orderly way.
//
// The signal handler only writes a byte into a pipe (all it may do); a
// socket notifier on the GUI thread reads it and calls the handler given,
// which closes the tray window like any other way of ending the program.
// The previous dispositions come back when the object goes.
#include <QObject>
#include <functional>
#include <signal.h>

class QSocketNotifier;

class TShutdownSignals : public QObject {
    Q_OBJECT
public:
    explicit TShutdownSignals(std::function<void()> onSignal, QObject* parent = nullptr);
    ~TShutdownSignals() override;

private:
    void Received();

    std::function<void()> FOnSignal;
    QSocketNotifier* FNotifier = nullptr;
    struct sigaction FOldTerm {};
    struct sigaction FOldInt {};
};
