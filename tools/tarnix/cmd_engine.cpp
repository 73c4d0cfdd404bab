// tarnix analyze / classify / learn / teach / stats: the classification
// engine from the command line, on the knowledge files of one folder.
//
// Every command works in the knowledge folder (-C DIR), as the program does:
// the knowledge files are addressed relative to the current folder.
//
// Where the engine runs. While `filtrum` holds the folder, a command has the
// program do its engine work on the knowledge it holds (ProgramLink): the
// answer is never behind what the program learned, and a changing command
// does not have to wait for the program's end. The command reads the
// messages and prints everything itself, so its output and exit status are
// the same either way. When the program ends in the middle, a command that
// has changed nothing yet goes on alone; one that has taught something says
// how far it got and exits with 3.
//
// Alone, a command that changes knowledge holds the folder's lock file for
// its whole run and writes the changed files before it exits; the registry
// counters are never touched. It refuses to run when the knowledge cannot be
// saved (a file that cannot be read), and saves nothing when its lock file
// was removed while it ran (another process may have got in). `classify` and
// `analyze` read the files through TKnowledgeReader (lookups where the files
// lie, a token index beside the table) and load them whole only when that
// reader leaves a case to the spam manager. No verdict is given on knowledge
// with a file that cannot be read.
#include "command.h"
#include "delivery.h"
#include "program_link.h"

#include "engine/KnowledgeReader.h"
#include "engine/unSpamManager.h"
#include "platform/core/aheadqueue.h"
#include "platform/core/atomicfile.h"
#include "platform/core/hooks.h"
#include "platform/core/logline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using enginewire::Answer;
using enginewire::Kind;
using enginewire::Request;

// A message file as the user named it and where it is.
struct MessageFile {
    std::string shownName;
    std::string path;      // absolute, or "-" for standard input
    bool inFolder = false; // found in a folder, not named by the user
    bool regular = false;  // a regular file when it was collected
};

MessageFile messageFile(const std::string& argument) {
    if (argument == "-")
        return {argument, argument};
    return {argument, fs::absolute(argument).string()};
}

// A file the user named is read as it is (a pipe too: "<(command)"); one
// found in a folder only when it is a regular file, never waiting on a FIFO
// that took its place.
// `note` (may be null) takes the log line about a file that went away,
// for a reader on another thread to log in turn.
bool readMessage(const MessageFile& file, std::string& raw, std::string* note = nullptr) {
    if (file.path == "-") {
        raw.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return !std::cin.bad();
    }
    if (!file.inFolder)
        return platform::ReadWholeFile(file.path, raw);
    std::string reason;
    if (platform::ReadRegularFile(file.path, raw, &reason) == platform::ReadResult::Read)
        return true;
    std::string line = file.shownName + ": " + (reason.empty() ? "gone" : reason);
    if (note)
        *note = std::move(line);
    else
        platform::LogLine("learn", line);
    return false;
}

// The message files of a path: the file itself, the files of a folder, or
// the files of a Maildir folder's cur/ and new/. In name order, without
// hidden files.
bool collectMessages(const std::string& argument, std::vector<MessageFile>& files) {
    std::error_code error;
    fs::path path = fs::absolute(argument, error);
    // One look at the path: a bulk teach names thousands of files.
    const fs::file_status status = error ? fs::file_status() : fs::status(path, error);
    if (error || !fs::exists(status)) {
        PrintError(argument + ": no such file or folder");
        return false;
    }
    if (!fs::is_directory(status)) {
        files.push_back({argument, path.string(), false, fs::is_regular_file(status)});
        return true;
    }
    std::vector<fs::path> folders;
    if (fs::is_directory(path / "cur", error) || fs::is_directory(path / "new", error)) {
        for (const char* sub : {"cur", "new"})
            if (fs::is_directory(path / sub, error))
                folders.push_back(path / sub);
    } else {
        folders.push_back(path);
    }
    for (const auto& folder : folders) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            std::string name = entry.path().filename().string();
            if (!name.empty() && name[0] != '.' && entry.is_regular_file(error))
                found.push_back(entry.path());
        }
        if (error) {
            PrintError(folder.string() + ": " + error.message());
            return false;
        }
        std::sort(found.begin(), found.end());
        for (const auto& file : found) {
            std::string shown = (fs::path(argument) / fs::relative(file, path, error)).string();
            files.push_back({shown, file.string(), true, true});
        }
    }
    return true;
}

