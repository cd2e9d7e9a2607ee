#pragma once
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>

// A port slot's progress bar: the bar, a state colour once it is full, and a
// line of text with an optional part in another colour. None of the setters
// repaints; the owner calls Redraw after a change.
class CProgressEdit : public QWidget {
 public:
  explicit CProgressEdit(QWidget* parent = nullptr);

  void SetPercent(int32_t p) { percent = p; }
  void SetState(uint32_t s) { state = s; }
  void SetStateColor(uint32_t c) {
    state = 5;
    stateColor = c;
  }
  void SetText(const QString& t) {
    text = t;
    highlightOn = 0;
  }
  void SetTextColor(uint32_t c) { textColor = c; }
  // start and length count characters of the text.
  void SetHighlight(uint32_t start, uint32_t length, uint32_t c) {
    highlightOn = 1;
    highlightStart = start;
    highlightLength = length;
    highlightColor = c;
  }
  void Redraw() { update(); }

  // The bar rectangle the paint fills for a percent (integer division, 2
  // pixels in on every side); empty for 0 or less.
  QRect BarRect(int32_t p) const;

  // The tool tip of the slot, asked for when the tip is about to show; no
  // tip when it gives "".
  std::function<QString()> toolTipText;

  int32_t percent = 0;
  QString text;
  uint32_t textColor = 0;
  uint32_t highlightOn = 0;
  uint32_t highlightStart = 0;
  uint32_t highlightLength = 0;
  uint32_t highlightColor = 0;
  uint32_t state = 0;
  uint32_t stateColor = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
};
