/*
 * Builds the hidden new-version window and hooks the update check to it. A WM_CHECK_UPDATE message
 * runs CheckForUpdate on this window, and the download button opens the address left in
 * FDownloadURL. Neither button records a choice; both end by hiding the window.
 */
#include "web/unProductUpdate.h"

#include "web/WebForms.h"
#include "web/unCheck4Update.h"
#include "web/unHTTPClient.h"

#include <QLabel>
#include <QShowEvent>
#include <QStyle>

TfrmProductUpdate::TfrmProductUpdate(QWidget* parent) : Form("TfrmProductUpdate", parent) {
    SetUpWebDialog(*this, 298, 170);
    setWindowTitle("Vantor TARNIX - Update");

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(12, 12, 32, 32);
    // The icon is the current style's standard information icon at 32 by 32 pixels, matching the
    // label's size.
    Image1->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));

    Label1 = new QLabel("TARNIX Update:\nNew version is available", this);
    Label1->setObjectName("Label1");
    QFont large = Label1->font();
    large.setPixelSize(16);
    large.setBold(true);
    Label1->setFont(large);
    Label1->setGeometry(56, 10, 236, 44);

    Label2 = new QLabel("A new version is available for download\n"
                        "at the product website. Updates provide\n"
                        "better functionality. Please download!",
                        this);
    Label2->setObjectName("Label2");
    Label2->setGeometry(14, 62, 280, 54);

    bGetNow = new QPushButton("Download NOW!", this);
    bGetNow->setObjectName("bGetNow");
    bGetNow->setGeometry(28, 130, 115, 27);
    Button2 = new QPushButton("Remind me later!", this);
    Button2->setObjectName("Button2");
    Button2->setGeometry(155, 130, 115, 27);
    bGetNow->setDefault(true);

    connect(bGetNow, &QPushButton::clicked, this, &TfrmProductUpdate::bGetNowClick);
    connect(Button2, &QPushButton::clicked, this, &TfrmProductUpdate::Button2Click);
    // The handler returns 0 as the message's result once the check has run.
    OnMessage(platform::WM_CHECK_UPDATE, [this](platform::WPARAM, platform::LPARAM) {
        CheckForUpdate(*this);
        return platform::LRESULT(0);
    });
}

TfrmProductUpdate::~TfrmProductUpdate() {
    Unregister();
}

void TfrmProductUpdate::showEvent(QShowEvent* event) {
    Form::showEvent(event);
    // Spontaneous shows from the window system skip the centring and the focus.
    if (event->spontaneous())
        return;
    // Centred once; later shows keep the last position.
    if (!placed_) {
        CenterOnScreen(*this);
        placed_ = true;
    }
    FormShow();
}

void TfrmProductUpdate::FormShow() {
    TakeFocus(*this);
}

void TfrmProductUpdate::bGetNowClick() {
    // Opened before hiding; the address is used as set, with no check here.
    OpenURLInIE(FDownloadURL);
    hide();
}

void TfrmProductUpdate::Button2Click() {
    hide();
}
