#pragma once
// Helpers of the program's tests: a whole program in one test, with its own
// working folder (knowledge and page templates), mail store and settings,
// and its message boxes recorded.
#include "app/Filtrum.h"
#include "app/MainSpamController.h"
#include "app/Unit1.h"
#include "app/unMain.h"
#include "platform/core/registry.h"
#include "platform/ui/eventpump.h"
#include "platform/ui/messagebox.h"
#include "platform/win/toolbar.h"
#include "tests/platform/store/storetesting.h"
#include "tests/qtpump.h"

#include <QCoreApplication>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace apptesting {

using storetesting::ReadFile;
using storetesting::WriteFile;

inline std::string Message(const std::string& from, const std::string& subject,
                           const std::string& body) {
    return "From: " + from + "\nSubject: " + subject + "\n\n" + body + "\n";
}

// A spam message and a good one; each test teaches what it needs.
inline const std::string kSpam =
    Message("Deals <deals@spam.example>", "Cheap pills", "Buy cheap pills now, best offer.");
inline const std::string kGood =
    Message("Anna <anna@friends.example>", "lunch", "See you at noon by the river?");

// Page templates with a marker each, so a test sees which page is shown.
inline void WriteTemplates() {
    std::filesystem::create_directories("Resources");
    WriteFile("Resources/stats.htm", "STATS scanned [SCANCOUNT] [SIGFILTERENABLED]");
    WriteFile("Resources/developer.htm", "DEVELOPER [VERSION]");
    WriteFile("Resources/siginfo.htm", "SPAMSIG [SPAMSIGCOUNT]");
    WriteFile("Resources/siginfo2.htm", "GOODSIG [NOTSPAMSIGCOUNT]");
}

// Everything a program of the test touches lives under one temporary folder:
// the working folder (data/), the settings (registry/) and the store (Maildir/).
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char old[4096];
        ASSERT_NE(::getcwd(old, sizeof old), nullptr);
        previous_ = old;
        ::setenv("TARNIX_REGISTRY_DIR", (maildir_.root() + "/../registry").c_str(), 1);
        std::filesystem::create_directories(maildir_.root() + "/../data");
        ASSERT_EQ(::chdir((maildir_.root() + "/../data").c_str()), 0);
        WriteTemplates();
        // The one-time white list offer was made before; a test of it says otherwise.
        RegWriteString(platform::kProgramKey, "whitelistbuilt", "1");
        boxes_.install();
        platform::InstallQtEventPump();
    }
    void TearDown() override {
        program_.reset();
        platform::UninstallMessageBoxes();
        ASSERT_EQ(::chdir(previous_.c_str()), 0);
    }

    // Starts the program and lets it run its deferred initialisation.
    void Start(TProgramOptions options = {}) {
        program_ = std::make_unique<TProgram>(std::move(options));
        ASSERT_TRUE(testing_qt::PumpUntil([this] { return controller().FSpamManager != nullptr; }));
        Pump();
    }
    // Handles what is queued now (posted messages, queued calls).
    static void Pump() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    TWindows& windows() { return program_->Windows(); }
    TfrmMainSpam& settings() { return *windows().MainSpam; }
    TfrmVtFiltrum& tray() { return *windows().VtFiltrum; }
    TMainSpamController& controller() { return settings().Controller(); }
    std::string setting(const char* name) {
        return RegReadString(platform::kProgramKey, name, "<none>");
    }
    std::vector<std::string> boxTexts() const {
        std::vector<std::string> texts;
        for (const auto& box : boxes_.shown())
            texts.push_back(box.text);
        return texts;
    }
    std::string folder(const std::string& name) const { return maildir_.folder(name); }
    // The texts of the messages in a store folder.
    std::multiset<std::string> texts(const std::string& name) const {
        std::multiset<std::string> found;
        for (const char* sub : {"/new", "/cur"}) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(folder(name) + sub, error))
                found.insert(ReadFile(entry.path().string()));
        }
        return found;
    }

    storetesting::ScopedMaildir maildir_;
    platform::MessageBoxRecorder boxes_;
    std::unique_ptr<TProgram> program_;
    std::string previous_;
};

} // namespace apptesting