// The stores report save failures as error boxes and tell of files they
// cannot read, or kept aside, in warning boxes; the log lines name the file
// and the reason behind a failure. All of it goes to standard error.
class EngineHooks {
public:
    EngineHooks() {
        platform::SetMessageBoxHook(
            [this](const std::string& text, const std::string&, unsigned flags) {
                PrintError(text);
                if ((flags & 0xF0u) == platform::MB_ICONERROR)
                    saveFailed_ = true;
                return platform::IDOK;
            });
        platform::SetLogHook([](const std::string&, const std::string& text) { PrintError(text); });
    }
    ~EngineHooks() {
        platform::SetMessageBoxHook({});
        platform::SetLogHook({});
    }
    EngineHooks(const EngineHooks&) = delete;
    EngineHooks& operator=(const EngineHooks&) = delete;
    bool saveFailed() const { return saveFailed_; }

private:
    std::atomic<bool> saveFailed_{false};
};

// Enters the knowledge folder; false (after saying why) when it cannot.
bool enterFolder(const Options& options) {
    // The program's own folder is made on first use; a folder named with -C
    // must exist.
    if (options.knowledgeDirIsDefault)
        platform::MakeDirectories(options.knowledgeDir);
    if (::chdir(options.knowledgeDir.c_str()) != 0) {
        PrintError("cannot enter the knowledge folder " + options.knowledgeDir + ": " +
                   std::strerror(errno));
        return false;
    }
    return true;
}

std::string refusalText(const Options& options) {
    return "the knowledge in " + options.knowledgeDir + " cannot be saved; nothing was done";
}

std::string noVerdictText(const Options& options) {
    return "the knowledge in " + options.knowledgeDir +
           " could not be read whole; no message was judged";
}

// The engine in the knowledge folder (the current folder), for the life of
// one command that works alone. A command that changes knowledge holds the
// folder's lock file all the while.
class Knowledge {
public:
    // Takes the lock when asked (waiting up to `wait` for it) and loads the
    // knowledge; false (after saying why) when the lock cannot be had, or a
    // changing command finds knowledge it cannot save.
    bool open(const Options& options, const EngineHooks& hooks, bool changesKnowledge,
              std::chrono::seconds wait = std::chrono::seconds(0)) {
        hooks_ = &hooks;
        if (changesKnowledge) {
            int fd = ::open(kKnowledgeLockFileName, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                PrintError(std::string("cannot create the lock file ") + kKnowledgeLockFileName +
                           " in " + options.knowledgeDir + ": " + std::strerror(errno));
                return false;
            }
            ::close(fd);
            const auto deadline = std::chrono::steady_clock::now() + wait;
            for (;;) {
                lock_ = std::make_unique<platform::FileLock>(kKnowledgeLockFileName,
                                                             platform::FileLock::Mode::Try);
                if (lock_->locked() || std::chrono::steady_clock::now() >= deadline)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!lock_->locked()) {
                PrintError("the knowledge in " + options.knowledgeDir +
                           " is in use by filtrum or another tarnix process; nothing was done");
                return false;
            }
        }
        manager_ = std::make_unique<TSpamManager>(counters_, black_, white_);
        manager_->Init();
        if (changesKnowledge && manager_->SaveBlockedReason()) {
            PrintError(refusalText(options));
            return false;
        }
        folder_ = options.knowledgeDir;
        return true;
    }

    TSpamManager& manager() { return *manager_; }
    // Writes what changed; false when something could not be written, or
    // nothing may be written because the lock is no longer ours.
    bool save() {
        if (lock_ && !lock_->StillHeld()) {
            PrintError(std::string("the lock file ") + kKnowledgeLockFileName + " in " + folder_ +
                       " was removed while this command ran, so another process may have "
                       "changed the knowledge meanwhile; nothing was saved");
            return false;
        }
        return manager_->FlushKnowledge() && !hooks_->saveFailed();
    }

private:
    std::unique_ptr<platform::FileLock> lock_;
    TMemoryCounters counters_;
    TSortedTextList black_, white_;
    std::unique_ptr<TSpamManager> manager_;
    const EngineHooks* hooks_ = nullptr;
    std::string folder_;
};

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

int verdictCode(bool spam) {
    return spam ? kExitOk : kExitNo;
}

// ---------------------------------------------------------------------------
// Judging: classify and analyze

