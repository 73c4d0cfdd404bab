/*
 * Builds the fixed-size address entry dialog and wires Add and Cancel to set the modal result to
 * mrOk or mrCancel. Each time the program shows it, FormShow places it on the mail client, raises
 * it, and empties and focuses the box. The caller then reads the typed text through EmailAddress
 * once it has the result. Return, Enter and Escape are routed to the buttons' clicks, so the
 * keyboard takes the same path as the mouse.
 */
#include "app/unAddString.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

TfrmAddString::TfrmAddString() : TAppForm("TfrmAddString", nullptr, StayOnTop(Qt::Dialog)) {
    setWindowTitle(QStringLiteral("Vantor - Add item"));
    // The window cannot be resized: 328 by 151 pixels.
    setFixedSize(328, 151);

    auto* picture = new QLabel(this);
    picture->setPixmap(QIcon(QStringLiteral(":/icons/tarnix.png")).pixmap(32, 32));
    picture->setAlignment(Qt::AlignTop);
    auto* hint = new QLabel(QStringLiteral("Please enter the e-mail address you wish\n"
                                           "to add to the list, then click OK. The e-mail\n"
                                           "address should contain an at (@) sign. "),
                            this);
    auto* emailLabel = new QLabel(QStringLiteral("E-mail:"), this);
    eEmailAddress = new QLineEdit(this);
    eEmailAddress->setObjectName(QStringLiteral("eEmailAddress"));
    emailLabel->setBuddy(eEmailAddress);
    bAdd = new QPushButton(QStringLiteral("Add"), this);
    bAdd->setObjectName(QStringLiteral("bAdd"));
    // The default button is Add, which is also what Return and Enter press in keyPressEvent.
    bAdd->setDefault(true);
    bCancel = new QPushButton(QStringLiteral("Cancel"), this);
    bCancel->setObjectName(QStringLiteral("bCancel"));

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 12, 10, 10);
    grid->setHorizontalSpacing(8);
    grid->addWidget(picture, 0, 0, 2, 1);
    grid->addWidget(hint, 0, 1, 1, 2);
    grid->addWidget(emailLabel, 1, 1);
    grid->addWidget(eEmailAddress, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(bAdd);
    buttons->addWidget(bCancel);
    grid->addLayout(buttons, 2, 0, 1, 3);
    grid->setColumnStretch(2, 1);

    connect(bAdd, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
    connect(bCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
}

std::string TfrmAddString::EmailAddress() const {
    // The text is handed over as Latin-1 bytes, so characters outside Latin-1 are not kept as
    // typed.
    return eEmailAddress->text().toLatin1().toStdString();
}

void TfrmAddString::showEvent(QShowEvent* event) {
    TAppForm::showEvent(event);
    // Spontaneous show events come from the window system, such as a restore after minimising.
    // Only a show made by the program resets the box, so typed text survives a re-exposure.
    if (!event->spontaneous())
        FormShow();
}

// Placing the dialog: on the mail client when it runs, on top, focused.
void TfrmAddString::FormShow() {
    CentreOnMailClient(this);
    BringForward(this);
    eEmailAddress->clear();
    eEmailAddress->setFocus(Qt::OtherFocusReason);
}

// The default and the cancel button, as a dialog has them.
void TfrmAddString::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // click() emits clicked, so the lambda connected in the constructor sets mrOk exactly as a
        // mouse click would.
        bAdd->click();
        return;
    case Qt::Key_Escape:
        bCancel->click();
        return;
    default:
        // Any other key keeps the base form's handling.
        TAppForm::keyPressEvent(event);
    }
}
