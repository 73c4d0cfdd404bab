#pragma once
// TfrmAddString: the small dialog in which the settings window asks for an
// address to add to the white or the black list. It accepts any text, also
// one without an at sign; Add closes it with mrOk, Cancel (or closing it)
// with mrCancel. It always opens with an empty box.
#include "app/AppForm.h"

#include <string>

class QLineEdit;
class QPushButton;

class TfrmAddString : public TAppForm {
    Q_OBJECT
public:
    TfrmAddString();

    // The text of the box, 8-bit.
    std::string EmailAddress() const;

    QLineEdit* eEmailAddress;
    QPushButton* bAdd;
    QPushButton* bCancel;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormShow();

    TUnregisterFirst FUnregisterFirst{this};
};
