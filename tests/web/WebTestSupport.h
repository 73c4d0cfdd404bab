#pragma once
// What the web tests share: a fixed clock, a fake of the rest of the program,
// and a browser opener that records.
#include "platform/core/registry.h"
#include "platform/core/sysutil.h"
#include "platform/net/browser.h"
#include "platform/win/toolbar.h"
#include "web/WebHost.h"
#include "web/WebService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace testing_web {

// A settings store and a runtime folder of the running test's own, so that
// tests of one program run side by side without meeting.
class PrivateEnvironment {
public:
    PrivateEnvironment() {
        const char* base = std::getenv("XDG_RUNTIME_DIR");
        root_ = std::filesystem::path(base && *base ? base : "/tmp") /
                ("web-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "registry");
        std::filesystem::create_directories(root_ / "run");
        ::chmod(root_.c_str(), 0700);
        ::chmod((root_ / "run").c_str(), 0700);
        keep("TARNIX_REGISTRY_DIR", (root_ / "registry").string());
        keep("XDG_RUNTIME_DIR", (root_ / "run").string());
    }
    ~PrivateEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::filesystem::remove_all(root_);
    }
    std::string runtimeFolder() const { return (root_ / "run").string(); }

private:
    void keep(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A moment of the local clock (the tests run with TZ=UTC).
inline std::chrono::system_clock::time_point At(int year, int month, int day, int hour = 12,
                                                int minute = 0) {
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    return std::chrono::system_clock::from_time_t(timegm(&when));
}

// Holds the clock at a moment until destroyed.
struct FixedClock {
    std::chrono::system_clock::time_point now;
    explicit FixedClock(std::chrono::system_clock::time_point at) : now(at) {
        platform::SetClock([this] { return now; });
    }
    ~FixedClock() { platform::SetClock({}); }
};

inline std::string Setting(const char* name) {
    return RegReadString(platform::kProgramKey, name, "");
}
inline void SetSetting(const char* name, const std::string& value) {
    RegWriteString(platform::kProgramKey, name, value);
}

// The program and the mail client as the web windows see them.
class FakeHost : public WebHost {
public:
    std::string first = "John Smith";
    std::string others = " Q&A: prices";
    std::string html = "<p>Hi</p>";
    std::string member = std::string(96, 'Q');
    int baseButtons = 5;
    std::vector<std::string> calls;

    void selectedRow(std::string& f, std::string& o) override {
        calls.push_back("selectedRow");
        f = first;
        o += others;
    }
    std::string previewHtml() override {
        calls.push_back("previewHtml");
        return html;
    }
    void pressDelete() override { calls.push_back("pressDelete"); }
    std::string memberId() const override { return member; }
    int baseButtonCount() const override { return baseButtons; }
};

// Records the addresses handed to the browser.
struct RecordingOpener {
    std::vector<std::string> urls;
    explicit RecordingOpener(std::chrono::milliseconds lifetime = std::chrono::milliseconds(100)) {
        platform::SetBrowserOpener({[this](const std::string& url) {
                                        urls.push_back(url);
                                        return true;
                                    },
                                    lifetime});
    }
    ~RecordingOpener() { platform::SetBrowserOpener({}); }
};

} // namespace testing_web
