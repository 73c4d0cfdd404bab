/*
 * Builds the preview pane's window chain: a header strip of three plain-text labels above a
 * "##MimeEdit_Server" form that holds a BrowserServer, whose SafeBrowser renders the body.
 * ShowMessage fills the labels and passes the body HTML to BrowserServer::ShowDocument.
 * ShowDocument keeps that HTML in FDocument for the registered HTML-object request and shows it
 * wrapped in an html/body shell. Clear puts back a placeholder subject and an empty document; the
 * constructor calls it, so a new pane already shows the placeholder.
 */
#include "reader/PreviewPane.h"

#include "platform/access/htmldocument.h"

#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace reader {

// Every resource request, whatever its type or URL, gets an empty QVariant, so images, style
// sheets and linked files named in the HTML are never loaded.
QVariant SafeBrowser::loadResource(int, const QUrl&) {
    return {};
}

BrowserServer::BrowserServer(QWidget* parent)
    : platform::Form(kClassName, parent), FBrowser(new SafeBrowser(this)) {
    setObjectName(QStringLiteral("ieServer"));
    FBrowser->setObjectName(QStringLiteral("tbPreview"));
    FBrowser->setOpenLinks(false);
    FBrowser->setOpenExternalLinks(false);
    FBrowser->setFrameShape(QFrame::NoFrame);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FBrowser);
    setFocusProxy(FBrowser);
    // RegisterWindowMessage gives 0 when it fails; then no handler is installed and the request
    // goes unanswered.
    const platform::UINT request =
        platform::RegisterWindowMessage(platform::WM_HTML_GETOBJECT_NAME);
    if (request != 0)
        OnMessage(request, [this](platform::WPARAM, platform::LPARAM) {
            // The answer is built from FDocument, the body exactly as last given to ShowDocument,
            // not from the wrapped text the browser shows.
            return platform::LresultFromHtmlDocument(FDocument);
        });
}

BrowserServer::~BrowserServer() {
    Unregister();
}

void BrowserServer::ShowDocument(const std::string& bodyHtml) {
    FDocument = bodyHtml;
    FBrowser->setHtml(QStringLiteral("<html><body>") + DisplayText(bodyHtml) +
                      QStringLiteral("</body></html>"));
}

PreviewPane::PreviewPane(QWidget* parent)
    : platform::Form(kClassName, parent), FFrom(new QLabel(this)), FSubject(new QLabel(this)),
      FDate(new QLabel(this)) {
    setObjectName(QStringLiteral("pnPreview"));
    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("pnPreviewHeader"));
    header->setFrameShape(QFrame::StyledPanel);
    header->setAutoFillBackground(true);
    header->setBackgroundRole(QPalette::AlternateBase);
    auto* fields = new QFormLayout(header);
    fields->setContentsMargins(8, 4, 8, 4);
    fields->setVerticalSpacing(2);
    for (QLabel* label : {FFrom, FSubject, FDate}) {
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    QFont bold = FSubject->font();
    bold.setBold(true);
    FSubject->setFont(bold);
    fields->addRow(QStringLiteral("From:"), FFrom);
    fields->addRow(QStringLiteral("Subject:"), FSubject);
    fields->addRow(QStringLiteral("Date:"), FDate);

    // The middle window of the chain; the body grows inside it, and focus given to it goes on to
    // the server and then the browser.
    FMimeEdit = new platform::Form("##MimeEdit_Server", this);
    auto* mimeLayout = new QVBoxLayout(FMimeEdit);
    mimeLayout->setContentsMargins(0, 0, 0, 0);
    FServer = new BrowserServer(FMimeEdit);
    mimeLayout->addWidget(FServer);
    FMimeEdit->setFocusProxy(FServer);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header);
    // Stretch factor 1 gives all extra height to the body, while the header keeps its natural
    // height.
    layout->addWidget(FMimeEdit, 1);
    Clear();
}

PreviewPane::~PreviewPane() {
    Unregister();
}

void PreviewPane::ShowMessage(const MessageSummary& summary, const std::string& source) {
    const QString address = DisplayText(summary.address);
    const QString from = DisplayText(summary.from);
    FFrom->setText(address.isEmpty() || address == from
                       ? from
                       : from + QStringLiteral(" <") + address + QStringLiteral(">"));
    FSubject->setText(DisplayText(summary.subject));
    FDate->setText(DisplayText(summary.dateText));
    FServer->ShowDocument(BodyHtml(source));
}

void PreviewPane::Clear() {
    FFrom->clear();
    FSubject->setText(QStringLiteral("There is no message selected."));
    FDate->clear();
    // An empty body also empties FDocument, so the HTML-object request then answers with an empty
    // document.
    FServer->ShowDocument("");
}

} // namespace reader
