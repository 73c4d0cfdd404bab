#pragma once
// THintBalloon: the balloon hint component of the system's windows (results
// of the working windows, the API preferences' advice).
//
// A balloon is a small frameless tool-tip window with a bold title, an icon
// of its kind and a wrapped text, whose tail points at a spot of a control:
// the control's point (x, y). The body lies below and to the right of the
// spot, and moves left or above it where the screen would cut it off, the
// tail still pointing at the spot. It goes away by itself after Duration
// milliseconds, when clicked, when its form hides, or when the component
// shows another balloon or is destroyed. The component is a child of its
// form; only one balloon of a component shows at a time.
//
// GUI thread only.
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;

class THintBalloon : public QObject {
    Q_OBJECT
public:
    // The icon beside the title.
    enum TKind { bkNone, bkInformation, bkWarning, bkError };

    explicit THintBalloon(QWidget* form);
    ~THintBalloon() override;

    // Shows the balloon pointing at `control`'s point (x, y) (a point of the
    // screen when `control` is null), at most `width` pixels wide, in place
    // of one still showing.
    void ShowTextHintBalloon(const QString& title, const QString& text, QWidget* control, int x,
                             int y, int width, TKind kind = bkInformation);
    void Hide();

    bool IsShowing() const;
    QString Title() const;
    QString Text() const;
    TKind Kind() const { return FKind; }
    // The spot the tail points at, in screen coordinates.
    QPoint Tip() const { return FTip; }
    QWidget* Balloon() const { return FBalloon; }

    // How long a balloon shows, in milliseconds.
    int Duration = 20000;

signals:
    // Every balloon shown, when it shows.
    void Shown(const QString& title, const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> FBalloon;
    QLabel* FTitle = nullptr;
    QLabel* FText = nullptr;
    TKind FKind = bkNone;
    QPoint FTip;
};
