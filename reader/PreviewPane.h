#pragma once
// The preview pane: a header strip (sender, subject, date) over the shown
// message's HTML. Its windows are the path the automation looks for under
// the message view: "ME_DocHost" -> "##MimeEdit_Server" -> "Internet
// Explorer_Server". The last one answers the registered "WM_HTML_GETOBJECT"
// request with the shown document (platform/access/htmldocument.h).
//
// Spam is shown here, so the browser loads nothing: no images, style sheets
// or other resources, from the network or from files, and links are not
// followed.
#include "platform/ui/form.h"
#include "reader/MessageFormat.h"

#include <QTextBrowser>

class QLabel;

namespace reader {

class SafeBrowser : public QTextBrowser {
    Q_OBJECT
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int type, const QUrl& name) override;
};

class BrowserServer : public platform::Form {
    Q_OBJECT
public:
    static constexpr const char* kClassName = "Internet Explorer_Server";
    explicit BrowserServer(QWidget* parent);
    ~BrowserServer() override;
    void ShowDocument(const std::string& bodyHtml);
    const std::string& Document() const { return FDocument; }
    SafeBrowser* Browser() const { return FBrowser; }

private:
    SafeBrowser* FBrowser;
    std::string FDocument;
};

class PreviewPane : public platform::Form {
    Q_OBJECT
public:
    static constexpr const char* kClassName = "ME_DocHost";
    explicit PreviewPane(QWidget* parent);
    ~PreviewPane() override;

    void ShowMessage(const MessageSummary& summary, const std::string& source);
    void Clear();
    BrowserServer* Server() const { return FServer; }

private:
    QLabel* FFrom;
    QLabel* FSubject;
    QLabel* FDate;
    platform::Form* FMimeEdit;
    BrowserServer* FServer;
};

} // namespace reader
