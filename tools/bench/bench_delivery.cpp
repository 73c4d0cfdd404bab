// bench-delivery: how long a delivered spam message takes to reach
// "Spam (filtered)" while filtrum runs on the store.
//
//   bench-delivery MAILDIR MESSAGE-FILE COUNT
//
// Delivers the message COUNT times into the Inbox the way a delivery agent
// does (write into tmp/, rename into new/), one at a time, and waits after
// each until a message arrives in "Spam (filtered)" (inotify on its new/ and
// cur/). Prints the median, the 90th percentile and the largest delay.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool deliver(const std::string& maildir, const std::string& name, const std::string& text) {
    const std::string temp = maildir + "/tmp/" + name;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = ::close(fd) == 0 && written;
    return written && ::rename(temp.c_str(), (maildir + "/new/" + name).c_str()) == 0;
}

// Waits for an arrival in the watched folders; false after `limit`.
bool waitForArrival(int watch, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t size = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < size;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + at);
            if (event->len > 0 && event->name[0] != '.')
                return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const std::size_t at =
        static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench-delivery MAILDIR MESSAGE-FILE COUNT\n");
        return 2;
    }
    const std::string maildir = argv[1];
    std::ifstream file(argv[2], std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    const int count = std::atoi(argv[3]);
    if (!file || text.empty() || count <= 0) {
        std::fprintf(stderr, "bench-delivery: cannot read %s, or no count\n", argv[2]);
        return 2;
    }
    const std::string filtered = maildir + "/.Spam (filtered)";
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    for (const char* sub : {"/new", "/cur"})
        if (::inotify_add_watch(watch, (filtered + sub).c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
            std::fprintf(stderr, "bench-delivery: cannot watch %s%s\n", filtered.c_str(), sub);
            return 1;
        }
    std::vector<double> delays;
    for (int i = 0; i < count; ++i) {
        const std::string name =
            "bench." + std::to_string(::getpid()) + "." + std::to_string(i) + ".localhost";
        const auto start = Clock::now();
        if (!deliver(maildir, name, text)) {
            std::fprintf(stderr, "bench-delivery: cannot deliver into %s\n", maildir.c_str());
            return 1;
        }
        if (!waitForArrival(watch, std::chrono::seconds(10))) {
            std::fprintf(stderr, "bench-delivery: message %d never reached Spam (filtered)\n", i);
            return 1;
        }
        delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ::usleep(20000); // one at a time, as mail arrives
    }
    std::printf("delivery_to_filtered_median %.1f ms\n", percentile(delays, 0.5));
    std::printf("delivery_to_filtered_p90 %.1f ms\n", percentile(delays, 0.9));
    std::printf("delivery_to_filtered_max %.1f ms\n",
                *std::max_element(delays.begin(), delays.end()));
    return 0;
}
