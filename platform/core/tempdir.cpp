/*
 * Works out both folder paths from the environment with fixed fallbacks, touching the file system
 * only to check that $TMPDIR is a folder.
 */
#include "tempdir.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string TempDirectory() {
    std::string folder = "/tmp";
    // An unset, empty or non-folder $TMPDIR leaves /tmp.
    if (const char* env = std::getenv("TMPDIR"); env && *env) {
        struct stat info {};
        if (::stat(env, &info) == 0 && S_ISDIR(info.st_mode))
            folder = env;
    }
    // "/var/tmp" becomes "/var/tmp/"; a value already ending in "/" keeps it as it is.
    if (folder.back() != '/')
        folder.push_back('/');
    return folder;
}

std::string UserDataDirectory() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return std::string(data) + "/tarnix";
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env)
        home = env;
    else if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir)
        home = user->pw_dir;
    return home + "/.local/share/tarnix";
}

} // namespace platform
