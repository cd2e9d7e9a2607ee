/*
 * Paints a push button by hand from four draw states: the mouse entering or releasing the left
 * button makes it hot, leaving makes it normal, pressing the left button makes it pressed, and
 * each paint first derives the disabled state from isEnabled. The frame and caption colours follow
 * that state and are kept as 0x00BBGGRR values, turned into QColor only when drawn.
 */
#include "app/window/colorbutton.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>

#include "app/window/colors.h"

namespace {

// Packs red in the low byte and blue in the third, the inverse of FromBgr, so the palette's
// disabled colour can sit beside the other 0x00BBGGRR fields.
uint32_t ToBgr(const QColor& c) {
  return uint32_t(c.red()) | uint32_t(c.green()) << 8 | uint32_t(c.blue()) << 16;
}

}  // namespace

CColorButton::CColorButton(QWidget* parent) : CColorButton(QString(), parent) {}

CColorButton::CColorButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent),
      disabledTextColor(ToBgr(palette().color(QPalette::Disabled, QPalette::WindowText))) {
  setAttribute(Qt::WA_Hover);
}

uint32_t CColorButton::FrameColor() const {
  switch (drawState) {
    case kHot:
      return 0xFFFFFF;
    case kDisabled:
      return faceColor;
    default:
      return 0xC0C0C0;
  }
}

uint32_t CColorButton::CaptionColor() const {
  return drawState == kDisabled ? disabledTextColor : textColor;
}

void CColorButton::paintEvent(QPaintEvent*) {
  // A kDisabled left by an earlier paint is dropped first, so a button that is enabled again
  // paints as normal instead of staying grey.
  if (drawState == kDisabled) drawState = kNormal;
  if (!isEnabled()) drawState = kDisabled;

  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QRect item = rect();
  p.setPen(QPen(FromBgr(FrameColor()), 1));
  p.setBrush(FromBgr(faceColor));
  p.drawRoundedRect(item.adjusted(0, 0, -1, -1), 2.5, 2.5);
  if (drawState != kPressed) {
    // A raised edge: light on the top and left, dark on the bottom and right.
    const QRect edge = item.adjusted(2, 1, 0, 0).adjusted(0, 0, -3, -3);
    p.setPen(palette().color(QPalette::Light));
    p.drawLine(edge.topLeft(), edge.topRight());
    p.drawLine(edge.topLeft(), edge.bottomLeft());
    p.setPen(palette().color(QPalette::Dark));
    p.drawLine(edge.bottomLeft(), edge.bottomRight());
    p.drawLine(edge.topRight(), edge.bottomRight());
  }
  p.setPen(FromBgr(CaptionColor()));
  const QString caption = fontMetrics().elidedText(text(), Qt::ElideRight, item.width() - 4);
  p.drawText(item, Qt::AlignCenter | Qt::TextSingleLine, caption);
  if (hasFocus()) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = item.adjusted(3, 2, -3, -2);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &p, this);
  }
}

void CColorButton::enterEvent(QEnterEvent* event) {
  tracking = 1;
  drawState = kHot;
  update();
  QPushButton::enterEvent(event);
}

void CColorButton::leaveEvent(QEvent* event) {
  tracking = 0;
  drawState = kNormal;
  update();
  QPushButton::leaveEvent(event);
}

void CColorButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    drawState = kPressed;
    update();
  }
  QPushButton::mousePressEvent(event);
}

void CColorButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    drawState = kHot;
    update();
  }
  QPushButton::mouseReleaseEvent(event);
}
