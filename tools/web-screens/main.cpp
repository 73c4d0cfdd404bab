// Shows one of the web windows with sample content, for screenshots:
//   tarnix-web-screens update|preferences|balloon|ipreport
// It quits by itself after a minute.
#include "platform/ui/messagebox.h"
#include "web/WebHost.h"
#include "web/unIPReject.h"
#include "web/unPreferences.h"
#include "web/unProductUpdate.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Gives fixed answers in place of the mail client and the tray window: no selected row, no
// preview, and a delete that does nothing. The member id is 96 'A's, the length WebHost documents,
// and the button count is 5.
class SampleHost : public WebHost {
public:
    void selectedRow(std::string&, std::string&) override {}
    std::string previewHtml() override { return {}; }
    void pressDelete() override {}
    std::string memberId() const override { return std::string(96, 'A'); }
    int baseButtonCount() const override { return 5; }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    platform::InstallQtMessageBoxes();
    const char* which = argc > 1 ? argv[1] : "";
    SampleHost host;
    // `window` is declared after `host`, so it is destroyed first when main returns.
    std::unique_ptr<QWidget> window;
    if (!std::strcmp(which, "update")) {
        auto update = std::make_unique<TfrmProductUpdate>();
        update->FDownloadURL = "https://www.vantor.example/download";
        update->show();
        window = std::move(update);
    } else if (!std::strcmp(which, "preferences") || !std::strcmp(which, "balloon")) {
        auto preferences = std::make_unique<TfrmPreferences>(host);
        preferences->show();
        // For the balloon shot, the window is activated and the API check box focused after 500
        // ms. The timer is tied to the form, so Qt drops it if the form is already gone.
        if (!std::strcmp(which, "balloon"))
            QTimer::singleShot(500, preferences.get(), [form = preferences.get()] {
                form->activateWindow();
                form->cbEnableAPI->setFocus(Qt::TabFocusReason);
            });
        window = std::move(preferences);
    } else if (!std::strcmp(which, "ipreport")) {
        auto report = std::make_unique<TfrmRejectIP>(host);
        report->Offer("203.0.113.7", "mail.sender.example (mail.sender.example [203.0.113.7])\n"
                                     "\tby mx.example.org with ESMTP id 4F2A1");
        window = std::move(report);
    } else {
        // A missing or unknown window name prints the usage line and exits with 2.
        std::fprintf(stderr, "usage: tarnix-web-screens update|preferences|balloon|ipreport\n");
        return 2;
    }
    // One minute after start the application quits, and app.exec returns.
    QTimer::singleShot(60000, &app, &QApplication::quit);
    return app.exec();
}
