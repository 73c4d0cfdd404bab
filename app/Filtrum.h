#pragma once
// The program: its windows, its start and its end.
//
// TProgram makes every window of the program, hidden, in the fixed order
// (the tray window first; its creation writes the registry values of every
// start and starts the hook library; the settings window's creation posts
// the deferred initialisation, which runs as the first message of the event
// loop). RunFiltrum is the whole program around it: one instance per user
// session, the display, the working directory, the knowledge lock, the
// application object, the signals, the event loop.
#include "app/MainSpamController.h"
#include "app/Windows.h"

#include <memory>
#include <string>

class TfrmVtFiltrum;
class TfrmMainSpam;

struct TProgramOptions {
    // The store binding the settings window makes (the real one by default).
    TMainSpamController::StoreFactory MakeStore;
    // The toolbar add-in's hook library.
    std::string HookLibrary;
};

class TProgram {
public:
    explicit TProgram(TProgramOptions options = {});
    ~TProgram();
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    TWindows& Windows() { return FWindows; }
    // Ends the program the orderly way: the tray window closes as soon as no
    // engine call runs (signals, the end of the desktop session).
    void Close();
    // Saves the knowledge and the counters now (the session manager asks
    // before it may end the session).
    void SaveNow();

private:
    struct TForms;
    TWindows FWindows;
    std::unique_ptr<TForms> FForms;
};

// The name of the single-instance mutex.
inline constexpr const char* kInstanceMutexName = "VTFILTRUMMUTEX";

// The whole program; answers the exit status.
int RunFiltrum(int argc, char** argv);