struct Verdict {
    bool spam = false;
    std::string text; // the reason (classify) or the report (analyze)
};

// Judges messages on the best engine at hand: the program when it holds the
// folder, else the files through TKnowledgeReader, else the whole knowledge
// loaded. Enter the folder first.
class Judge {
public:
    Judge(const Options& options, const EngineHooks& hooks) : options_(options), hooks_(hooks) {}

    // The verdict, or none when the knowledge could not be read whole (said
    // once). An engine error (the parser's) is thrown as std::runtime_error.
    std::optional<Verdict> judge(const std::string& raw, bool analyze, bool unattended) {
        if (!triedProgram_) {
            triedProgram_ = true;
            link_ = ProgramLink::Open(".");
            if (link_ && link_->Blocked())
                return refuse(*link_->Blocked());
        }
        if (link_) {
            Request request{analyze ? Kind::Analyze : Kind::Classify, unattended, raw};
            Answer answer;
            if (link_->Ask(request, answer)) {
                if (answer.status != enginewire::kOk)
                    throw std::runtime_error(answer.texts.empty() ? "failed" : answer.texts[0]);
                if (answer.texts.size() > 1)
                    platform::LogLine("engine", answer.texts[1]);
                return Verdict{answer.flag, answer.texts.empty() ? "" : answer.texts[0]};
            }
            link_.reset(); // the program ended: on alone
        }
        if (refused_)
            return std::nullopt;
        if (!triedReader_) {
            triedReader_ = true;
            reader_ = TKnowledgeReader::Open();
        }
        if (reader_) {
            try {
                Verdict verdict;
                verdict.spam = analyze
                                   ? ExplainRawMessage(*reader_, raw, verdict.text)
                                   : JudgeRawMessage(*reader_, raw,
                                                     unattended ? TBrokenUuencode::JudgeWhatWasRead
                                                                : TBrokenUuencode::Raise,
                                                     verdict.text);
                return verdict;
            } catch (const TKnowledgeUnreadable&) {
                reader_.reset(); // the spam manager reads it, and says what it finds
            }
        }
        if (!knowledge_) {
            knowledge_ = std::make_unique<Knowledge>();
            knowledge_->open(options_, hooks_, false);
            if (knowledge_->manager().SaveBlockedReason()) {
                refused_ = true;
                PrintError(noVerdictText(options_));
                return std::nullopt;
            }
        }
        Verdict verdict;
        TSpamManager& manager = knowledge_->manager();
        verdict.spam = analyze ? manager.AnalyzeMessage(raw, verdict.text, TRecording::Quietly)
                       : unattended
                           ? manager.IsSpamUnattended(raw, verdict.text, TRecording::Quietly)
                           : manager.IsSpam(raw, verdict.text, TRecording::Quietly);
        return verdict;
    }

private:
    std::optional<Verdict> refuse(const std::string& why) {
        refused_ = true;
        PrintError(why);
        PrintError(noVerdictText(options_));
        return std::nullopt;
    }

    const Options& options_;
    const EngineHooks& hooks_;
    bool triedProgram_ = false, triedReader_ = false, refused_ = false;
    std::unique_ptr<ProgramLink> link_;
    std::unique_ptr<TKnowledgeReader> reader_;
    std::unique_ptr<Knowledge> knowledge_;
};

int analyze(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        PrintError("usage: tarnix analyze FILE");
        return kExitUsage;
    }
    MessageFile file = messageFile(args[0]);
    std::string raw;
    if (!readMessage(file, raw)) {
        PrintError("cannot read " + file.shownName);
        return kExitError;
    }
    if (!enterFolder(options))
        return kExitError;
    EngineHooks hooks;
    Judge judge(options, hooks);
    std::optional<Verdict> verdict;
    try {
        verdict = judge.judge(raw, true, false);
    } catch (const std::exception& error) {
        PrintError(file.shownName + ": " + error.what());
        return kExitError;
    }
    if (!verdict)
        return kExitError;
    std::fwrite(verdict->text.data(), 1, verdict->text.size(), stdout);
    std::fflush(stdout);
    return verdictCode(verdict->spam);
}

