#pragma once
#include <QPushButton>
#include <cstdint>

// A flat rounded button with its own face colour and hover and press looks;
// the settings use them as colour swatches.
class CColorButton : public QPushButton {
 public:
  enum DrawState : uint32_t { kNormal = 0, kHot = 1, kPressed = 2, kDisabled = 3 };

  explicit CColorButton(QWidget* parent = nullptr);
  explicit CColorButton(const QString& text, QWidget* parent = nullptr);

  uint32_t GetFaceColor() const { return faceColor; }
  void SetFaceColor(uint32_t c) {
    faceColor = c;
    update();
  }
  void SetTextColor(uint32_t c) { textColor = c; }

  // The look of the last paint: frame colour and text colour (0x00BBGGRR).
  uint32_t FrameColor() const;
  uint32_t CaptionColor() const;

  uint32_t drawState = kNormal;
  uint32_t tracking = 0;
  uint32_t textColor = 0;
  uint32_t faceColor = 0xD8E9EC;
  uint32_t disabledTextColor;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};
