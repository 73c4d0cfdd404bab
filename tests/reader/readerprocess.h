#pragma once
// A running mail reader for the tests: a store made from fixture messages,
// the reader started on it (offscreen unless a display is given), and its
// main window once it says it is ready.
#include "tests/platform/win/peerprocess.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace readertest {

namespace fs = std::filesystem;

// A Maildir whose Inbox holds the given fixture files of tests/data/reader,
// delivered the Maildir way (written to tmp/, renamed into new/).
inline std::string MakeStore(const std::string& name, const std::vector<std::string>& fixtures) {
    const fs::path root = fs::path(std::getenv("HOME")) / name;
    fs::remove_all(root);
    for (const char* dir : {"tmp", "new", "cur"})
        fs::create_directories(root / dir);
    int n = 0;
    for (const std::string& fixture : fixtures) {
        ++n;
        const std::string file =
            "100000000" + std::to_string(n) + ".M" + std::to_string(n) + "P1.test";
        fs::copy_file(fs::path(TARNIX_TEST_DATA) / "reader" / fixture, root / "tmp" / file);
        fs::rename(root / "tmp" / file, root / "new" / file);
    }
    return root.string();
}

// The message files of a folder of the store ("" is the Inbox).
inline int CountMessages(const std::string& root, const std::string& folder) {
    const fs::path dir = folder.empty() ? fs::path(root) : fs::path(root) / ("." + folder);
    int count = 0;
    for (const char* sub : {"new", "cur"})
        if (fs::exists(dir / sub))
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / sub))
                ++count;
    return count;
}

// A runtime folder of this test process's own, before its window channel
// starts: ctest runs the cases of one test program side by side with the same
// XDG_RUNTIME_DIR, where each would find the other's reader and settings
// window.
inline void UsePrivateRuntimeFolder() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    static peertest::RuntimeFolder folder(base ? base : "/tmp");
}

class RunningReader {
public:
    // `environment`: NAME=VALUE items set for the reader only.
    explicit RunningReader(const std::string& maildir,
                           const std::vector<std::string>& environment = {})
        : process_(Command(maildir, environment),
                   std::string(std::getenv("HOME")) + "/reader.err") {
        std::istringstream line(process_.ReadLine());
        std::string word;
        if (line >> word && word == "ready")
            line >> main_;
    }
    platform::HWND main() const { return main_; }
    pid_t pid() const { return process_.pid(); }
    peertest::PeerProcess& process() { return process_; }

private:
    static std::vector<std::string> Command(const std::string& maildir,
                                            const std::vector<std::string>& environment) {
        std::vector<std::string> command{"env", "MAILDIR=" + maildir};
        command.insert(command.end(), environment.begin(), environment.end());
        command.push_back(TARNIX_MAIL);
        return command;
    }
    peertest::PeerProcess process_;
    platform::HWND main_ = 0;
};

} // namespace readertest
