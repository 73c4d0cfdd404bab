#include "platform/ui/hintballoon.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <algorithm>

namespace {

constexpr int kTail = 14;     // height of the tail between the spot and the body
constexpr int kTailBase = 16; // its width where it meets the body
constexpr int kRadius = 6;    // of the body's corners
constexpr int kTipInset = 24; // from the body's left edge to the spot, when there is room
constexpr int kPadding = 10;  // around the content
constexpr int kIconSize = 16;

// The balloon window: its shape is the body with the tail, and it goes away
// when clicked.
class BalloonWindow : public QWidget {
public:
    BalloonWindow() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setObjectName(QStringLiteral("HintBalloon"));
        QPalette colours = palette();
        colours.setColor(QPalette::WindowText, Qt::black);
        setPalette(colours);
    }

    // The tail: its spot at `tipX` of the top edge (`onTop`) or of the bottom edge.
    void SetTail(int tipX, bool onTop) {
        FTipX = tipX;
        FOnTop = onTop;
        setMask(QRegion(Shape(0).toFillPolygon().toPolygon()));
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPainterPath shape = Shape(0.5);
        painter.fillPath(shape, QColor(0xff, 0xff, 0xe1));
        painter.setPen(QPen(QColor(0x76, 0x76, 0x76), 1));
        painter.drawPath(shape);
    }
    void mousePressEvent(QMouseEvent*) override { close(); }

private:
    // The outline, `inset` inside the window's edges.
    QPainterPath Shape(qreal inset) const {
        const qreal w = width(), h = height();
        const QRectF body(inset, (FOnTop ? kTail : 0) + inset, w - 2 * inset,
                          h - kTail - 2 * inset);
        QPainterPath path;
        path.addRoundedRect(body, kRadius, kRadius);
        // The tail leans toward the nearer side, its one edge upright.
        const bool leansRight = FTipX + kTailBase <= w - kRadius;
        const qreal from = leansRight ? FTipX : FTipX - kTailBase;
        const qreal to = from + kTailBase;
        const qreal edge = FOnTop ? body.top() + 1 : body.bottom() - 1;
        const qreal spot = FOnTop ? inset : h - inset;
        QPainterPath tail;
        tail.moveTo(FTipX, spot);
        tail.lineTo(leansRight ? to : from, edge);
        tail.lineTo(leansRight ? from : to, edge);
        tail.closeSubpath();
        return path.united(tail).simplified();
    }

    int FTipX = kTipInset;
    bool FOnTop = true;
};

QPixmap kindIcon(THintBalloon::TKind kind) {
    QStyle::StandardPixmap which;
    switch (kind) {
    case THintBalloon::bkInformation:
        which = QStyle::SP_MessageBoxInformation;
        break;
    case THintBalloon::bkWarning:
        which = QStyle::SP_MessageBoxWarning;
        break;
    case THintBalloon::bkError:
        which = QStyle::SP_MessageBoxCritical;
        break;
    default:
        return {};
    }
    return QApplication::style()->standardIcon(which).pixmap(kIconSize, kIconSize);
}

} // namespace

THintBalloon::THintBalloon(QWidget* form) : QObject(form) {
    if (form)
        form->installEventFilter(this);
}

// A balloon of a window that is no longer shown points at nothing.
bool THintBalloon::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && watched == parent())
        Hide();
    return QObject::eventFilter(watched, event);
}

THintBalloon::~THintBalloon() {
    Hide();
}

void THintBalloon::ShowTextHintBalloon(const QString& title, const QString& text, QWidget* control,
                                       int x, int y, int width, TKind kind) {
    Hide();
    auto* balloon = new BalloonWindow; // deletes itself when closed
    auto* layout = new QGridLayout(balloon);
    layout->setHorizontalSpacing(6);
    layout->setVerticalSpacing(4);
    auto* icon = new QLabel(balloon);
    icon->setPixmap(kindIcon(kind));
    icon->setVisible(kind != bkNone);
    FTitle = new QLabel(title, balloon);
    FTitle->setObjectName(QStringLiteral("title"));
    QFont bold = FTitle->font();
    bold.setBold(true);
    FTitle->setFont(bold);
    FText = new QLabel(text, balloon);
    FText->setObjectName(QStringLiteral("text"));
    FText->setWordWrap(true);
    layout->addWidget(icon, 0, 0, Qt::AlignVCenter);
    layout->addWidget(FTitle, 0, 1);
    layout->addWidget(FText, 1, 0, 1, 2);
    layout->setColumnStretch(1, 1);
    // As wide as the text wants, up to the preferred width; wrapped beyond it.
    const int margins = 2 * kPadding;
    const int titleWidth = FTitle->fontMetrics().horizontalAdvance(title) +
                           (kind != bkNone ? kIconSize + layout->horizontalSpacing() : 0);
    int textWidth = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        textWidth = std::max(textWidth, FText->fontMetrics().horizontalAdvance(line));
    FText->setMinimumWidth(std::min(std::max(titleWidth, textWidth) + 1, width - margins));
    balloon->setMaximumWidth(width);
    layout->setContentsMargins(kPadding, kPadding + kTail, kPadding, kPadding);
    balloon->adjustSize();

    // Below and to the right of the spot where the screen has room; else
    // moved left, or put above it.
    const QPoint at = control ? control->mapToGlobal(QPoint(x, y)) : QPoint(x, y);
    const QSize size = balloon->size();
    const QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen)
        screen = control ? control->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(at, size);
    const int left = std::clamp(at.x() - kTipInset, area.left(),
                                std::max(area.left(), area.right() + 1 - size.width()));
    const bool below =
        at.y() + size.height() <= area.bottom() + 1 || at.y() - size.height() < area.top();
    if (!below)
        layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding + kTail);
    balloon->SetTail(std::clamp(at.x() - left, kRadius + 2, size.width() - kRadius - 2), below);
    balloon->move(left, below ? at.y() : at.y() - size.height());
    balloon->show();
    FBalloon = balloon;
    FKind = kind;
    FTip = at;
    QTimer::singleShot(Duration, balloon, [balloon] { balloon->close(); });
    emit Shown(title, text);
}

void THintBalloon::Hide() {
    if (FBalloon)
        FBalloon->close();
    FBalloon = nullptr;
}

bool THintBalloon::IsShowing() const {
    return FBalloon && FBalloon->isVisible();
}

QString THintBalloon::Title() const {
    return FBalloon ? FTitle->text() : QString();
}

QString THintBalloon::Text() const {
    return FBalloon ? FText->text() : QString();
}