// `classify --passthrough`: the one message written back, with the verdict
// in its header when it was judged. Answers the exit status.
int passThrough(const Options& options, const EngineHooks& hooks) {
    // A delivery agent that stops reading gets its error from the write, as
    // this command gets its own: neither ends the other by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    DeliveredMessage message = ReadDeliveredMessage(STDIN_FILENO);
    auto writeBack = [](const std::string& text) {
        if (platform::WriteAll(STDOUT_FILENO, text))
            return true;
        PrintError(std::string("cannot write the message: ") + std::strerror(errno));
        return false;
    };
    if (message.failed) {
        PrintError("cannot read the message: " + message.error);
        writeBack(message.text);
        return kExitError;
    }
    if (message.tooLarge) {
        bool written = writeBack(message.text);
        if (written && !PassRestThrough(STDIN_FILENO, STDOUT_FILENO)) {
            PrintError(std::string("cannot pass the message through: ") + std::strerror(errno));
            return kExitError;
        }
        return written ? kExitNo : kExitError;
    }
    if (message.text.empty())
        return kExitNo; // nothing to judge, nothing to write
    std::optional<Verdict> verdict;
    if (enterFolder(options)) {
        Judge judge(options, hooks);
        try {
            verdict = judge.judge(message.text, false, true);
        } catch (const std::exception& error) {
            PrintError("-: " + std::string(error.what()));
        }
    }
    if (!verdict) {
        writeBack(message.text);
        return kExitError;
    }
    if (!writeBack(WithStatusHeader(message.text, verdict->spam, verdict->text)))
        return kExitError;
    return verdictCode(verdict->spam);
}

int classify(const Options& options, const std::vector<std::string>& args) {
    const bool passthrough = !args.empty() && args[0] == "--passthrough";
    std::vector<std::string> names(args.begin() + (passthrough ? 1 : 0), args.end());
    if (names.empty() || (passthrough && (names.size() != 1 || names[0] != "-"))) {
        PrintError("usage: tarnix classify FILE...  or  tarnix classify --passthrough -");
        return kExitUsage;
    }
    EngineHooks hooks;
    if (passthrough)
        return passThrough(options, hooks);
    std::vector<MessageFile> files;
    for (const auto& name : names)
        files.push_back(messageFile(name));
    if (!enterFolder(options))
        return kExitError;
    Judge judge(options, hooks);
    bool anyFailed = false;
    int status = kExitOk;
    for (const auto& file : files) {
        std::string raw;
        const bool delivered = file.path == "-";
        if (delivered) {
            // A message on standard input is mail arriving: judged as the
            // program judges it (see delivery.h).
            DeliveredMessage message = ReadDeliveredMessage(STDIN_FILENO);
            if (message.failed) {
                PrintError("cannot read " + file.shownName + ": " + message.error);
                anyFailed = true;
                status = kExitError;
                continue;
            }
            if (message.tooLarge || message.text.empty()) {
                if (message.tooLarge)
                    DrainRest(STDIN_FILENO);
                std::printf("%s\tgood\tnot judged: %s\n", file.shownName.c_str(),
                            message.tooLarge ? "larger than 300000 bytes" : "empty");
                status = kExitNo;
                continue;
            }
            raw = std::move(message.text);
        } else if (!readMessage(file, raw)) {
            PrintError("cannot read " + file.shownName);
            anyFailed = true;
            status = kExitError;
            continue;
        }
        try {
            std::optional<Verdict> verdict = judge.judge(raw, false, delivered);
            if (!verdict)
                return kExitError;
            std::printf("%s\t%s\t%s\n", file.shownName.c_str(), verdict->spam ? "spam" : "good",
                        firstLine(verdict->text).c_str());
            status = verdictCode(verdict->spam);
        } catch (const std::exception& error) {
            PrintError(file.shownName + ": " + error.what());
            anyFailed = true;
            status = kExitError;
        }
    }
    std::fflush(stdout);
    return anyFailed ? kExitError : status;
}

// ---------------------------------------------------------------------------
// Teaching: learn and teach

using Progress = std::function<void(std::size_t done, std::size_t total)>;

// The progress line of `teach`: one line on standard error, rewritten in
// place, shown only when that is a terminal.
class ProgressLine {
public:
    ProgressLine() : shown_(::isatty(STDERR_FILENO) == 1) {}
    void show(const std::string& text) {
        if (shown_) {
            std::fprintf(stderr, "\r\033[K%s", text.c_str());
            std::fflush(stderr);
        }
    }
    // The teaching window's texts: the pass, "Processing: p%" and the message.
    Progress pass(std::string name) {
        return [this, name](std::size_t done, std::size_t total) {
            // Every 50th message and the last: the terminal is slower than the engine.
            if (done % 50 != 0 && done != total)
                return;
            double percent = 100.0 * static_cast<double>(done) / static_cast<double>(total);
            show(name + "  Processing: " + std::to_string(std::lrint(percent)) + "%  Message " +
                 std::to_string(done) + "/" + std::to_string(total));
        };
    }
    void pruning(const std::string& progress, const std::string& neurons) {
        show("Building knowledge base...  " + progress + "  " + neurons);
    }

private:
    bool shown_;
};

