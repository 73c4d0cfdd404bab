/*
 * Keeps the posting API's settings in the program's registry key, and posts the mail client's
 * selected message to the configured address through a browser. The window loads the stored
 * settings into its boxes when it is built (FormCreate) and writes them back on Ok. ShowModal runs
 * a nested event loop that hideEvent and the destructor quit, and ModalResult carries the outcome.
 * PostSelectedMessage reads the sender address from the clipboard's header text (SenderAddressOf)
 * and takes the name, subject and preview HTML from the host. It hands the request built by
 * BuildPostRequest to the browser as a form post.
 */
#include "web/unPreferences.h"

#include "message/TextLines.h"
#include "platform/core/hooks.h"
#include "platform/core/registry.h"
#include "platform/core/sysutil.h"
#include "platform/win/toolbar.h"
#include "platform/win/winapi.h"
#include "web/WebForms.h"
#include "web/WebHost.h"
#include "web/WebService.h"
#include "web/unHTTPClient.h"
#include "web/vtUrl.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMimeData>
#include <QShowEvent>
#include <chrono>
#include <thread>

namespace {

// Window class that FindWindow looks up to centre this window over the mail client.
constexpr const char* kMailClientMainWindow = "Outlook Express Browser Class";

QLabel* makeLabel(const QString& text, const char* name, QWidget* parent, QRect where) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setGeometry(where);
    return label;
}

} // namespace

TfrmPreferences::TfrmPreferences(WebHost& host, QWidget* parent)
    : Form("TfrmPreferences", parent), host_(host) {
    SetUpWebDialog(*this, 493, 256);
    setWindowTitle("API preferences");

    GroupBox1 = new QGroupBox(" E-mail API settings ", this);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setGeometry(8, 6, 477, 190);
    Label1 = makeLabel("The built in Application Programming Interface (API) of Vantor Quillon, \n"
                       "enables you to post the selected message to a webserver application \n"
                       "with a mouse click. \n"
                       "\n"
                       "This is useful for application developers who want to do further "
                       "processing \n"
                       "with selected e-mail messages.",
                       "Label1", GroupBox1, QRect(12, 22, 457, 100));
    Label2 = makeLabel("Button text:", "Label2", GroupBox1, QRect(12, 130, 70, 22));
    eButtonText = new QLineEdit("Vantor", GroupBox1);
    eButtonText->setObjectName("eButtonText");
    eButtonText->setGeometry(88, 128, 150, 24);
    Label3 = makeLabel("Post URL:", "Label3", GroupBox1, QRect(12, 158, 70, 22));
    ePostURL =
        new QLineEdit(QString::fromStdString(WebServiceAddress() + "/scan/index.php"), GroupBox1);
    ePostURL->setObjectName("ePostURL");
    ePostURL->setGeometry(88, 156, 377, 24);

    cbEnableAPI = new QCheckBox("Enable API button", this);
    cbEnableAPI->setObjectName("cbEnableAPI");
    cbEnableAPI->setGeometry(16, 212, 180, 22);
    bOk = new QPushButton("&Ok", this);
    bOk->setObjectName("bOk");
    bOk->setGeometry(318, 210, 79, 27);
    bOk->setDefault(true);
    bCancel = new QPushButton("&Cancel", this);
    bCancel->setObjectName("bCancel");
    bCancel->setGeometry(406, 210, 79, 27);
    ALHintBalloonControl1 = new THintBalloon(this);
    ALHintBalloonControl1->setObjectName("ALHintBalloonControl1");

    connect(bOk, &QPushButton::clicked, this, &TfrmPreferences::bOkClick);
    connect(bCancel, &QPushButton::clicked, this, &TfrmPreferences::bCancelClick);
    // The filter lets eventFilter catch the check box's focus-in, which has no signal of its own.
    cbEnableAPI->installEventFilter(this);
    // Runs after the boxes exist, since it reads their default texts as fallbacks.
    FormCreate();
}

TfrmPreferences::~TfrmPreferences() {
    Unregister();
    // Quits a nested loop of ShowModal that is still running.
    if (modalLoop_)
        modalLoop_->quit();
}

void TfrmPreferences::FormCreate() {
    using platform::kProgramKey;
    ePostURL->setText(QString::fromStdString(
        RegReadString(kProgramKey, "ePostUrl", ePostURL->text().toStdString())));
    cbEnableAPI->setChecked(FlagToBool(RegReadString(kProgramKey, "cbEnableAPI", "0")));
    eButtonText->setText(QString::fromStdString(
        RegReadString(kProgramKey, "eButtonText", eButtonText->text().toStdString())));
}

int TfrmPreferences::ShowModal() {
    // Reset first, so a result left from an earlier showing isn't returned.
    ModalResult = mrNone;
    setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    modalLoop_ = &loop;
    show();
    // The loop is entered only if show() left the window visible; otherwise no hide would come to
    // quit it.
    if (isVisible())
        loop.exec(QEventLoop::DialogExec);
    // Cleared before hide(), so hideEvent does not touch the loop that is leaving scope.
    modalLoop_ = nullptr;
    hide();
    setWindowModality(Qt::NonModal);
    // A loop ended without Ok, Cancel or close, e.g. by some other hide, counts as cancelled.
    return ModalResult == mrNone ? mrCancel : ModalResult;
}

void TfrmPreferences::showEvent(QShowEvent* event) {
    Form::showEvent(event);
    if (event->spontaneous())
        return;
    if (!placed_) {
        CenterOnScreen(*this);
        placed_ = true;
    }
    FormShow();
}

void TfrmPreferences::hideEvent(QHideEvent* event) {
    Form::hideEvent(event);
    // Any hide ends the modal loop; bOkClick and bCancelClick set ModalResult before hiding so
    // that ShowModal sees it.
    if (modalLoop_)
        modalLoop_->quit();
}

