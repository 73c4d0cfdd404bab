#pragma once
// TfrmProductUpdate: the offer of a new version. Made hidden at start; the
// settings window's heartbeat posts it 0x8001 once per run, which runs the
// update check (unCheck4Update); a positive answer shows the window with the
// download address in FDownloadURL.
#include "platform/ui/form.h"

#include <QPushButton>
#include <string>

class QLabel;
class QShowEvent;

class TfrmProductUpdate : public platform::Form {
    Q_OBJECT
public:
    explicit TfrmProductUpdate(QWidget* parent = nullptr);
    ~TfrmProductUpdate() override;

    // On top without being moved, out of the task bar, with the focus.
    void FormShow();
    // "Download NOW!": the download address in the browser, then hidden.
    void bGetNowClick();
    // "Remind me later!": hidden; nothing is recorded.
    void Button2Click();

    std::string FDownloadURL;

    QLabel* Image1;
    QLabel* Label1;
    QLabel* Label2;
    QPushButton* bGetNow;
    QPushButton* Button2;

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool placed_ = false;
};
