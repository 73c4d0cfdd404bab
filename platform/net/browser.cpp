/*
 * Opens addresses in the user's browser and submits forms through it. Both use the opener in
 * gOpener, copied out under gLock on each call, or the desktop's handler when none is set. A form
 * becomes a self-posting page in a new private file, and its file URL goes to the browser. The
 * path is registered with the process-wide PendingPages, which deletes it after the opener's page
 * lifetime or when the program ends. Addresses other than http and https are refused before
 * anything is written or opened.
 */
#include "platform/net/browser.h"

#include "platform/core/tempdir.h"
#include "platform/ui/messagebox.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

void logLine(const std::string& text) {
    std::fprintf(stderr, "tarnix.browser: %s\n", text.c_str());
}

std::mutex gLock;
BrowserOpener gOpener;

// A copy is returned so that the opener runs outside gLock; an opener that itself calls
// SetBrowserOpener does not block on the lock.
BrowserOpener currentOpener() {
    std::lock_guard lock(gLock);
    return gOpener;
}

bool desktopOpen(const std::string& url) {
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

bool isWebAddress(const std::string& url) {
    auto startsWith = [&url](const char* prefix) {
        const std::size_t n = std::strlen(prefix);
        if (url.size() <= n)
            return false;
        for (std::size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
                return false;
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

// Pages handed to a browser and not yet removed. Whatever is left when the
// program ends goes then.
class PendingPages {
public:
    // Runs when static objects are destroyed at program exit, removing every page whose timer has
    // not yet fired.
    ~PendingPages() {
        for (const std::string& path : paths_)
            ::unlink(path.c_str());
    }
    void add(const std::string& path) {
        std::lock_guard lock(lock_);
        paths_.insert(path);
    }
    // Only a path still registered is unlinked, so a page already gone is not removed a second
    // time.
    void remove(const std::string& path) {
        std::lock_guard lock(lock_);
        if (paths_.erase(path))
            ::unlink(path.c_str());
    }

private:
    std::mutex lock_;
    std::set<std::string> paths_;
};

PendingPages& pendingPages() {
    static PendingPages pages;
    return pages;
}

// The timer belongs to the application object; without one, nothing removes the page before exit.
void removeLater(const std::string& path, std::chrono::milliseconds lifetime) {
    pendingPages().add(path);
    if (auto* app = QCoreApplication::instance())
        QTimer::singleShot(lifetime, app, [path] { pendingPages().remove(path); });
}

// In an attribute value between double quotes: the markup characters as
// references, controls as numeric references (a zero cannot be written at
// all), the rest as it is.
void appendAttribute(std::string& out, const std::string& text) {
    // For example, a"b followed by a line feed becomes a&quot;b&#10;. Bytes from 0x80 up are
    // copied unchanged, since the page declares windows-1252.
    for (unsigned char c : text) {
        switch (c) {
        case 0:
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += "&#" + std::to_string(c) + ";";
            else
                out += static_cast<char>(c);
        }
    }
}

// Anything else, such as "application/json" or an empty string, falls back to the URL-encoded
// form.
std::string enctypeOf(const std::string& contentType) {
    if (contentType == "multipart/form-data" || contentType == "text/plain")
        return contentType;
    return "application/x-www-form-urlencoded";
}

// Twelve random bytes give 24 hexadecimal digits. getrandom may return fewer bytes than asked, so
// it is repeated. Any error other than an interrupted call gives an empty name, and writePage then
// gives up.
std::string randomName() {
    unsigned char bytes[12];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string name;
    for (unsigned char b : bytes) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return name;
}

// A new private file with the page; empty when it cannot be made.
std::string writePage(const std::string& html) {
    const std::string folder = FormPageFolder();
    // Only a name clash is retried, with a fresh random name, at most four times; any other error
    // ends the attempt at once.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string random = randomName();
        if (random.empty())
            break;
        const std::string path = folder + kFormPagePrefix + random + ".html";
        // O_EXCL never reuses an existing file, O_NOFOLLOW refuses a symbolic link at the path,
        // and mode 0600 keeps the page from other users.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            logLine("cannot write a form page in " + folder + ": " + std::strerror(errno));
            return {};
        }
        std::size_t written = 0;
        while (written < html.size()) {
            ssize_t n = ::write(fd, html.data() + written, html.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        const bool complete = written == html.size();
        // A short write or a failed close leaves no half-written page behind.
        if (::close(fd) != 0 || !complete) {
            ::unlink(path.c_str());
            logLine("cannot write the form page " + path);
            return {};
        }
        return path;
    }
    logLine("cannot find a free name for a form page in " + folder);
    return {};
}

// lstat is used so that a symbolic link to a folder is refused. The folder must belong to this
// user and grant nothing to group or others.
bool isPrivateFolder(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

} // namespace

void SetBrowserOpener(BrowserOpener opener) {
    std::lock_guard lock(gLock);
    gOpener = std::move(opener);
}

bool BrowserAvailable() {
    return static_cast<bool>(currentOpener().open) || HasDisplay();
}

// The address is checked before any opener sees it, so neither a custom opener nor the desktop
// handler is asked to open a file or another scheme.
bool OpenInBrowser(const std::string& url) {
    if (!isWebAddress(url)) {
        logLine("not a web address, not opened: \"" + url + "\"");
        return false;
    }
    BrowserOpener opener = currentOpener();
    const bool opened = opener.open ? opener.open(url) : desktopOpen(url);
    if (!opened)
        logLine("no browser could be started for " + url);
    return opened;
}

std::string FormPageFolder() {
    // Each runtime candidate is taken only when private. The temporary folder is the last resort
    // and is not checked, though each page written there is still mode 0600.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && isPrivateFolder(runtime))
        return std::string(runtime) + "/";
    const QString qtRuntime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (isPrivateFolder(qtRuntime.toStdString()))
        return qtRuntime.toStdString() + "/";
    return TempDirectory();
}

std::string FormPageHtml(const std::string& action, const std::vector<FormField>& fields,
                         const std::string& contentType) {
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"windows-1252\">"
                       "<title>Tarnix</title></head>\n"
                       // The prototype's submit: a field named "submit" would
                       // hide the form's own.
                       "<body onload=\"HTMLFormElement.prototype.submit.call(document.forms[0])\">"
                       "\n<form method=\"post\" accept-charset=\"windows-1252\" enctype=\"";
    html += enctypeOf(contentType);
    html += "\" action=\"";
    appendAttribute(html, action);
    html += "\">\n";
    // Each field becomes a hidden input in the order given, so fields sharing a name are all sent.
    for (const FormField& field : fields) {
        html += "<input type=\"hidden\" name=\"";
        appendAttribute(html, field.name);
        html += "\" value=\"";
        appendAttribute(html, field.value);
        html += "\">\n";
    }
    // Without scripts the page stays on screen with a Send button for the user to press.
    html += "<noscript><input type=\"submit\" value=\"Send\"></noscript>\n</form></body></html>\n";
    return html;
}

bool SubmitFormInBrowser(const std::string& action, const std::vector<FormField>& fields,
                         const std::string& contentType) {
    if (!isWebAddress(action)) {
        logLine("not a web address, nothing posted: \"" + action + "\"");
        return false;
    }
    const std::string path = writePage(FormPageHtml(action, fields, contentType));
    if (path.empty())
        return false;
    BrowserOpener opener = currentOpener();
    const std::string url =
        QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString();
    const bool opened = opener.open ? opener.open(url) : desktopOpen(url);
    if (!opened) {
        ::unlink(path.c_str());
        logLine("no browser could be started for the form page");
        return false;
    }
    // Without a custom opener, the page lives as long as a default BrowserOpener gives.
    removeLater(path, opener.open ? opener.pageLifetime : BrowserOpener{}.pageLifetime);
    return true;
}

} // namespace platform
