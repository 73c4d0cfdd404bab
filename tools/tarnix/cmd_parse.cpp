// tarnix parse FILE: parses one message the way the spam manager does and
// prints its fields, body text and attachments, for people and for tests.
#include "command.h"

#include "message/QebMsg.h"
#include "message/TextLines.h"
#include "platform/core/md5.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarnix {
namespace {

// Reads a whole file, or standard input for "-", as bytes.
bool ReadInput(const std::string& path, std::string& data, std::string& error) {
    // The path "-" stands for standard input, which is read like a file but is never closed here.
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    std::size_t got;
    // Reads in 64 KiB chunks until fread returns 0, which happens both at end of file and on
    // error; ferror then tells the two apart.
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        data.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    // errno is saved before fclose, because fclose may change it and the message must name the
    // read's own failure.
    const int readErrno = errno;
    if (file != stdin)
        std::fclose(file);
    if (failed) {
        error = "cannot read " + path + ": " + std::strerror(readErrno);
        return false;
    }
    return true;
}

void Field(std::string& out, const char* name, const std::string& value) {
    out += name;
    out += ": ";
    out += value;
    out += '\n';
}

int RunParse(const Options&, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        PrintError("usage: tarnix parse FILE");
        return kExitUsage;
    }
    std::string source, error;
    if (!ReadInput(args[0], source, error)) {
        PrintError(error);
        return kExitError;
    }
    TQebMsg message;
    try {
        // SplitLines turns the raw bytes into lines for ParseRawMail, and any std::exception it
        // throws becomes an error exit with its text.
        message.ParseRawMail(SplitLines(source));
    } catch (const std::exception& failure) {
        PrintError(failure.what());
        return kExitError;
    }
    std::string out;
    Field(out, "From", message.From);
    Field(out, "Sender", message.Sender);
    Field(out, "MessageID", message.MessageID);
    Field(out, "InReplyTo", message.InReplyTo);
    Field(out, "ReturnPath", message.ReturnPath);
    Field(out, "ReplyTo", message.ReplyTo);
    Field(out, "SendTo", message.SendTo);
    Field(out, "CC", message.CC);
    Field(out, "Date", message.Date);
    Field(out, "Subject", message.Subject);
    Field(out, "ContentType", message.ContentType);
    Field(out, "ContentTransferEncoding", message.ContentTransferEncoding);
    // The Text field gives the number of body lines; each line then follows on its own, prefixed
    // with "| ".
    Field(out, "Text", std::to_string(message.Text.size()));
    for (const std::string& line : message.Text) {
        out += "| ";
        out += line;
        out += '\n';
    }
    for (int i = 0; i < message.AttachedFiles.Count(); ++i) {
        TAttachedFile& file = message.AttachedFiles.Items(i);
        const std::string& content = file.ContentStream().Data;
        // Each attachment prints its name, type, byte size and MD5 hex of its content, so the
        // content can be compared without being printed.
        out += "Attachment: " + file.FileName + " | " + file.ContentType + " | " +
               std::to_string(content.size()) + " | " + platform::Md5Hex(content) + "\n";
    }
    // All output is built in memory and written at once; a short write or a failed flush gives an
    // error exit instead of success.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        PrintError(std::string("cannot write the output: ") + std::strerror(errno));
        return kExitError;
    }
    return kExitOk;
}

// Registers the command under the name "parse" with its help line.
const TarnixCommand kParse("parse",
                           "parse FILE         prints the fields, body text and attachments of a "
                           "message (- reads standard input)",
                           &RunParse);

} // namespace
} // namespace tarnix
