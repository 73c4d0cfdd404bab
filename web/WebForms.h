#pragma once
// What the three web windows share: a fixed dialog frame that stays on top
// and keeps out of the task bar, centring, and the hint balloon.
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

// Fixed client size, dialog frame, on top of other windows, no task bar entry.
void SetUpWebDialog(QWidget& form, int clientWidth, int clientHeight);
// Centres the window on the screen it is on.
void CenterOnScreen(QWidget& form);
// Makes the window the active one and gives it the focus.
void TakeFocus(QWidget& form);

// A balloon with a bold title and a text, pointing at a control, that goes
// away by itself after Duration milliseconds or when clicked. The component
// is a child of its form; the balloon itself is a tool-tip window.
class THintBalloon : public QObject {
    Q_OBJECT
public:
    explicit THintBalloon(QWidget* form);
    ~THintBalloon() override;

    // Shows the balloon at `control`'s top left plus (x, y), at most
    // `width` pixels wide, in place of one still showing.
    void ShowTextHintBalloon(const QString& title, const QString& text, QWidget* control, int x,
                             int y, int width);
    void Hide();

    bool IsShowing() const;
    QString Title() const;
    QString Text() const;
    QWidget* Balloon() const { return balloon_; }

    int Duration = 20000;

private:
    QPointer<QWidget> balloon_;
    QLabel* title_ = nullptr;
    QLabel* text_ = nullptr;
};
