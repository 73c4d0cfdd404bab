#pragma once
// A private X server (Xvfb) with a window manager (openbox) for one test
// executable; DISPLAY points at it while the object lives. Available() is
// false when either program is missing: the tests skip then.
#include "tests/platform/win/peerprocess.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace readertest {

class XSession {
public:
    XSession() {
        if (!Installed("Xvfb") || !Installed("openbox"))
            return;
        const std::string errors = std::string(std::getenv("HOME")) + "/xsession.err";
        // -displayfd 1: the server picks a free display and prints its number.
        server_ = std::make_unique<peertest::PeerProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp"},
            errors);
        const std::string number = server_->ReadLine(std::chrono::seconds(20));
        if (number.empty())
            return;
        if (const char* old = std::getenv("DISPLAY"))
            old_ = old;
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        manager_ = std::make_unique<peertest::PeerProcess>(
            std::vector<std::string>{"openbox", "--sm-disable"}, errors);
        // The window manager is up once it has taken the root window's
        // substructure redirection; a little time is plenty on any machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        available_ = true;
    }
    ~XSession() {
        manager_.reset();
        server_.reset();
        if (available_)
            ::setenv("DISPLAY", old_.c_str(), 1);
    }
    bool Available() const { return available_; }

    static bool Installed(const std::string& program) {
        return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
    }

private:
    std::unique_ptr<peertest::PeerProcess> server_;
    std::unique_ptr<peertest::PeerProcess> manager_;
    std::string old_;
    bool available_ = false;
};

} // namespace readertest
