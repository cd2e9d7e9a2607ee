#pragma once
#include <QWidget>
#include <cstdint>

// The banner: its text centred in a very large font on light grey.
class CBigFontStatic : public QWidget {
 public:
  explicit CBigFontStatic(QWidget* parent = nullptr);

  // Stores the colour; the caller repaints.
  void SetTextColor(uint32_t c) { textColor = c; }
  void setText(const QString& text);
  QString text() const { return text_; }

  // The character height the banner draws with, from the height h of a
  // logical font (negative: character height in pixels): below 14 in size it
  // is made 6 times larger, and 0 or anything past 14 becomes -64.
  static int BannerFontHeight(int h);

  uint32_t textColor = 0xFF0000;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};