// One teaching run (a batch): the passes, each a class and its files and
// whether it ends with pruning.
struct Pass {
    bool spam;
    const std::vector<MessageFile>* files;
    std::string name; // for the progress line; empty: none shown
    bool prune;
};

// The engine of a teaching run: the program while it holds the folder, else
// the knowledge loaded alone. Every message is read once, by the run, and
// handed to whichever engine is there. When the program ends before the run
// changed anything, the run goes on alone with the message at hand; after a
// change, it ends and says how far it got.
class Teacher {
public:
    Teacher(const Options& options, const EngineHooks& hooks) : options_(options), hooks_(hooks) {}

    // False (after saying why) when neither engine can be had.
    bool open(std::size_t total) {
        total_ = total;
        link_ = ProgramLink::Open(".");
        if (link_ && link_->Blocked()) {
            PrintError(*link_->Blocked());
            PrintError(refusalText(options_));
            return false;
        }
        return link_ || openAlone(std::chrono::seconds(0));
    }

    // Teaches one message; false when the run must end (the program ended
    // after a change). `ok` turns false for a message the engine could not
    // take.
    bool learn(const MessageFile& file, std::string raw, bool spam, bool& ok) {
        return learn(file, std::move(raw), nullptr, spam, ok);
    }
    // The same with the message prepared beforehand, when the run is alone
    // (`prepared`, which stays the caller's; the raw text may then be gone).
    bool learn(const MessageFile& file, std::string raw, const TLearningInput* prepared, bool spam,
               bool& ok) {
        if (link_) {
            Answer answer;
            if (change({Kind::Learn, spam, raw}, answer)) {
                if (answer.status != enginewire::kOk) {
                    PrintError(file.shownName + ": " +
                               (answer.texts.empty() ? "failed" : answer.texts[0]));
                    ok = false;
                }
                return true;
            }
            if (!goOnAlone())
                return false;
        }
        try {
            if (prepared)
                knowledge_->manager().Learn(*prepared, spam);
            else if (spam)
                knowledge_->manager().LearnSpam(raw);
            else
                knowledge_->manager().LearnNotSpam(raw);
        } catch (const std::exception& error) {
            PrintError(file.shownName + ": " + error.what());
            ok = false;
        }
        return true;
    }
    // One message more was handled, taught or not.
    void handled() { ++handled_; }
    // Whether messages are taught here, not in the program.
    bool alone() const { return !link_; }

    bool prune(ProgressLine& line) {
        auto show = [&](const std::string& progress, const std::string& neurons) {
            line.pruning(progress, neurons);
        };
        if (link_) {
            Answer answer;
            if (change({Kind::Prune, false, {}}, answer, [&](const Answer& step) {
                    if (step.texts.size() == 2)
                        show(step.texts[0], step.texts[1]);
                }))
                return true;
            if (!goOnAlone())
                return false;
        }
        knowledge_->manager().Prune(show);
        return true;
    }

