#pragma once
// Headless Chromium as the desktop browser of a test: started on an address,
// with a fresh profile, in a process group of its own that is ended (by its
// id) when the object goes.
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <string>
#include <unistd.h>

namespace testing_web {

class HeadlessChromium {
public:
    // The browser program, or "" when it is not installed.
    static QString program() {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const QString found = QStandardPaths::findExecutable(name);
            if (!found.isEmpty())
                return found;
        }
        return {};
    }

    ~HeadlessChromium() { stop(); }

    bool open(const std::string& url) {
        stop();
        process_.setProgram(program());
        process_.setArguments({"--headless", "--no-sandbox", "--disable-gpu",
                               "--disable-background-networking", "--disable-component-update",
                               "--disable-sync", "--no-first-run",
                               "--user-data-dir=" + profile_.path(), QString::fromStdString(url)});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setChildProcessModifier([] { ::setpgid(0, 0); });
        process_.start();
        return process_.waitForStarted(10000);
    }

    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        const qint64 group = process_.processId();
        if (group > 0)
            ::kill(-static_cast<pid_t>(group), SIGKILL);
        process_.waitForFinished(10000);
    }

private:
    QTemporaryDir profile_;
    QProcess process_;
};

} // namespace testing_web