void TfrmPreferences::closeEvent(QCloseEvent* event) {
    // Closing from the title bar counts as cancel unless a button already set the result.
    if (ModalResult == mrNone)
        ModalResult = mrCancel;
    Form::closeEvent(event);
}

bool TfrmPreferences::eventFilter(QObject* watched, QEvent* event) {
    if (watched == cbEnableAPI && event->type() == QEvent::FocusIn)
        cbEnableAPIEnter();
    return Form::eventFilter(watched, event);
}

void TfrmPreferences::FormShow() {
    using namespace platform;
    // When the mail client's window is absent or its rectangle can't be read, the position set in
    // showEvent stays.
    if (HWND mainWindow = FindWindow(kMailClientMainWindow, "")) {
        QRect rect;
        if (GetWindowRect(mainWindow, rect)) {
            const QSize own = frameGeometry().size();
            // Centres by frame size: a 1000-wide window at x 100 and a 500-wide frame give 100 +
            // 500 − 250 = 350.
            move(rect.left() + rect.width() / 2 - own.width() / 2,
                 rect.top() + rect.height() / 2 - own.height() / 2);
        }
    }
    TakeFocus(*this);
}

void TfrmPreferences::cbEnableAPIEnter() {
    ALHintBalloonControl1->ShowTextHintBalloon(
        "Infot", "The API will work after you restart TARNIX! ", bOk, 50, 50, 400);
}

void TfrmPreferences::bOkClick() {
    using platform::kProgramKey;
    RegWriteString(kProgramKey, "ePostUrl", ePostURL->text().toStdString());
    RegWriteString(kProgramKey, "eButtonText", eButtonText->text().toStdString());
    RegWriteString(kProgramKey, "cbEnableAPI", BoolToFlag(cbEnableAPI->isChecked()));
    if (cbEnableAPI->isChecked()) {
        // With the API on, the count is one above the host's base count and the caption is stored;
        // with it off, only the base count is written and any earlier caption stays.
        RegWriteString(kProgramKey, "buttons", std::to_string(host_.baseButtonCount() + 1));
        RegWriteString(kProgramKey, "button7Caption", eButtonText->text().toStdString());
    } else {
        RegWriteString(kProgramKey, "buttons", std::to_string(host_.baseButtonCount()));
    }
    // Set before hide(), since the hide ends ShowModal's loop.
    ModalResult = mrOk;
    hide();
}

void TfrmPreferences::bCancelClick() {
    ModalResult = mrCancel;
    hide();
}

std::string ReadClipboardText() {
    // Blocks the calling thread for the whole half second, even when the clipboard is already
    // filled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Without a GUI application there is no clipboard to ask, so empty text comes back.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return {};
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return {};
    return data->text().toStdString();
}

std::string SenderAddressOf(const std::string& headerText) {
    std::string fromLine;
    // Only the first line starting with "From:" counts; with none, fromLine stays empty and empty
    // comes back.
    for (const std::string& line : SplitLines(headerText))
        if (line.rfind("From:", 0) == 0) {
            fromLine = line;
            break;
        }
    // Drops everything up to the first blank, e.g. "From: Name <x>" becomes "Name <x>", and the
    // text inside "<" ">" gives "x". Without "<" the rest after the blank is returned whole; a "<"
    // without ">" gives empty.
    if (const std::size_t blank = fromLine.find(' '); blank != std::string::npos)
        fromLine.erase(0, blank + 1);
    const std::size_t open = fromLine.find('<');
    if (open == std::string::npos)
        return fromLine;
    fromLine.erase(0, open + 1);
    const std::size_t close = fromLine.find('>');
    return close == std::string::npos ? std::string() : fromLine.substr(0, close);
}

TPostRequest BuildPostRequest(const std::string& postUrl, const std::string& fromName,
                              const std::string& fromAddress, const std::string& subject,
                              const std::string& html) {
    TPostRequest request;
    const std::size_t query = postUrl.find('?');
    // substr with npos keeps the whole address when there is no "?". E.g. "p.php?a=1" gives
    // address "p.php" and body "a=1&mailfromname=...", while "p.php" gives a body starting with
    // "&mailfromname=".
    request.Address = postUrl.substr(0, query);
    if (query != std::string::npos)
        request.Body = postUrl.substr(query + 1);
    // Each value is encoded with blanks as "+", as form-encoded bodies expect.
    request.Body += "&mailfromname=" + UrlEncode(fromName, true);
    request.Body += "&mailfrom=" + UrlEncode(fromAddress, true);
    request.Body += "&mailsubject=" + UrlEncode(subject, true);
    request.Body += "&mailtext=" + UrlEncode(html, true);
    return request;
}

void PostSelectedMessage(TfrmPreferences& preferences, WebHost& host) {
    // The clipboard is read before the browser is started, so the wait in ReadClipboardText runs
    // even when no browser comes up.
    const std::string address = SenderAddressOf(ReadClipboardText());
    std::unique_ptr<IWebBrowser2> browser = GetIEBrowser();
    if (!browser) {
        platform::MessageBox("Could not create IE", kWebMessageCaption);
        return;
    }
    // Reads the box's current text, not the stored setting.
    const std::string postUrl = preferences.ePostURL->text().toStdString();
    std::string fromName, subject;
    host.selectedRow(fromName, subject);
    const std::string html = host.previewHtml();
    const TPostRequest request = BuildPostRequest(postUrl, fromName, address, subject, html);
    // A failed navigation shows the same message as a failed browser start.
    if (!browser->Navigate2(request.Address, 0, "", StringToByteArray(request.Body),
                            "Content-Type: application/x-www-form-urlencoded"))
        platform::MessageBox("Could not create IE", kWebMessageCaption);
}
