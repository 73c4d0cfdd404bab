/*
 * Builds the shared widgets of the working windows and converts text between the store, message
 * headers and Qt. The factory functions return widgets with a parent and a fixed look.
 * SetProgressMaximum, FixClientSize and PlaceInScreenCentre size and place them. TComboBox keeps
 * its typed text when its list is refilled and emits closedUp only when an open list closes.
 */
#include "app/WorkingForm.h"

#include "platform/core/iso2022.h"

#include <QAbstractItemView>
#include <QGuiApplication>
#include <QIcon>
#include <QLayout>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStringDecoder>

QLabel* MakePicture(QWidget* parent) {
    auto* picture = new QLabel(parent);
    picture->setPixmap(QIcon(QStringLiteral(":/icons/tarnix.png")).pixmap(32, 32));
    picture->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    return picture;
}

QLabel* MakeTitle(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QString ShownText(const char* text) {
    // The system texts are read as Latin-1, one character per byte, and each "\r\n" becomes "\n".
    return QString::fromLatin1(text).replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

QLabel* MakeText(const char* text, QWidget* parent) {
    auto* label = new QLabel(ShownText(text), parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QProgressBar* MakeProgressBar(QWidget* parent) {
    auto* bar = Named(new QProgressBar(parent), "ProgressBar1");
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    return bar;
}

QHBoxLayout* MakeButtonRow(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QPushButton* button : buttons)
        row->addWidget(button);
    return row;
}

void SetProgressMaximum(QProgressBar* bar, int maximum) {
    if (maximum > 0) {
        bar->setRange(0, maximum);
        return;
    }
    // For 0 or below, the range 0 to 1 with value 0 shows an empty bar; a range of 0 to 0 would
    // show a busy indicator.
    bar->setRange(0, 1);
    bar->setValue(0);
}

void FixClientSize(QWidget* form, int width, int height) {
    // Activating the layout first makes sizeHint reflect the current controls. Example: if asked
    // for 300 by 200 while the controls need 320 by 180, the form is fixed at 320 by 200.
    if (form->layout())
        form->layout()->activate();
    const QSize needed = form->sizeHint().expandedTo(form->minimumSizeHint());
    form->setFixedSize(std::max(width, needed.width()), std::max(height, needed.height()));
}

void PlaceInScreenCentre(QWidget* form) {
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        form->move(screen->availableGeometry().center() - form->rect().center());
}

QString FolderText(const std::string& name) {
    return QString::fromStdString(name);
}

std::string FolderName(const QString& text) {
    return text.toStdString();
}

QString HeaderText(const std::string& field) {
    if (auto japanese = platform::Iso2022JpToUtf8(field))
        return QString::fromStdString(*japanese);
    // Strict UTF-8 is tried first, and any invalid sequence falls back to one character per byte,
    // so every field shows something.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(QByteArrayView(field.data(), static_cast<qsizetype>(field.size())));
    if (utf8.hasError())
        return QString::fromLatin1(field.data(), static_cast<qsizetype>(field.size()));
    return text;
}

std::string DecimalSeparator() {
    return QLocale().decimalPoint().toStdString();
}

TComboBox::TComboBox(const QString& text, QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    // Return must not swap the typed text for an item that matches it in
    // another letter case.
    setDuplicatesEnabled(true);
    setCompleter(nullptr);
    setEditText(text);
}

void TComboBox::SetItems(const std::vector<std::string>& folderNames) {
    const QSignalBlocker quiet(this);
    // clear() also empties the edit text, so the text is saved before and restored after, and the
    // blocker stops these changes from emitting signals.
    const QString text = currentText();
    clear();
    for (const std::string& name : folderNames)
        addItem(FolderText(name));
    setEditText(text);
}

// Also called when the box itself hides, with no list open: not a close-up.
void TComboBox::hidePopup() {
    // Checked before the base call, because that call hides the list.
    const bool open = view() && view()->isVisible();
    QComboBox::hidePopup();
    if (open)
        emit closedUp();
}
