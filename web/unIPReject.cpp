/*
 * Reads the header text on the clipboard, picks the bracketed address of the first usable
 * "Received: from" line, and offers it in a non-modal window. ReportSenderIP runs the steps in
 * order: ReadClipboardText, then FindSenderIP (which uses IsAddressLiteral and trimmedName), then
 * Offer, which fills lIP and lName. Between Offer and the click the address lives only in the lIP
 * label. bKitiltClick reads it back from there, builds the report request with IPReportURL, hides
 * the window and asks the host to delete the message.
 */
#include "web/unIPReject.h"

#include "message/TextLines.h"
#include "web/WebForms.h"
#include "web/WebHost.h"
#include "web/WebService.h"
#include "web/unHTTPClient.h"
#include "web/unPreferences.h"

#include <QShowEvent>
#include <arpa/inet.h>

namespace {

QLabel* makeLabel(const QString& text, const char* name, QWidget* parent, QRect where) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setGeometry(where);
    return label;
}

// Strips blanks, tabs, CR, LF and NUL bytes from both ends; an empty or all-blank input gives an
// empty string, since first stops at last.
std::string trimmedName(const std::string& text) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
    };
    std::size_t first = 0, last = text.size();
    while (first < last && blank(text[first]))
        ++first;
    while (last > first && blank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

} // namespace

TfrmRejectIP::TfrmRejectIP(WebHost& host, QWidget* parent)
    : Form("TfrmRejectIP", parent), host_(host) {
    SetUpWebDialog(*this, 466, 194);
    setWindowTitle("IP cím kitíltás");

    GroupBox1 = new QGroupBox(" IP cím kitiltás ", this);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setGeometry(8, 6, 450, 142);
    Label1 = makeLabel("Nem kívánok a jövőben ettől a géptől levelet fogadni:", "Label1", GroupBox1,
                       QRect(12, 22, 426, 20));
    Label2 = makeLabel("IP cím:", "Label2", GroupBox1, QRect(12, 50, 56, 20));
    lIP = makeLabel("", "lIP", GroupBox1, QRect(72, 50, 366, 20));
    QFont bold = lIP->font();
    bold.setBold(true);
    lIP->setFont(bold);
    Label3 = makeLabel("Név:", "Label3", GroupBox1, QRect(12, 78, 56, 20));
    lName = new QPlainTextEdit(GroupBox1);
    lName->setObjectName("lName");
    lName->setGeometry(72, 76, 366, 56);

    bKitilt = new QPushButton("Kitilt", this);
    bKitilt->setObjectName("bKitilt");
    bKitilt->setGeometry(290, 158, 79, 27);
    Button1 = new QPushButton("Mégse", this);
    Button1->setObjectName("Button1");
    Button1->setGeometry(379, 158, 79, 27);
    bKitilt->setDefault(true);
    QWidget::setTabOrder(bKitilt, Button1);
    // Tab order runs from the default button to the cancel button and then to the name box.
    QWidget::setTabOrder(Button1, lName);

    connect(bKitilt, &QPushButton::clicked, this, &TfrmRejectIP::bKitiltClick);
    connect(Button1, &QPushButton::clicked, this, &TfrmRejectIP::Button1Click);
}

TfrmRejectIP::~TfrmRejectIP() {
    Unregister();
}

void TfrmRejectIP::showEvent(QShowEvent* event) {
    Form::showEvent(event);
    // Spontaneous shows, sent by the window system rather than by show(), keep the current
    // position and focus.
    if (event->spontaneous())
        return;
    // Centred only on the first programmatic show, so a window the user moved stays where it is on
    // later offers.
    if (!placed_) {
        CenterOnScreen(*this);
        placed_ = true;
    }
    bKitilt->setFocus(Qt::ActiveWindowFocusReason);
}

void TfrmRejectIP::Offer(const std::string& ip, const std::string& name) {
    lIP->setText(QString::fromStdString(ip));
    lName->setPlainText(QString::fromStdString(name));
    show();
    // raise() brings an already visible window to the front when a second offer arrives.
    raise();
}

void TfrmRejectIP::bKitiltClick() {
    // The address comes from the label's text, which only Offer sets, so it is the one the user
    // saw.
    HttpGet(IPReportURL(lIP->text().toStdString(), host_.memberId()));
    hide();
    // Only this path asks the host to delete; Button1Click sends nothing and deletes nothing.
    host_.pressDelete();
}

void TfrmRejectIP::Button1Click() {
    hide();
}

bool IsAddressLiteral(const std::string& text) {
    unsigned char address[16];
    if (inet_pton(AF_INET, text.c_str(), address) == 1)
        return true;
    std::string v6 = text;
    // The prefix, in either spelling, is dropped only when text follows it, e.g. "IPv6:::1"
    // becomes "::1"; the bare prefix stays and fails the parse.
    if (v6.size() > 5 && (v6.compare(0, 5, "IPv6:") == 0 || v6.compare(0, 5, "ipv6:") == 0))
        v6.erase(0, 5);
    // A zone suffix after "%" is refused before parsing, so only plain addresses pass.
    return v6.find('%') == std::string::npos && inet_pton(AF_INET6, v6.c_str(), address) == 1;
}

bool FindSenderIP(const std::string& headerText, std::string& ip, std::string& name) {
    static const std::string kPrefix = "Received: from";
    for (const std::string& line : SplitLines(headerText)) {
        if (line.compare(0, kPrefix.size(), kPrefix) != 0)
            continue;
        std::string found;
        // Takes the text between the first "[" and the next "]"; a line without both leaves found
        // empty and is skipped.
        if (const std::size_t open = line.find('['); open != std::string::npos)
            if (const std::size_t close = line.find(']', open + 1); close != std::string::npos)
                found = line.substr(open + 1, close - open - 1);
        if (found.empty() || found == "127.0.0.1" || !IsAddressLiteral(found))
            continue;
        ip = found;
        name = trimmedName(line.substr(kPrefix.size()));
        return true;
    }
    return false;
}

std::string IPReportURL(const std::string& ip, const std::string& memberId) {
    return WebServiceAddress() + "/index.php?owpn=181&ipcim=" + ip + "&kitilto=" + memberId;
}

void ReportSenderIP(TfrmRejectIP& window) {
    std::string ip, name;
    // When no line qualifies, the window stays as it was, hidden or still showing an earlier
    // offer.
    if (FindSenderIP(ReadClipboardText(), ip, name))
        window.Offer(ip, name);
}
