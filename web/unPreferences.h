#pragma once
// TfrmPreferences ("API preferences"): the posting API's settings, and the
// post itself.
//
// The posting API sends the message selected in the mail client (sender
// name, sender address, subject, the preview pane's HTML) as a form post to
// the address in ePostURL, through the desktop browser, where the web
// application's answer shows. The post reads the box, not the settings: an
// address typed and then cancelled is used by later posts of the same run.
#include "platform/ui/form.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <string>

class QEventLoop;
class THintBalloon;
class WebHost;

class TfrmPreferences : public platform::Form {
    Q_OBJECT
public:
    enum { mrNone = 0, mrOk = 1, mrCancel = 2 };

    TfrmPreferences(WebHost& host, QWidget* parent = nullptr);
    ~TfrmPreferences() override;

    // Shows the window modally: returns mrOk after "&Ok", mrCancel after
    // "&Cancel" or closing. Runs a nested event loop, like a dialog's exec.
    int ShowModal();

    // The settings into the boxes (made with the window).
    void FormCreate();
    // On top, centred on the mail client's main window when there is one,
    // out of the task bar, with the focus.
    void FormShow();
    // Writes the settings and the toolbar's button count; closes the window.
    void bOkClick();
    // The check box got the focus: the balloon advising a restart.
    void cbEnableAPIEnter();

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLineEdit* eButtonText;
    QLineEdit* ePostURL;
    QCheckBox* cbEnableAPI;
    QPushButton* bOk;
    QPushButton* bCancel;
    THintBalloon* ALHintBalloonControl1;
    int ModalResult = mrNone;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void bCancelClick();

    WebHost& host_;
    QEventLoop* modalLoop_ = nullptr;
    bool placed_ = false;
};

// The clipboard's text after a wait of 500 ms (the mail client's copy comes
// from another program); empty when it holds no text. On the GUI thread.
std::string ReadClipboardText();

// The settings window's handler of 0xA263 (the header text of the selected
// message is on the clipboard): posts the selected message to the address in
// `preferences`' ePostURL through the desktop browser. "Could not create IE"
// when no browser can be started.
void PostSelectedMessage(TfrmPreferences& preferences, WebHost& host);

// The post's address and body for a post address and the message's parts
// (the address before the first "?", the text after it and the four keys).
struct TPostRequest {
    std::string Address;
    std::string Body;
};
TPostRequest BuildPostRequest(const std::string& postUrl, const std::string& fromName,
                              const std::string& fromAddress, const std::string& subject,
                              const std::string& html);
// The sender's address from the "From:" line of a header text.
std::string SenderAddressOf(const std::string& headerText);
