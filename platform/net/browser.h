#pragma once
// The user's desktop browser, in place of driving a browser window through
// its automation: open an address in it, or submit a form there.
//
// A form is submitted through a page of our own that posts itself as soon as
// the browser has loaded it. The page is a private file (mode 0600, a name
// nobody can guess, in the user's runtime folder); it is removed once the
// browser has had time to read it, and at the latest when the program ends.
//
// The page is written in windows-1252 and submitted in it, the one encoding
// in which every byte from 1 to 255 stands for a character of its own: each
// byte of a field arrives at the server as it was given (a zero byte cannot
// stand in a page and is left out). The browser chooses how to escape the
// fields: letters, digits and "*-._" go as they are, a blank as "+",
// everything else as "%" and two upper-case hexadecimal digits; line breaks
// go as CR LF.
//
// Called on the GUI thread.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// What starts the desktop browser on an address (an http or https address,
// or the file URL of a form page). False when no browser could be started.
struct BrowserOpener {
    std::function<bool(const std::string& url)> open;
    // How long a form page stays after it was handed to `open`: long enough
    // for a browser started in the background to load it.
    std::chrono::milliseconds pageLifetime{60000};
};

// Replaces the desktop's opener (tests start a headless browser); an opener
// without `open` restores the default, the desktop's own handler of web
// addresses (QDesktopServices, xdg-open on Linux).
void SetBrowserOpener(BrowserOpener opener);

// Whether a browser can be started at all: an opener was set, or the program
// runs on a display.
bool BrowserAvailable();

// Opens an http or https address (scheme in any letter case) in the browser.
// False for any other address, which is not handed on, or when no browser
// could be started.
bool OpenInBrowser(const std::string& url);

struct FormField {
    std::string name;
    std::string value;
};

// Posts the fields to `action` (an http or https address) with the given
// encoding ("application/x-www-form-urlencoded", "multipart/form-data" or
// "text/plain"; anything else is taken as the first) through a form page.
// False when the address is not http or https, the page cannot be written or
// no browser could be started (the page is then removed at once).
bool SubmitFormInBrowser(const std::string& action, const std::vector<FormField>& fields,
                         const std::string& contentType);

// The folder of the form pages: $XDG_RUNTIME_DIR, else Qt's runtime folder
// for this user, else the temporary folder. With its trailing "/".
std::string FormPageFolder();
// The file name prefix of the form pages in that folder.
inline constexpr const char* kFormPagePrefix = "tarnix-post-";

// The page itself (tests look at it).
std::string FormPageHtml(const std::string& action, const std::vector<FormField>& fields,
                         const std::string& contentType);

} // namespace platform
