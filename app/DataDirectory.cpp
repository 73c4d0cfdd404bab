/*
 * Sets up the data folder as the working directory and seeds its Resources/ with the program's
 * templates. Templates are looked up beside the installed program first, then in the source tree.
 */
#include "app/DataDirectory.h"

#include "app/tarnix_app_paths.h"
#include "platform/core/atomicfile.h"
#include "platform/core/dynlib.h"

#include <QLoggingCategory>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

Q_LOGGING_CATEGORY(lcData, "tarnix.data")

bool isFolder(const std::string& path) {
    std::error_code error;
    // An empty path is not a folder. The error_code form makes a missing or unreadable path answer
    // false instead of throwing.
    return !path.empty() && fs::is_directory(path, error);
}

} // namespace

std::string ProgramTemplatesFolder() {
    const std::string installed = platform::ProgramDirectory() + TARNIX_TEMPLATES_FROM_PROGRAM;
    if (isFolder(installed))
        return installed;
    if (isFolder(TARNIX_SOURCE_TEMPLATES))
        return TARNIX_SOURCE_TEMPLATES;
    return {};
}

bool EnterDataDirectory(const std::string& folder, const std::string& templatesFrom,
                        std::string& error) {
    // After chdir, relative names such as "Resources" and the knowledge files resolve inside the
    // data folder; errno describes whichever step failed.
    if (!platform::MakeDirectories(folder) || ::chdir(folder.c_str()) != 0) {
        error = "cannot make or enter " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!isFolder(templatesFrom))
        return true;
    std::error_code failure;
    fs::create_directories("Resources", failure);
    // Errors from creating Resources/ or opening the templates folder are left in `failure`; an
    // unreadable templates folder copies nothing.
    for (const auto& entry : fs::directory_iterator(templatesFrom, failure)) {
        if (!entry.is_regular_file())
            continue;
        const fs::path target = fs::path("Resources") / entry.path().filename();
        std::string data;
        // A file already in place is kept, and a template that cannot be read is skipped without a
        // log.
        if (fs::exists(target) || !platform::ReadWholeFile(entry.path().string(), data))
            continue;
        std::string why;
        if (!platform::WriteFileAtomically(target.string(), data, &why))
            qCWarning(lcData, "cannot put the template %s in place: %s", target.c_str(),
                      why.c_str());
    }
    return true;
}
