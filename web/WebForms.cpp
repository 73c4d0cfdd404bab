#include "web/WebForms.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

void SetUpWebDialog(QWidget& form, int clientWidth, int clientHeight) {
    form.setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    form.setFixedSize(clientWidth, clientHeight);
}

void CenterOnScreen(QWidget& form) {
    QScreen* screen = form.screen() ? form.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = form.frameGeometry().size();
    form.move(area.left() + (area.width() - size.width()) / 2,
              area.top() + (area.height() - size.height()) / 2);
}

void TakeFocus(QWidget& form) {
    form.raise();
    form.activateWindow();
    form.setFocus(Qt::ActiveWindowFocusReason);
}

namespace {

// The balloon window: goes away when clicked.
class BalloonWindow : public QWidget {
public:
    BalloonWindow() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_StyledBackground);
        setObjectName("HintBalloon");
        setStyleSheet("QWidget#HintBalloon { background: #ffffe1; border: 1px solid #767676; }");
    }

protected:
    void mousePressEvent(QMouseEvent*) override { close(); }
};

} // namespace

THintBalloon::THintBalloon(QWidget* form) : QObject(form) {}

THintBalloon::~THintBalloon() {
    Hide();
}

void THintBalloon::ShowTextHintBalloon(const QString& title, const QString& text, QWidget* control,
                                       int x, int y, int width) {
    Hide();
    auto* balloon = new BalloonWindow; // deletes itself on close
    auto* layout = new QVBoxLayout(balloon);
    layout->setContentsMargins(10, 8, 10, 10);
    title_ = new QLabel(title, balloon);
    title_->setObjectName("title");
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    text_ = new QLabel(text, balloon);
    text_->setObjectName("text");
    text_->setWordWrap(true);
    layout->addWidget(title_);
    layout->addWidget(text_);
    // As wide as the text wants, up to the preferred width; wrapped beyond it.
    const int margins = layout->contentsMargins().left() + layout->contentsMargins().right();
    const int wanted = std::max(title_->fontMetrics().horizontalAdvance(title),
                                text_->fontMetrics().horizontalAdvance(text));
    text_->setMinimumWidth(std::min(wanted, width - margins));
    balloon->setMaximumWidth(width);
    balloon->adjustSize();
    const QPoint at = control ? control->mapToGlobal(QPoint(x, y)) : QPoint(x, y);
    balloon->move(at);
    balloon->show();
    balloon_ = balloon;
    QTimer::singleShot(Duration, balloon, [balloon] { balloon->close(); });
}

void THintBalloon::Hide() {
    if (balloon_)
        balloon_->close();
    balloon_ = nullptr;
}

bool THintBalloon::IsShowing() const {
    return balloon_ && balloon_->isVisible();
}

QString THintBalloon::Title() const {
    return balloon_ ? title_->text() : QString();
}

QString THintBalloon::Text() const {
    return balloon_ ? text_->text() : QString();
}
