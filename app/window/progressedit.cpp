/*
 * Paints a port slot's progress bar: a framed background, a bar whose width follows the percent, a
 * state fill once the bar is full, and one elided line of text with an optional run redrawn in
 * another colour. The setters in the header only store values, and paintEvent reads them all on
 * the next repaint. BarRect is the one place the bar's geometry is worked out. Tool tips are not
 * fixed: toolTipText is asked each time one is about to show.
 */
#include "app/window/progressedit.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>

#include "app/window/colors.h"

CProgressEdit::CProgressEdit(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumHeight(22);
}

QRect CProgressEdit::BarRect(int32_t p) const {
  // Values above 100 fill like 100, and 0 or less give an empty rectangle.
  p = std::clamp<int32_t>(p, 0, 100);
  if (p == 0) return QRect();
  const QRect client = rect();
  // Right edge as the system computes it: exclusive, then 2 pixels in.
  const int right = client.left() + client.width() * p / 100;
  // Example: width 200 at 50% gives right 100, so the bar spans x 2 to 97. At 1% right is 2 and
  // the rectangle runs from 2 to -1, which is empty. The bar only appears once right reaches 5,
  // which is 3% at this width.
  return QRect(QPoint(client.left() + 2, client.top() + 2), QPoint(right - 3, client.bottom() - 2));
}

void CProgressEdit::paintEvent(QPaintEvent*) {
  // Qt paints widgets through its own back buffer, so the picture reaches the
  // screen in one step as the off-screen bitmap did.
  QPainter p(this);
  // Clamped here too, so a percent above 100 still counts as full and gets its state fill.
  const int32_t pct = std::clamp<int32_t>(percent, 0, 100);
  const QRect client = rect();
  p.fillRect(client, FromBgr(0xDCDCDC));
  p.setPen(FromBgr(0x404040));
  p.drawLine(client.topLeft(), client.topRight());
  p.drawLine(client.topLeft(), client.bottomLeft());
  p.setPen(FromBgr(0xC0C0C0));
  p.drawLine(client.bottomLeft(), client.bottomRight());
  p.drawLine(client.topRight(), client.bottomRight());

  const QRect bar = BarRect(pct);
  if (!bar.isEmpty()) {
    p.fillRect(bar, FromBgr(0xE8E05B));
    // The state fills only replace the base fill at 100%. States 0 and 3 and any other unlisted
    // value keep the base fill. State 5 uses the colour given to SetStateColor.
    if (pct == 100) {
      switch (state) {
        case 1:
          p.fillRect(bar, FromBgr(0x84D92F));
          break;
        case 2:
          p.fillRect(bar, FromBgr(0x9B55FB));
          break;
        case 4:
          p.fillRect(bar, FromBgr(0xB464B4));
          break;
        case 5:
          p.fillRect(bar, FromBgr(stateColor));
          break;
        default:
          break;
      }
    }
    // Runs after the state fill, so state 3 covers the bar with the background colour at any
    // percent.
    if (state == 3) p.fillRect(bar, FromBgr(0xDCDCDC));
  }

  // The text starts 10 pixels in and is drawn over the bar.
  const QRect textRect = client.adjusted(10, 0, 0, 0);
  const QFontMetrics fm(font());
  const QString shown = fm.elidedText(text, Qt::ElideRight, textRect.width());
  p.setPen(FromBgr(textColor));
  p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  // Example: text "Port 3 OK" (9 characters), start 7, length 10. The length is cut to 9 - 7 = 2,
  // so "OK" is redrawn at the advance of "Port 3 ".
  if (highlightOn && highlightStart < uint32_t(text.size())) {
    // The part past the end of the text is not there to draw.
    const uint32_t length =
        std::min<uint32_t>(highlightLength, uint32_t(text.size()) - highlightStart);
    const int offset = fm.horizontalAdvance(text.left(int(highlightStart)));
    const QRect part = textRect.adjusted(offset, 0, 0, 0);
    p.setPen(FromBgr(highlightColor));
    p.drawText(
        part, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
        fm.elidedText(text.mid(int(highlightStart), int(length)), Qt::ElideRight, part.width()));
  }
}

bool CProgressEdit::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    // Returning true for every tool-tip event keeps the widget's own toolTip property from ever
    // showing. An empty answer hides any tip already on screen.
    const QString tip = toolTipText ? toolTipText() : QString();
    auto* help = static_cast<QHelpEvent*>(e);
    if (tip.isEmpty()) {
      QToolTip::hideText();
      e->ignore();
    } else {
      // The tip's text is blue (0xFF0000), its lines kept as they are.
      QString html = tip.toHtmlEscaped();
      // The "\r\n" pairs are replaced first, so each pair gives one break and not two.
      html.replace("\r\n", "<br>").replace("\n", "<br>");
      QToolTip::showText(help->globalPos(),
                         "<p style=\"white-space:pre; color:#0000ff\">" + html + "</p>", this);
    }
    return true;
  }
  return QWidget::event(e);
}
