#include "app/unPendingForms.h"

namespace {

template <typename Form>
void setUp(Form* form, const char* caption) {
    form->setWindowTitle(QString::fromUtf8(caption));
}

} // namespace

TfrmPreferences::TfrmPreferences() : TAppForm("TfrmPreferences") {
    setUp(this, "API preferences");
}

TfrmRejectIP::TfrmRejectIP() : TAppForm("TfrmRejectIP") {
    setUp(this, "IP cím kitíltás");
}

TfrmProductUpdate::TfrmProductUpdate() : TAppForm("TfrmProductUpdate") {
    setUp(this, "Vantor TARNIX - Update");
}