    // Ends the batch with a save of what changed, as one set; false when it
    // could not be written (said). `tokens` is the size of the table then.
    bool finish(int& tokens) {
        if (link_) {
            Answer answer;
            if (!begun_ || link_->Ask({Kind::End, true, {}}, answer)) {
                bool saved = !begun_ || answer.status == enginewire::kOk;
                if (!saved)
                    for (const auto& text : answer.texts)
                        PrintError(text);
                if (link_->Ask({Kind::Stats, false, {}}, answer))
                    tokens = answer.numbers[2];
                return saved;
            }
            if (!goOnAlone())
                return false;
        }
        TSpamManager& manager = knowledge_->manager();
        manager.EndUpdate();
        const bool saved = knowledge_->save();
        tokens = manager.TokenCount();
        return saved;
    }
    // Whether the run ended because the program did (said already).
    bool cut() const { return cut_; }

private:
    bool openAlone(std::chrono::seconds wait) {
        knowledge_ = std::make_unique<Knowledge>();
        if (!knowledge_->open(options_, hooks_, true, wait))
            return false;
        knowledge_->manager().BeginUpdate();
        return true;
    }
    // The batch in the program opens with its first change, so that a
    // program that ends before leaves nothing changed.
    bool change(const Request& request, Answer& answer,
                const std::function<void(const Answer&)>& progress = {}) {
        if (!begun_ && !link_->Ask({Kind::Begin, false, {}}, answer))
            return false;
        begun_ = true;
        changed_ = true;
        return link_->Ask(request, answer, progress);
    }
    // The program ended: on alone when nothing was changed yet (once it has
    // let go of the folder), else the run ends here.
    bool goOnAlone() {
        link_.reset();
        if (!changed_)
            return openAlone(std::chrono::seconds(30));
        cut_ = true;
        PrintError("filtrum ended before this command was done: " + std::to_string(handled_) +
                   " of " + std::to_string(total_) +
                   " messages were taught (filtrum saves what it learned as it ends); run the "
                   "command again to teach the rest (messages taught already are skipped)");
        return false;
    }

    const Options& options_;
    const EngineHooks& hooks_;
    std::unique_ptr<ProgramLink> link_;
    std::unique_ptr<Knowledge> knowledge_;
    bool begun_ = false, changed_ = false, cut_ = false;
    std::size_t handled_ = 0, total_ = 0;
};

// A message of a teaching pass as read ahead.
struct Fetched {
    bool read = false;
    bool readLater = false; // not a regular file, or too large: read when taken
    std::string raw;
    std::optional<TLearningInput> prepared; // when decoded ahead (the raw text is then dropped)
    std::string note;                       // to log about a file that went away
};

// The messages of a pass, read (and, for a run alone, decoded) on the other
// cores this process may use, ahead of the teaching, which only one thread
// can do. Only regular files are read ahead: a pipe or device the user named
// is read where it is taken, as its writer may wait for the messages before
// it (or never come, when the run ends early). So is a message too large to
// be held ahead: the messages ahead stay within some tens of megabytes
// whatever the folder holds.
std::unique_ptr<platform::AheadQueue<Fetched>> readAhead(const std::vector<MessageFile>& files,
                                                         bool decode) {
    const unsigned cores = platform::UsableCores();
    // As many readers as cores: the teaching thread mostly waits for them.
    const unsigned helpers = cores < 2 ? 0 : std::min(cores, 4u);
    // Decoding where the message is taken would only lose the pass over
    // messages known already, which comes before decoding.
    decode = decode && helpers > 0;
    auto fetch = [&files, decode, helpers](std::size_t i) {
        Fetched fetched;
        if (helpers > 0 && !files[i].regular) {
            fetched.readLater = true;
            return fetched;
        }
        fetched.read = readMessage(files[i], fetched.raw, &fetched.note);
        if (helpers > 0 && fetched.raw.size() > kLargestLearningAhead) {
            fetched = Fetched();
            fetched.readLater = true;
        } else if (fetched.read && decode) {
            fetched.prepared = PrepareLearningInput(fetched.raw);
            fetched.raw = std::string();
        }
        return fetched;
    };
    return std::make_unique<platform::AheadQueue<Fetched>>(files.size(), fetch, helpers,
                                                           16 * (helpers + 1));
}

// A teaching run, in the program when it holds the folder, else alone.
// `ok` says whether the files were all found. Answers the exit status;
// `tokens` is the size of the table afterwards (unchanged when the run
// never started).
int runTeaching(const Options& options, const std::vector<Pass>& passes, ProgressLine& line,
                bool ok, int& tokens) {
    if (!enterFolder(options))
        return kExitError;
    EngineHooks hooks;
    std::size_t total = 0;
    for (const Pass& pass : passes)
        total += pass.files->size();
    Teacher teacher(options, hooks);
    if (!teacher.open(total))
        return kExitError;
    for (const Pass& pass : passes) {
        Progress progress = pass.name.empty() ? Progress() : line.pass(pass.name);
        const auto& files = *pass.files;
        auto next = readAhead(files, teacher.alone());
        for (std::size_t i = 0; i < files.size(); ++i) {
            Fetched& fetched = next->Next();
            if (fetched.readLater)
                fetched.read = readMessage(files[i], fetched.raw, &fetched.note);
            if (!fetched.note.empty())
                platform::LogLine("learn", fetched.note);
            if (!fetched.read) {
                PrintError("cannot read " + files[i].shownName);
                ok = false;
            } else if (!teacher.learn(files[i], std::move(fetched.raw),
                                      fetched.prepared ? &*fetched.prepared : nullptr, pass.spam,
                                      ok)) {
                return kExitError;
            }
            teacher.handled();
            if (progress)
                progress(i + 1, files.size());
        }
        if (pass.prune && !teacher.prune(line))
            return kExitError;
    }
    ok = teacher.finish(tokens) && ok;
    return ok && !teacher.cut() ? kExitOk : kExitError;
}

