#pragma once
// Runs a helper process for the window channel tests: its standard output is
// read line by line, its standard error goes to a file the test can read
// (the channel's log lines), and it is killed and reaped when the object goes.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace peertest {

class PeerProcess {
public:
    // `prefix` runs before the program (e.g. setpriv and its options).
    PeerProcess(const std::vector<std::string>& arguments, const std::string& errorFile,
                const std::vector<std::string>& prefix = {})
        : errorFile_(errorFile) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> all = prefix;
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~PeerProcess() {
        Kill();
        if (out_ >= 0)
            ::close(out_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output, "" when none came within `limit`
    // (a safety net against hangs) or the process closed it.
    std::string ReadLine(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd one{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&one, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[4096];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0)
                return "";
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The words of the next line that starts with `tag` (the tag dropped).
    std::vector<std::string> ReadWords(const std::string& tag) {
        std::istringstream line(ReadLine());
        std::string word;
        std::vector<std::string> words;
        if (!(line >> word) || word != tag)
            return words;
        while (line >> word)
            words.push_back(word);
        return words;
    }

    std::string Errors() const {
        std::ifstream in(errorFile_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void Kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        Wait();
    }
    // Reaps the process; its exit status, or -1 when it was killed.
    int Wait() {
        if (pid_ <= 0)
            return status_;
        int raw = 0;
        if (::waitpid(pid_, &raw, 0) == pid_)
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        pid_ = 0;
        return status_;
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
    int status_ = -1;
    std::string buffer_;
    std::string errorFile_;
};

// A private runtime folder for one test: XDG_RUNTIME_DIR points at it while
// the object lives (helpers inherit it), so that no other test's windows are
// seen. `base` holds it; `pad` lengthens its path.
class RuntimeFolder {
public:
    explicit RuntimeFolder(const std::string& base, std::size_t pad = 0) {
        std::string pattern = base + "/r" + std::string(pad, 'p') + "XXXXXX";
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            old_ = old;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~RuntimeFolder() {
        ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        std::string command = "rm -rf '" + path_ + "'";
        if (!path_.empty() && std::system(command.c_str()) != 0)
            return;
    }
    const std::string& path() const { return path_; }
    std::string windows() const { return path_ + "/tarnix-windows"; }

private:
    std::string path_;
    std::string old_;
};

} // namespace peertest
