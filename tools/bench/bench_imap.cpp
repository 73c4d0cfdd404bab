// bench-imap: the store over IMAP as the program uses it, through the
// loaded store library, against a Dovecot on this machine (started for the
// run, as in the tests):
//   - walking a folder of 2,000 messages (getFirstMessage/getNextMessage
//     with their texts), and walking it while classifying every message
//     with the spam manager (empty knowledge: every message goes through
//     parsing and the Bayesian stage);
//   - notification latency: 20 messages APPENDed one by one by another
//     client; for each, the time from the APPEND's answer to the server's
//     own IDLE notification to a plain observer, and to WM_NEWMSGS at a
//     registered window; with NOTIFY, and with one IDLE connection per
//     folder (the server then does not offer NOTIFY).
// Messages come from CORPUS (ham/ and spam/ of the shared corpus) when
// given, else they are made up. Run: bench-imap [CORPUS]. Prints medians.
#include "engine/unSpamManager.h"
#include "platform/core/atomicfile.h"
#include "platform/core/tempdir.h"
#include "platform/win/winapi.h"
#include "tests/storelib/storvane_library.h"
#include "tests/support/dovecot.h"
#include "tests/support/mailclient.h"
#include "tests/support/tarnixaccount.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Size of the filled Inbox; messages() returns exactly this many texts.
constexpr int kMessages = 2000;
// Walks per mode; the printed figure is the median of these.
constexpr int kWalks = 5;
// Appends per latency run; each waits up to 10 s for both announcements.
constexpr int kLatencySamples = 20;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the upper middle element for even counts: for 5 walks index 2, for 20 samples index 10. An
// empty list gives 0, so the report still prints when the first message was never announced.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs Qt events in slices of at most 5 ms until done() holds or the limit passes; done() is
// checked before each slice. Passing a callback that returns false simply processes events for the
// whole limit.
void pump(Clock::duration limit, const std::function<bool()>& done) {
    auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Turns each bare LF into CRLF and leaves existing CRLF alone, e.g. "a\nb\r\nc" becomes
// "a\r\nb\r\nc"; the reserve allows one added byte per 30.
std::string crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 30);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

// Takes corpus files in sorted order, so runs pick the same ones: ham until 1400 texts, then spam
// until kMessages in total, skipping unreadable files and any containing a NUL byte. Whatever is
// still missing is made up.
std::vector<std::string> messages(const char* corpus) {
    std::vector<std::string> out;
    if (corpus) {
        for (const char* kind : {"ham", "spam"}) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(fs::path(corpus) / kind))
                files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            std::size_t want = std::string(kind) == "ham" ? 1400 : 600;
            for (const auto& file : files) {
                if (out.size() >= (std::string(kind) == "ham" ? want : kMessages))
                    break;
                std::string text;
                if (platform::ReadWholeFile(file.string(), text) &&
                    text.find('\0') == std::string::npos)
                    out.push_back(crlf(text));
            }
        }
    }
    // The fixed seed gives the same made-up sizes each run: a target of 1024 to 8191 bytes, padded
    // with whole lines, so a text may pass its target by up to one line.
    std::mt19937 random(7);
    while (out.size() < kMessages) {
        std::string text = imaptesting::MakeMessage(
            "sender" + std::to_string(out.size()) + "@example.org",
            "message " + std::to_string(out.size()), std::to_string(out.size()) + "@bench", "");
        std::size_t body = 1024 + random() % 7168;
        while (text.size() < body)
            text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\r\n";
        out.push_back(text);
    }
    out.resize(kMessages);
    return out;
}

struct Walk {
    int count = 0;
    std::size_t bytes = 0;
    double milliseconds = 0;
};

// Times one pass over Inbox, opening and closing the folder included. With a manager, every
// message is also classified inside the timed loop and its reason discarded; with nullptr only
// fetching is measured.
Walk walk(storetesting::StorvaneLibrary& lib, storvane::StoreHandle store, TSpamManager* manager) {
    Walk result;
    auto started = Clock::now();
    storvane::FolderHandle folder = lib.openFolder(store, "Inbox");
    storvane::MessageId id = 0;
    for (char* text = lib.getFirstMessage(store, folder, &id); text;
         text = lib.getNextMessage(store, folder, &id)) {
        // The copy is taken before the buffer goes back to the library through freeMem, and the
        // copy is what gets counted and classified.
        std::string copy = text;
        lib.freeMem(text);
        ++result.count;
        result.bytes += copy.size();
        if (manager) {
            std::string reason;
            manager->IsSpam(copy, reason);
        }
    }
    lib.closeFolder(store, folder);
    result.milliseconds = ms(Clock::now() - started);
    return result;
}

// Starts a Dovecot, points the settings at an account on it.
std::unique_ptr<imaptesting::Dovecot> serve(bool notify, const std::string& folder) {
    // Withholding NOTIFY makes the server leave it out, which gives the per-folder IDLE mode; a
    // server that fails to start ends the whole program.
    imaptesting::DovecotOptions options;
    if (!notify)
        options.withhold = {"NOTIFY"};
    auto server = std::make_unique<imaptesting::Dovecot>(options);
    std::string error;
    if (!server->Start(error)) {
        std::fprintf(stderr, "bench-imap: %s\n", error.c_str());
        std::exit(1);
    }
    imaptesting::ConfigureTarnixAccount(*server, "bench", folder);
    return server;
}

