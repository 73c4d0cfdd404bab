#pragma once
// Runs the built front end `tarnix` in a child process set up the way a fault
// needs it: with a file size limit (a full disk: a write past it fails with
// EFBIG, or, when asked, kills the process with SIGXFSZ in the middle of a
// write), with extra environment, as an unprivileged user, and with its
// standard input on a pipe the test writes to while the child runs.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tarnixtest {

inline const std::string kTarnix = TARNIX_BINARY_DIR "/bin/tarnix";

struct ChildOptions {
    std::vector<std::string> environment; // "NAME=value" added, "NAME" removed
    long long fileSizeLimit = -1;         // bytes; -1: no limit
    bool killedByLimit = false;           // SIGXFSZ ends the child instead of failing the write
    bool unprivileged = false;            // as the user "nobody" when the test runs as root
};

struct ChildResult {
    int status = -1; // the exit status, or -(the signal) that ended the child
    std::string out, err;
};

inline std::string ReadAll(const std::string& path) {
    std::string data;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            data.append(buffer, n);
        std::fclose(file);
    }
    return data;
}

// The uid and gid of "nobody", or false when the test does not run as root.
inline bool NobodyIds(uid_t& uid, gid_t& gid) {
    if (::geteuid() != 0)
        return false;
    const passwd* user = ::getpwnam("nobody");
    uid = user ? user->pw_uid : 65534;
    gid = user ? user->pw_gid : 65534;
    return true;
}

class TarnixChild {
public:
    // Starts `tarnix ARGS...` in the current folder.
    TarnixChild(const std::vector<std::string>& args, const ChildOptions& options = {}) {
        char outName[] = "/tmp/tarnix-child-out-XXXXXX";
        char errName[] = "/tmp/tarnix-child-err-XXXXXX";
        int out = ::mkstemp(outName), err = ::mkstemp(errName);
        int input[2];
        if (out < 0 || err < 0 || ::pipe(input) != 0)
            throw std::runtime_error("cannot set up a child process");
        outPath_ = outName;
        errPath_ = errName;
        uid_t nobody = 0;
        gid_t nogroup = 0;
        bool drop = options.unprivileged && NobodyIds(nobody, nogroup);
        if (drop) {
            ::fchown(out, nobody, nogroup);
            ::fchown(err, nobody, nogroup);
        }
        std::vector<std::string> words{kTarnix};
        words.insert(words.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("cannot fork");
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::close(input[1]);
            for (const auto& entry : options.environment) {
                if (entry.find('=') == std::string::npos)
                    ::unsetenv(entry.c_str());
                else
                    ::putenv(const_cast<char*>(entry.c_str()));
            }
            ::signal(SIGXFSZ, options.killedByLimit ? SIG_DFL : SIG_IGN);
            if (options.fileSizeLimit >= 0) {
                rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                             static_cast<rlim_t>(options.fileSizeLimit)};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            rlimit noCore{0, 0}; // a kill by SIGXFSZ would otherwise leave a core file here
            ::setrlimit(RLIMIT_CORE, &noCore);
            if (drop && (::setgid(nogroup) != 0 || ::setuid(nobody) != 0))
                ::_exit(125);
            std::vector<char*> argv;
            for (auto& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(out);
        ::close(err);
        input_ = input[1];
    }
    ~TarnixChild() {
        if (pid_ > 0)
            finish();
    }
    TarnixChild(const TarnixChild&) = delete;
    TarnixChild& operator=(const TarnixChild&) = delete;

    void write(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }
    // Ends the input, waits for the child and collects what it printed.
    ChildResult finish() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        ChildResult result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        result.out = ReadAll(outPath_);
        result.err = ReadAll(errPath_);
        ::unlink(outPath_.c_str());
        ::unlink(errPath_.c_str());
        return result;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string outPath_, errPath_;
};

inline ChildResult RunTarnix(const std::vector<std::string>& args, const ChildOptions& options = {},
                             const std::string& input = {}) {
    TarnixChild child(args, options);
    child.write(input);
    return child.finish();
}

} // namespace tarnixtest
