/*
 * Gives each of these windows only its class name and caption, with no controls; the white list
 * builder's Start just logs that it cannot build.
 */
#include "app/unPendingForms.h"

#include <QLoggingCategory>

namespace {

Q_LOGGING_CATEGORY(lcPending, "tarnix.app")

template <typename Form>
void setUp(Form* form, const char* caption) {
    // The caption is read as UTF-8.
    form->setWindowTitle(QString::fromUtf8(caption));
}

} // namespace

TfrmTeach::TfrmTeach() : TAppForm("TfrmTeach") {
    setUp(this, "Vantor TARNIX");
}

TfrmFolderScan::TfrmFolderScan() : TAppForm("TfrmFolderScan") {
    setUp(this, "Vantor TARNIX");
}

TfrmBuildWhiteList::TfrmBuildWhiteList() : TAppForm("TfrmBuildWhiteList") {
    setUp(this, "Vantor TARNIX");
}

void TfrmBuildWhiteList::bStartClick() {
    qCInfo(lcPending, "the white list builder cannot build yet");
}

TfrmMessageBrowser::TfrmMessageBrowser() : TAppForm("TfrmMessageBrowser") {
    setUp(this, "Vantor TARNIX - Message Browser");
}
