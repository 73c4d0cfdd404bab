#pragma once
// What the working windows (teaching, folder scan, white list builder,
// message browser) share on the GUI side: their look, the texts between the
// store's 8-bit names and the controls, and the view through which a job on
// a worker thread changes their controls.
#include "app/FolderWalk.h"
#include "app/WorkerJobs.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QString>
#include <functional>
#include <initializer_list>
#include <string>

class QHBoxLayout;
class QPushButton;
class QWidget;

template <typename T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// The program's picture, at the top left of a working window.
QLabel* MakePicture(QWidget* parent);
// A window's bold title.
QLabel* MakeTitle(const QString& text, QWidget* parent);
// A label whose text keeps its line breaks ("\r\n" in the system's texts)
// and its trailing blanks.
QLabel* MakeText(const char* text, QWidget* parent);
// The system's texts with "\r\n" line breaks, as a control shows them.
QString ShownText(const char* text);
// A progress bar from 0 to 100, without text: ProgressBar1.
QProgressBar* MakeProgressBar(QWidget* parent);
// The row of a window's Start, Stop and Cancel buttons, to the right.
QHBoxLayout* MakeButtonRow(std::initializer_list<QPushButton*> buttons);
// Sets the bar's maximum; a maximum of 0 shows an empty bar (Qt would show
// a busy indicator for the range 0 to 0).
void SetProgressMaximum(QProgressBar* bar, int maximum);
// Fixes a dialog's size: the given client size, or larger where the
// controls need more room with the fonts at hand.
void FixClientSize(QWidget* form, int width, int height);
// Places a window in the centre of the screen (where it first shows when the
// mail client's main window does not exist to centre it on).
void PlaceInScreenCentre(QWidget* form);

// Folder names are the store's 8-bit names (UTF-8 on this system).
QString FolderText(const std::string& name);
std::string FolderName(const QString& text);
// A header field of a message, shown: converted from ISO-2022-JP when it is
// that, as UTF-8 when it is, else one character per byte.
QString HeaderText(const std::string& field);
// The decimal separator of the user's locale, for the progress texts.
std::string DecimalSeparator();

// An editable combo box that also tells when its list closes (CloseUp),
// keeps the text typed (no completion, nothing inserted into the list),
// and whose list can be refilled without a change being told.
class TComboBox : public QComboBox {
    Q_OBJECT
public:
    TComboBox(const QString& text, QWidget* parent);
    // Replaces the items; the text stays, and no change is told.
    void SetItems(const std::vector<std::string>& folderNames);
    void hidePopup() override;

signals:
    void closedUp();
};

// A working window's IWorkView (or one derived from it): every change is
// queued to the window's controls on the GUI thread; the stop signal is
// read from the copy made when the run started.
template <typename View>
class TQueuedView : public View {
public:
    TQueuedView(TGuiQueue queue, QLabel* info, QProgressBar* bar, std::function<bool()> stopped)
        : FQueue(std::move(queue)), FInfo(info), FBar(bar), FStopped(std::move(stopped)) {}

    bool Stopped() const override { return FStopped(); }
    void SetInfo(const std::string& text) override {
        FQueue([info = FInfo, text = QString::fromStdString(text)] { info->setText(text); });
    }
    void SetProgressMax(int maximum) override {
        FQueue([bar = FBar, maximum] { SetProgressMaximum(bar, maximum); });
    }
    void SetProgress(int position) override {
        FQueue([bar = FBar, position] { bar->setValue(position); });
    }

protected:
    TGuiQueue FQueue;

private:
    QLabel* FInfo;
    QProgressBar* FBar;
    std::function<bool()> FStopped;
};

// The view of a run that ends by itself (folder scan, white list builder):
// its end, too, is queued to the GUI thread after every change before it.
class TQueuedRunView : public TQueuedView<IRunView> {
public:
    TQueuedRunView(TGuiQueue queue, QLabel* info, QProgressBar* bar, std::function<bool()> stopped,
                   std::function<void()> ended)
        : TQueuedView(std::move(queue), info, bar, std::move(stopped)), FEnded(std::move(ended)) {}
    void RunEnded() override { FQueue(FEnded); }

private:
    std::function<void()> FEnded;
};
