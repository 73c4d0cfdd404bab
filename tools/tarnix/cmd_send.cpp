// tarnix send COMMAND: hands a command to the running program, as a button of
// the mail client's toolbar does. Finds the program's settings window among
// the windows of the user's session and posts the command's message to it.
//
//   send spam|notspam|teach|scan|settings|preferences|api|ip|NUMBER
//
// NUMBER is a message number, decimal or 0x-hexadecimal. Exit status 0 when
// posted; 3 ("filtrum is not running") when there is no settings window to
// take it; 2 for an unknown command, with the list of commands.
#include "command.h"

#include "platform/win/messages.h"
#include "platform/win/toolbar.h"
#include "platform/win/winapi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnix {
namespace {

struct SendCommand {
    const char* name;
    platform::UINT message;
    const char* meaning;
};

constexpr SendCommand kSendCommands[] = {
    {"spam", platform::WM_CMD_SPAM, "mark the selected message as spam"},
    {"notspam", platform::WM_CMD_NOT_SPAM, "mark the selected message as not spam"},
    {"teach", platform::WM_CMD_TEACH, "open the teaching window"},
    {"scan", platform::WM_CMD_FOLDER_SCAN, "open the folder scan window"},
    {"settings", platform::WM_CMD_SETTINGS, "open the settings window"},
    {"preferences", platform::WM_SHOW_PREFERENCES, "open the settings on the General page"},
    {"api", platform::WM_CMD_API, "post the selected message to the API address"},
    {"ip", platform::WM_REPORT_IP, "report the sending server of the copied header"},
};

void listCommands() {
    std::fprintf(stderr, "commands of tarnix send:\n");
    for (const SendCommand& command : kSendCommands)
        std::fprintf(stderr, "  %-12s 0x%04X  %s\n", command.name, command.message,
                     command.meaning);
    std::fprintf(stderr, "  %-12s         a message number, decimal or 0x-hexadecimal\n", "NUMBER");
}

// A whole decimal or 0x-hexadecimal number of at most 32 bits.
bool parseNumber(const std::string& text, platform::UINT& number) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                              std::string::npos)
        return false;
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0 || value > 0xFFFFFFFFull)
        return false;
    number = static_cast<platform::UINT>(value);
    return true;
}

bool parseCommand(const std::string& text, platform::UINT& message) {
    for (const SendCommand& command : kSendCommands)
        if (text == command.name) {
            message = command.message;
            return true;
        }
    return parseNumber(text, message);
}

int runSend(const Options&, const std::vector<std::string>& args) {
    platform::UINT message = 0;
    if (args.size() != 1 || !parseCommand(args[0], message)) {
        PrintError(args.size() == 1 ? "unknown command " + args[0]
                                    : std::string("send takes one command"));
        listCommands();
        return kExitUsage;
    }
    const platform::HWND settings =
        platform::FindWindow(platform::kSettingsWindowClass, platform::kSettingsWindowCaption);
    if (settings == 0 || !platform::PostMessage(settings, message, 0, 0)) {
        PrintError("filtrum is not running");
        return kExitError;
    }
    return kExitOk;
}

const TarnixCommand kSend("send", "send spam|notspam|teach|scan|settings|preferences|api|ip|NUMBER",
                          runSend);

} // namespace
} // namespace tarnix
