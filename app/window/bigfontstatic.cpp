/*
 * Draws the banner: the stored text, elided on the right to fit, centred on a light grey fill in
 * the text colour, at a height derived from the widget's own font.
 */
#include "app/window/bigfontstatic.h"

#include <QFontInfo>
#include <QPainter>
#include <cstdlib>

#include "app/window/colors.h"

CBigFontStatic::CBigFontStatic(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CBigFontStatic::setText(const QString& text) {
  text_ = text.left(1023);
  update();
}

int CBigFontStatic::BannerFontHeight(int h) {
  if (std::abs(h) < 14) h = 6 * h;
  if (h == 0 || std::abs(h) > 14) h = -64;
  return h;
}

void CBigFontStatic::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The control font's character height in pixels, given negative as a
  // logical font gives it.
  QFont big = font();
  const int pixels = QFontInfo(big).pixelSize();
  // A 12-pixel font gives -12, six times that is -72, past 14 so -64: the banner draws at 64
  // pixels.
  big.setPixelSize(std::abs(BannerFontHeight(-pixels)));
  p.fillRect(rect(), FromBgr(0xDCDCDC));
  p.setFont(big);
  p.setPen(FromBgr(textColor));
  const QString shown = QFontMetrics(big).elidedText(text_, Qt::ElideRight, width());
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, shown);
}