std::optional<bool> classArgument(const std::string& text) {
    if (text == "spam")
        return true;
    if (text == "good")
        return false;
    return std::nullopt;
}

int learn(const Options& options, const std::vector<std::string>& args) {
    std::optional<bool> spam = args.empty() ? std::nullopt : classArgument(args[0]);
    if (args.size() < 2 || !spam) {
        PrintError("usage: tarnix learn spam|good PATH...");
        return kExitUsage;
    }
    bool ok = true;
    std::vector<MessageFile> files;
    for (std::size_t i = 1; i < args.size(); ++i)
        ok = collectMessages(args[i], files) && ok;
    ProgressLine line;
    int tokens = 0;
    return runTeaching(options, {{*spam, &files, "", false}}, line, ok, tokens);
}

int teach(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 2) {
        PrintError("usage: tarnix teach GOOD SPAM");
        return kExitUsage;
    }
    bool ok = true;
    std::vector<MessageFile> good, spam;
    ok = collectMessages(args[0], good) && ok;
    ok = collectMessages(args[1], spam) && ok;
    ProgressLine line;
    int tokens = -1; // stays when the run never started
    const int status = runTeaching(
        options, {{false, &good, "NOT SPAM Messages", true}, {true, &spam, "SPAM Messages", true}},
        line, ok, tokens);
    if (tokens >= 0)
        line.show("taught " + std::to_string(good.size()) + " good and " +
                  std::to_string(spam.size()) + " spam messages; " + std::to_string(tokens) +
                  " tokens\n");
    return status;
}

int stats(const Options& options, const std::vector<std::string>& args) {
    if (!args.empty()) {
        PrintError("usage: tarnix stats");
        return kExitUsage;
    }
    if (!enterFolder(options))
        return kExitError;
    EngineHooks hooks;
    int numbers[5] = {};
    Answer answer;
    auto link = ProgramLink::Open(".");
    if (link && link->Ask({Kind::Stats, false, {}}, answer) && answer.status == enginewire::kOk) {
        // What loading the knowledge alone would have said of it.
        if (link->Blocked())
            PrintError(*link->Blocked());
        std::copy(std::begin(answer.numbers), std::end(answer.numbers), numbers);
    } else {
        Knowledge knowledge;
        if (!knowledge.open(options, hooks, false))
            return kExitError;
        TSpamManager& manager = knowledge.manager();
        numbers[0] = manager.SpamSignatureCount();
        numbers[1] = manager.GoodSignatureCount();
        numbers[2] = manager.TokenCount();
        numbers[3] = manager.BlackCount();
        numbers[4] = manager.WhiteCount();
    }
    std::printf("spam signatures: %d\ngood signatures: %d\ntokens: %d\nblack list: %d\n"
                "white list: %d\n",
                numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]);
    return kExitOk;
}

const TarnixCommand analyzeCommand("analyze",
                                   "analyze FILE       explains the verdict on a message stage by "
                                   "stage (exit 0 spam, 1 not spam)",
                                   analyze);
const TarnixCommand classifyCommand(
    "classify",
    "classify FILE...   one line per message: name, spam or good, reason (exit of the last: 0 "
    "spam, 1 good, 3 error); - reads one message from standard input, judged as arriving mail\n"
    "  classify --passthrough -  writes the message on standard input back with the header "
    "X-Tarnix-Status added (same exit status)",
    classify);
const TarnixCommand learnCommand("learn",
                                 "learn spam|good PATH...  teaches messages (files, folders, "
                                 "Maildir folders)",
                                 learn);
const TarnixCommand teachCommand("teach",
                                 "teach GOOD SPAM    teaches a folder of good mail and a folder "
                                 "of spam, then prunes",
                                 teach);
const TarnixCommand statsCommand("stats", "stats              sizes of the knowledge", stats);

} // namespace
} // namespace tarnix
