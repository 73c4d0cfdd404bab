// tarnix: the command-line front end of the spam filter, for people and scripts.
//
// Built twice (see tools/CMakeLists.txt): as `tarnix` with the engine
// commands, and as `tarnix-desktop` (TARNIX_DESKTOP_COMMANDS) with the
// commands that reach the desktop, to which `tarnix` hands every command it
// does not hold itself.
#include "command.h"

#include "platform/core/dynlib.h"
#include "platform/core/tempdir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnix {
namespace {

struct Entry {
    const char* usage;
    CommandFunction run;
};

std::map<std::string, Entry>& commands() {
    static std::map<std::string, Entry> table;
    return table;
}

void printCommands() {
    for (const auto& [name, entry] : commands())
        std::fprintf(stderr, "  %s\n", entry.usage);
    std::fflush(stderr);
}

#ifndef TARNIX_DESKTOP_COMMANDS
// The commands of tarnix-desktop.
bool isDesktopCommand(const char* name) {
    return std::strcmp(name, "store") == 0 || std::strcmp(name, "send") == 0;
}

// The executable with the desktop commands: in the libexec folder beside the
// program folder, in the build tree as where the installation puts it.
std::string desktopCommands() {
    for (const char* folder : {"../libexec/", TARNIX_LIBEXEC_FROM_BIN "/"}) {
        std::string path = platform::ProgramDirectory() + folder + "tarnix-desktop";
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Runs the desktop commands' executable with the arguments and answers its
// exit status; 127 when it cannot be run. With `replace`, it takes this
// process's place.
int runDesktopCommands(char** argv, bool replace) {
    const std::string path = desktopCommands();
    if (path.empty())
        return 127;
    argv[0] = const_cast<char*>(path.c_str());
    if (replace) {
        ::execv(path.c_str(), argv);
        return 127;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
#endif

void usage() {
    std::fprintf(stderr,
                 "usage: tarnix [-C DIR] COMMAND [ARGS...]\n\n"
                 "  -C DIR   knowledge directory (default: %s, where filtrum keeps its "
                 "knowledge)\n\ncommands:\n",
                 platform::UserDataDirectory().c_str());
    printCommands();
#ifndef TARNIX_DESKTOP_COMMANDS
    char listing[] = "--command-list";
    char* argv[] = {nullptr, listing, nullptr};
    if (runDesktopCommands(argv, false) != 0)
        std::fprintf(stderr, "  (the store and send commands are missing: no tarnix-desktop)\n");
#endif
}

} // namespace

TarnixCommand::TarnixCommand(const char* name, const char* usageText, CommandFunction run) {
    commands()[name] = Entry{usageText, run};
}

void PrintError(const std::string& text) {
    std::fprintf(stderr, "tarnix: %s\n", text.c_str());
    std::fflush(stderr);
}

} // namespace tarnix

int main(int argc, char** argv) {
    using namespace tarnix;
#ifdef TARNIX_DESKTOP_COMMANDS
    if (argc == 2 && std::strcmp(argv[1], "--command-list") == 0) {
        printCommands();
        return kExitOk;
    }
#endif
    Options options;
    options.knowledgeDir = platform::UserDataDirectory();
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (std::strcmp(argv[i], "-C") == 0 && i + 1 < argc) {
            options.knowledgeDir = argv[++i];
            options.knowledgeDirIsDefault = false;
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage();
            return kExitOk;
        } else {
            PrintError(std::string("unknown option ") + argv[i]);
            usage();
            return kExitUsage;
        }
    }
    if (i >= argc) {
        usage();
        return kExitUsage;
    }
#ifndef TARNIX_DESKTOP_COMMANDS
    if (isDesktopCommand(argv[i])) {
        runDesktopCommands(argv, true);
        PrintError(std::string("cannot run the ") + argv[i] +
                   " command: tarnix-desktop is missing or cannot be run");
        return kExitError;
    }
#endif
    auto found = commands().find(argv[i]);
    if (found == commands().end()) {
        PrintError(std::string("unknown command ") + argv[i]);
        usage();
        return kExitUsage;
    }
    std::vector<std::string> args(argv + i + 1, argv + argc);
    try {
        return found->second.run(options, args);
    } catch (const std::exception& error) {
        PrintError(error.what());
        return kExitError;
    }
}