// Three clocks per message, all from the moment Append returns: the observer's IDLE notification,
// the WM_NEWMSGS reaching the registered window, and the difference of the two, which is negative
// when the window heard first. Sample i is complete once i window messages have arrived and the
// observer has seen a count of i.
void latency(bool notify, const std::string& folder) {
    auto server = serve(notify, folder);
    storetesting::StorvaneLibrary lib;
    storvane::StoreHandle store = lib.openStore();
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    std::vector<Clock::time_point> arrivals;
    platform::MessageWindow window("BenchInbox", "",
                                   [&](platform::UINT m, platform::WPARAM, platform::LPARAM) {
                                       if (m == platform::WM_NEWMSGS)
                                           arrivals.push_back(Clock::now());
                                       return platform::LRESULT{0};
                                   });
    lib.registerNotification(store, inbox, window.handle());
    imaptesting::IdleObserver observer(*server, "bench", "INBOX");
    imaptesting::MailClient other(*server, "bench");
    // Processes events for half a second before the first APPEND, so the setup has time to finish.
    pump(std::chrono::milliseconds(500), [] { return false; });
    std::vector<double> serverDelay, ours, lag;
    for (int i = 1; i <= kLatencySamples; ++i) {
        other.Append("INBOX",
                     imaptesting::MakeMessage("a@example.org", "latency " + std::to_string(i),
                                              std::to_string(i) + "@latency", "."));
        auto appended = Clock::now();
        Clock::time_point told;
        pump(std::chrono::seconds(10), [&] {
            return arrivals.size() >= static_cast<std::size_t>(i) && observer.TimeOfCount(i, told);
        });
        // Checked again after the pump, because the pump also stops at its 10 s limit; a missed
        // message ends the run and the medians cover only the finished samples.
        if (arrivals.size() < static_cast<std::size_t>(i) || !observer.TimeOfCount(i, told)) {
            std::fprintf(stderr, "bench-imap: message %d was not announced\n", i);
            break;
        }
        serverDelay.push_back(ms(told - appended));
        ours.push_back(ms(arrivals.back() - appended));
        lag.push_back(ms(arrivals.back() - told));
        // A 200 ms gap between appends keeps one message's notifications apart from the next.
        pump(std::chrono::milliseconds(200), [] { return false; });
    }
    std::printf("notification latency, %s (median of %zu): server's own IDLE notification %.1f ms, "
                "WM_NEWMSGS %.1f ms, WM_NEWMSGS after the server's notification %.1f ms\n",
                notify ? "NOTIFY" : "IDLE per folder", ours.size(), median(serverDelay),
                median(ours), median(lag));
    lib.unRegisterNotification(store, inbox, window.handle());
    lib.closeFolder(store, inbox);
    lib.closeStore(store);
}

} // namespace

int main(int argc, char** argv) {
    if (std::string missing = imaptesting::Dovecot::Missing(); !missing.empty()) {
        std::fprintf(stderr, "bench-imap: %s\n", missing.c_str());
        return 1;
    }
    QCoreApplication app(argc, argv);
    // mkdtemp replaces the XXXXXX in place, which needs the writable buffer from data().
    std::string folder = platform::TempDirectory() + "tarnix-bench-imap-XXXXXX";
    if (!::mkdtemp(folder.data()))
        return 1;
    ::setenv("TARNIX_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    // Working inside this folder keeps any files the spam manager reads or writes relative to the
    // current directory out of the user's own.
    fs::path knowledge = fs::path(folder) / "knowledge";
    fs::create_directories(knowledge);
    fs::current_path(knowledge);
    {
        // This server is used only to fill and walk the Inbox and is destroyed at the end of the
        // block; each latency run starts its own.
        auto server = serve(true, folder);
        imaptesting::MailClient filler(*server, "bench");
        std::vector<std::string> texts = messages(argc > 1 ? argv[1] : nullptr);
        std::size_t total = 0;
        for (const std::string& text : texts) {
            if (!filler.Append("INBOX", text)) {
                std::fprintf(stderr, "bench-imap: the server did not take a message\n");
                return 1;
            }
            total += text.size();
        }
        std::printf("folder: %d messages, %.1f MB (%s)\n", kMessages, total / 1e6,
                    argc > 1 ? "from the corpus" : "made up");
        storetesting::StorvaneLibrary lib;
        storvane::StoreHandle store = lib.openStore();
        std::vector<double> walks, classified;
        Walk last;
        // Plain walks come first, and last keeps the message count of the final one for the rates.
        for (int i = 0; i < kWalks; ++i) {
            last = walk(lib, store, nullptr);
            walks.push_back(last.milliseconds);
        }
        TMemoryCounters counters;
        TSortedTextList black, white;
        TSpamManager manager(counters, black, white);
        manager.Init();
        for (int i = 0; i < kWalks; ++i)
            classified.push_back(walk(lib, store, &manager).milliseconds);
        lib.closeStore(store);
        // The rate is count divided by the median, scaled to seconds: 2000 messages in 400 ms
        // gives 5000 messages/s.
        std::printf("walking %d messages: median %.0f ms of %d walks (%.0f messages/s)\n",
                    last.count, median(walks), kWalks, last.count / median(walks) * 1000);
        std::printf("walking and classifying %d messages: median %.0f ms of %d walks (%.0f "
                    "messages/s)\n",
                    last.count, median(classified), kWalks, last.count / median(classified) * 1000);
    }
    latency(true, folder);
    latency(false, folder);
    // Leaves the folder before removing it, so the working directory does not lie inside the
    // deleted tree; the error_code overload turns removal failures into no-ops instead of
    // exceptions.
    fs::current_path(folder);
    fs::current_path("/");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
