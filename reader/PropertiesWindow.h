#pragma once
// A message's properties window (class "#32770"): a "General" page with the
// message's sender, subject, date, size and folder, and a "Details" page with
// its header text in an edit box (class "Edit") that answers EM_SETSEL and
// WM_COPY, copying onto the desktop's clipboard. Both pages are windows of
// class "#32770" under the properties window; the Details page is made first,
// so it is the first of them a look-up by class finds, as the automation
// expects of the page that holds the header text. WM_CLOSE closes the window,
// which deletes itself. On opening, the page tabs have the keyboard focus, so
// Right arrow moves to the next page.
#include "platform/ui/form.h"
#include "reader/MessageFormat.h"

class QPlainTextEdit;
class QTabWidget;

namespace reader {

class HeaderEdit : public platform::Form {
    Q_OBJECT
public:
    static constexpr const char* kClassName = "Edit";
    HeaderEdit(const std::string& text, QWidget* parent);
    ~HeaderEdit() override;
    QPlainTextEdit* Editor() const { return FEditor; }

private:
    QPlainTextEdit* FEditor;
};

class PropertiesWindow : public platform::Form {
    Q_OBJECT
public:
    static constexpr const char* kClassName = "#32770";
    PropertiesWindow(const MessageSummary& summary, const std::string& source,
                     const std::string& folder, QWidget* owner);
    ~PropertiesWindow() override;

    // A window whose parent is this one (the General page): what the add-in
    // reports.
    platform::HWND ReportedChild() const;
    platform::Form* DetailsPage() const { return FDetails; }
    QTabWidget* Pages() const { return FPages; }

private:
    QTabWidget* FPages;
    platform::Form* FDetails;
    platform::Form* FGeneral;
};

} // namespace reader
