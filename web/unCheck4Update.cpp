/*
 * Runs the periodic update check. IsUpdateDue keeps the time of the last check in the settings and
 * allows a check only after eight days. CheckForUpdate then asks the web service, sending the file
 * version and an identifier hashed from the machine id. When the answer contains "NEW VERSION", it
 * shows the update window with the download address taken from the answer.
 */
#include "web/unCheck4Update.h"

#include "platform/core/registry.h"
#include "platform/core/sysutil.h"
#include "platform/core/version.h"
#include "platform/win/toolbar.h"
#include "web/WebService.h"
#include "web/unHTTPClient.h"
#include "web/unProductUpdate.h"

#include <fstream>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

namespace {

constexpr const char* kRequestTemplate =
    "/check4update/index.php?version=[VERSION]&system=[SYSTEMID]";
// The key of the hash: names what the identifier is for, so that it differs
// from any other identifier made from the same machine id.
constexpr const char* kSystemIdKey = "Tarnix update check system id";

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    // Searching resumes after the inserted text, so a replacement that contains the pattern is not
    // replaced again.
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Delphi's Trim: every character up to the blank goes at both ends.
std::string trimmed(const std::string& text) {
    std::size_t first = 0, last = text.size();
    // Every byte up to 0x20 counts as blank, including tab, CR and LF. Bytes from 0x80 up are
    // kept.
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ')
        --last;
    return text.substr(first, last - first);
}

std::string firstLineOf(const char* path) {
    std::ifstream file(path);
    std::string line;
    // A missing or unreadable file leaves `line` empty, so the result is "".
    std::getline(file, line);
    return trimmed(line);
}

} // namespace

bool IsUpdateDue() {
    const std::int32_t last = DigitsToInt(RegReadString(platform::kProgramKey, "LastUpdate", "0"));
    // With no stored time, the default "0" lands here: the current time is recorded and no check
    // is made, so the first check comes eight days after the first run.
    if (last == 0) {
        RegWriteString(platform::kProgramKey, "LastUpdate", std::to_string(UnixNow()));
        return false;
    }
    if (DaysSince(last) < 8)
        return false;
    // The time is written before the request is made, so even a failed request waits another eight
    // days.
    RegWriteString(platform::kProgramKey, "LastUpdate", std::to_string(UnixNow()));
    return true;
}

std::string SystemIdOf(const std::string& machineId) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), kSystemIdKey,
              static_cast<int>(std::char_traits<char>::length(kSystemIdKey)),
              reinterpret_cast<const unsigned char*>(machineId.data()), machineId.size(), digest,
              &length))
        return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string id;
    // Only the first 16 digest bytes are used, each as two uppercase hex digits, giving 32
    // characters; a byte 0x3C becomes "3C". A failed HMAC gives an empty id.
    for (unsigned int i = 0; i < length && i < 16; ++i) {
        id += hex[digest[i] >> 4];
        id += hex[digest[i] & 15];
    }
    return id;
}

std::string SystemId() {
    // The machine id is tried in order: /etc/machine-id, then the D-Bus copy, then the host name.
    std::string machine = firstLineOf("/etc/machine-id");
    if (machine.empty())
        machine = firstLineOf("/var/lib/dbus/machine-id");
    if (machine.empty()) {
        char host[256] = {};
        // The buffer is zeroed and gethostname may fill at most 255 bytes, so the name always ends
        // in a zero.
        if (gethostname(host, sizeof host - 1) == 0)
            machine = host;
    }
    return SystemIdOf(machine);
}

// Version "1.2" and id "AB" give "/check4update/index.php?version=1.2&system=AB".
std::string UpdateRequestPath(const std::string& Version, const std::string& SystemId) {
    std::string path = kRequestTemplate;
    replaceAll(path, "[VERSION]", Version);
    replaceAll(path, "[SYSTEMID]", SystemId);
    return path;
}

void CheckForUpdate(TfrmProductUpdate& window) {
    if (!IsUpdateDue())
        return;
    const std::string version = GetFileVersionString("filtrum.exe", "FileVersion");
    const std::string answer =
        HttpGet(WebServiceAddress() + UpdateRequestPath(version, SystemId()));
    if (answer.find("NEW VERSION") == std::string::npos)
        return;
    // The download address is what follows the first 13 characters of the answer, trimmed. An
    // answer of 13 characters or fewer gives an empty address.
    window.FDownloadURL = trimmed(answer.size() > 13 ? answer.substr(13) : std::string());
    window.show();
}
