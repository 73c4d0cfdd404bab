#pragma once
// The real program and the front end started as a user starts them, each
// test in a world of its own: a temporary home, data folder, runtime folder
// (mode 0700), settings folder and Maildir, no display. This process reads
// and writes the same settings (TARNIX_REGISTRY_DIR is pointed at them), so
// a test can set up an account and watch the program's counters.
#include "platform/core/registry.h"
#include "platform/win/toolbar.h"
#include "tests/platform/store/storetesting.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace filtrumtesting {

inline const std::string kFiltrum = TARNIX_BINARY_DIR "/bin/filtrum";
inline const std::string kTarnix = TARNIX_BINARY_DIR "/bin/tarnix";

// Polls until `done` holds; false when `limit` passed first (a safety net
// against hangs, not a measurement).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class FiltrumRun {
public:
    FiltrumRun() {
        const std::string root = dir_.path();
        environment_ = {
            "HOME=" + root + "/home",
            "XDG_CONFIG_HOME=" + root + "/home/.config",
            "XDG_DATA_HOME=" + root + "/home/.local/share",
            "XDG_RUNTIME_DIR=" + root + "/run",
            "TARNIX_REGISTRY_DIR=" + root + "/registry",
            "MAILDIR=" + root + "/Maildir",
            "QT_QPA_PLATFORM=offscreen",
            "LC_ALL=C",
            "PATH=/usr/bin:/bin",
        };
        std::filesystem::create_directories(root + "/home");
        std::filesystem::create_directories(root + "/run");
        std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("TARNIX_REGISTRY_DIR", (root + "/registry").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
    }
    ~FiltrumRun() {
        for (pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    FiltrumRun(const FiltrumRun&) = delete;
    FiltrumRun& operator=(const FiltrumRun&) = delete;

    const std::string& folder() const { return dir_.path(); }
    std::string dataFolder() const { return dir_.path() + "/home/.local/share/tarnix"; }
    std::string programLog() const { return storetesting::ReadFile(dir_.path() + "/filtrum.err"); }
    std::string frontEndLog() const { return storetesting::ReadFile(dir_.path() + "/run.err"); }

    // Runs a program of the build to its end: its exit status (-1: killed,
    // or still running after the limit).
    int Run(const std::string& program, const std::vector<std::string>& args,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return finish(spawn(program, args, dir_.path() + "/run.err"), limit);
    }
    int Tarnix(const std::vector<std::string>& args) { return Run(kTarnix, args); }

    // Starts filtrum and waits for the end of its start-up: the one-time
    // white list offer, due again, is the last thing it does. -1 when it
    // does not get there.
    pid_t StartFiltrum(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        RegWriteString(platform::kProgramKey, "whitelistbuilt", "0");
        pid_t pid = spawn(kFiltrum, {}, dir_.path() + "/filtrum.err");
        running_.insert(pid);
        if (!WaitUntil(
                [] { return RegReadString(platform::kProgramKey, "whitelistbuilt", "") == "1"; },
                limit))
            return -1;
        return pid;
    }
    // Sends the signal and waits: the exit status.
    int Stop(pid_t pid, int signal = SIGTERM) {
        ::kill(pid, signal);
        running_.erase(pid);
        return finish(pid);
    }

    static std::string Setting(const char* name) {
        return RegReadString(platform::kProgramKey, name, "");
    }
    std::string Knowledge(const std::string& file) const {
        std::string data;
        platform::ReadWholeFile(dataFolder() + "/" + file, data);
        return data;
    }
    std::string WriteMessage(const std::string& name, const std::string& text) const {
        const std::string path = dir_.path() + "/" + name;
        storetesting::WriteFile(path, text);
        return path;
    }

private:
    pid_t spawn(const std::string& program, std::vector<std::string> args,
                const std::string& errFile) {
        args.insert(args.begin(), program);
        std::vector<char*> argv, envp;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (auto& entry : environment_)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    int finish(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (pid < 0)
            return -1;
        int status = 0;
        if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    storetesting::TempDir dir_;
    std::vector<std::string> environment_;
    std::set<pid_t> running_;
};

} // namespace filtrumtesting
