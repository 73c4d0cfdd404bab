#pragma once
// TfrmRejectIP ("IP cím kitíltás"): offers to report the address of the
// server that handed a message over, read from the message's Received lines,
// to the IP reporting service; on "Kitilt" the address is reported with the
// installation's member id and the message selected in the mail client is
// deleted.
//
// Only an IPv4 or IPv6 address literal is ever offered, so a message cannot
// slip keys or paths of its own into the report.
#include "platform/ui/form.h"

#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <string>

class WebHost;

class TfrmRejectIP : public platform::Form {
    Q_OBJECT
public:
    TfrmRejectIP(WebHost& host, QWidget* parent = nullptr);
    ~TfrmRejectIP() override;

    // Shows the window (not modal) with the address and the rest of its line.
    void Offer(const std::string& ip, const std::string& name);
    // "Kitilt": reports the address in lIP, hides, deletes the selected message.
    void bKitiltClick();
    // "Mégse": hides; nothing is sent.
    void Button1Click();

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* lIP;
    QPlainTextEdit* lName;
    QPushButton* bKitilt;
    QPushButton* Button1;

protected:
    void showEvent(QShowEvent* event) override;

private:
    WebHost& host_;
    bool placed_ = false;
};

// Whether the text is an IPv4 address in dotted decimal or an IPv6 address
// (also as the mail address literal "IPv6:" + address).
bool IsAddressLiteral(const std::string& text);

// The first acceptable "Received: from" line of a header text: its bracketed
// address and the rest of the line after "Received: from", trimmed. False
// when no line has an address other than 127.0.0.1. Only the first physical
// line of each Received header is read.
bool FindSenderIP(const std::string& headerText, std::string& ip, std::string& name);

// The IP report's address for an address and a member id.
std::string IPReportURL(const std::string& ip, const std::string& memberId);

// The settings window's handler of 0xA261: offers the address found in the
// header text on the clipboard; shows nothing when none is found.
void ReportSenderIP(TfrmRejectIP& window);
