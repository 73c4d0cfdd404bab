/*
 * Builds a message's properties dialog: a QTabWidget with a General page of label rows and a
 * Details page holding a HeaderEdit. HeaderEdit shows the header text read-only and handles
 * EM_SETSEL and WM_COPY messages. Both pages are Forms with the dialog's class name; Details is
 * created before General, so their window order differs from the tab order set by addTab. The
 * dialog deletes itself when closed, whether by OK or by a WM_CLOSE message, and ReportedChild
 * hands out the General page's handle.
 */
#include "reader/PropertiesWindow.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QVBoxLayout>

namespace reader {

HeaderEdit::HeaderEdit(const std::string& text, QWidget* parent)
    : platform::Form(kClassName, parent), FEditor(new QPlainTextEdit(this)) {
    setObjectName(QStringLiteral("edHeaders"));
    FEditor->setReadOnly(true);
    FEditor->setLineWrapMode(QPlainTextEdit::NoWrap);
    FEditor->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Line ends are the box's own; the copy gives CR LF as the header has.
    QString shown = DisplayText(text);
    // CR LF pairs become single line ends for display; WM_COPY turns the editor's paragraph
    // separators back into CR LF, so a copied header keeps CR LF line ends.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    FEditor->setPlainText(shown);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FEditor);
    setFocusProxy(FEditor);

    // EM_SETSEL(start, end): end -1 selects to the end; start -1 removes the selection.
    OnMessage(platform::EM_SETSEL, [this](platform::WPARAM start, platform::LPARAM end) {
        QTextCursor cursor(FEditor->document());
        // characterCount includes the separator that ends every document, so the last valid cursor
        // position is one less: "abc" gives 4 - 1 = 3.
        const int length = FEditor->document()->characterCount() - 1;
        // Narrowing to 32 bits makes a -1 passed in a wider parameter read as negative.
        const auto from = static_cast<std::int32_t>(start);
        // A negative start leaves the cursor at the end with no anchor, so nothing stays selected.
        if (from < 0) {
            cursor.movePosition(QTextCursor::End);
        } else {
            const auto to = static_cast<std::int32_t>(end);
            // Both ends are clamped to the text: on "abc", (1, 100) selects "bc", (5, 2) anchors
            // at 3 and selects "c", and (0, -1) selects everything.
            cursor.setPosition(std::min<int>(from, length));
            cursor.setPosition(to < 0 ? length : std::min<int>(to, length),
                               QTextCursor::KeepAnchor);
        }
        FEditor->setTextCursor(cursor);
        return platform::LRESULT{0};
    });
    OnMessage(platform::WM_COPY, [this](platform::WPARAM, platform::LPARAM) {
        // selectedText gives each line break as U+2029, which is why the copy replaces it.
        QString selected = FEditor->textCursor().selectedText();
        // With nothing selected the clipboard keeps what it held.
        if (!selected.isEmpty()) {
            selected.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
            QGuiApplication::clipboard()->setText(selected);
        }
        return platform::LRESULT{0};
    });
}

HeaderEdit::~HeaderEdit() {
    Unregister();
}

namespace {

QString SizeText(std::size_t bytes) {
    // The locale's short size form followed by the exact count, so 2048 bytes ends with "(2048
    // bytes)".
    return QLocale::system().formattedDataSize(static_cast<qint64>(bytes)) +
           QStringLiteral(" (%1 bytes)").arg(static_cast<qulonglong>(bytes));
}

} // namespace

PropertiesWindow::PropertiesWindow(const MessageSummary& summary, const std::string& source,
                                   const std::string& folder, QWidget* owner)
    : platform::Form(kClassName, owner, Qt::Dialog) {
    setObjectName(QStringLiteral("frmProperties"));
    // The window frees itself when closed, so no pointer to it may be used after close.
    setAttribute(Qt::WA_DeleteOnClose);
    const QString subject = DisplayText(summary.subject);
    // Only the title falls back to "(no subject)"; the bold title on the General page shows the
    // empty subject as is.
    setWindowTitle(subject.isEmpty() ? QStringLiteral("(no subject)") : subject);
    resize(520, 460);

    FPages = new QTabWidget(this);
    FPages->setObjectName(QStringLiteral("pcProperties"));
    // The Details page first, so that it comes first among the pages' windows.
    FDetails = new platform::Form(kClassName, FPages);
    FDetails->setObjectName(QStringLiteral("tsDetails"));
    FGeneral = new platform::Form(kClassName, FPages);
    FGeneral->setObjectName(QStringLiteral("tsGeneral"));

    auto* general = new QFormLayout(FGeneral);
    general->setContentsMargins(16, 16, 16, 16);
    general->setVerticalSpacing(10);
    auto* title = new QLabel(subject, FGeneral);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setWordWrap(true);
    general->addRow(title);
    const QString from = DisplayText(summary.from);
    const QString address = DisplayText(summary.address);
    general->addRow(QStringLiteral("From:"),
                    new QLabel(address.isEmpty() || address == from
                                   ? from
                                   : from + QStringLiteral(" <") + address + QStringLiteral(">"),
                               FGeneral));
    general->addRow(QStringLiteral("Received:"),
                    new QLabel(DisplayText(summary.dateText), FGeneral));
    general->addRow(QStringLiteral("Size:"), new QLabel(SizeText(summary.size), FGeneral));
    general->addRow(QStringLiteral("Folder:"), new QLabel(DisplayText(folder), FGeneral));

    auto* details = new QVBoxLayout(FDetails);
    details->setContentsMargins(12, 12, 12, 12);
    details->addWidget(new QLabel(QStringLiteral("Internet headers for this message:"), FDetails));
    details->addWidget(new HeaderEdit(HeaderText(source), FDetails), 1);

    FPages->addTab(FGeneral, QStringLiteral("General"));
    FPages->addTab(FDetails, QStringLiteral("Details"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    // OK goes through close, so it deletes the window just as WM_CLOSE does.
    connect(buttons, &QDialogButtonBox::accepted, this, &QWidget::close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FPages, 1);
    layout->addWidget(buttons);

    // WM_CLOSE sent from another program is handled with close(), so the same delete-on-close path
    // runs.
    OnMessage(platform::WM_CLOSE, [this](platform::WPARAM, platform::LPARAM) {
        close();
        return platform::LRESULT{0};
    });
    // The tab bar only holds the keyboard focus with a focus policy that allows it; with the focus
    // there, arrow keys switch pages.
    FPages->tabBar()->setFocusPolicy(Qt::StrongFocus);
    FPages->tabBar()->setFocus(Qt::OtherFocusReason);
}

PropertiesWindow::~PropertiesWindow() {
    Unregister();
}

platform::HWND PropertiesWindow::ReportedChild() const {
    // The General page's handle, taken from the Form it was created as.
    return FGeneral->handle();
}

} // namespace reader
