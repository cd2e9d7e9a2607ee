// The owner-drawn controls and the information window, drawn off screen.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QFontMetrics>
#include <QImage>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>
#include <utility>

#include "app/window/bigfontstatic.h"
#include "app/window/colorbutton.h"
#include "app/window/colors.h"
#include "app/window/progressedit.h"
#include "app/window/showinfo.h"

namespace {

// Expectations are written in the controls' 0x00BBGGRR form and turned into QRgb, so the table
// reads like the values passed to the controls.
QRgb Rgb(uint32_t bgr) { return FromBgr(bgr).rgb(); }

// grab() paints the widget into a pixmap, so the offscreen platform is enough.
QImage Draw(QWidget& w) { return w.grab().toImage(); }

// The bar by percent and state, its colours from the 0x00BBGGRR table.
TEST(ProgressEdit, BarColoursByPercentAndState) {
  const struct {
    int32_t percent;
    uint32_t state;
    uint32_t stateColor;
    uint32_t expected;  // at the middle of the control
  } cases[] = {
      {150, 0, 0, 0xE8E05B},  // clamped: a full bar
      {-5, 0, 0, 0xDCDCDC},   // no bar
      {100, 3, 0, 0xDCDCDC},  // cleared: background only
      {99, 1, 0, 0xE8E05B},   // the success colour needs 100
      {100, 1, 0, 0x84D92F},        {100, 2, 0, 0x9B55FB}, {100, 4, 0, 0xB464B4},
      {100, 5, 0x0000FF, 0x0000FF}, {100, 0, 0, 0xE8E05B},
  };
  // A fresh control for each case, so no percent, state or colour carries over from the one
  // before.
  for (const auto& c : cases) {
    CProgressEdit edit;
    edit.resize(200, 30);
    edit.SetPercent(c.percent);
    // In this table, state 5 marks a case that sets a colour with SetStateColor instead of a
    // numbered state.
    if (c.state == 5)
      edit.SetStateColor(c.stateColor);
    else
      edit.SetState(c.state);
    const QImage image = Draw(edit);
    EXPECT_EQ(image.pixel(100, 15), Rgb(c.expected)) << c.percent << " state " << c.state;
    // The two corners are frame pixels, dark at top left and light at bottom right, the same in
    // every case whatever the bar shows.
    EXPECT_EQ(image.pixel(0, 0), Rgb(0x404040));
    EXPECT_EQ(image.pixel(199, 29), Rgb(0xC0C0C0));
  }
  CProgressEdit half;
  half.resize(200, 30);
  // The bar sits inside the frame from (2,2), down to row 27 of a 30-pixel control. At 50 percent
  // of a 200-pixel control it reaches column 97, and at 0 percent its rectangle is empty.
  EXPECT_EQ(half.BarRect(50), QRect(QPoint(2, 2), QPoint(97, 27)));
  EXPECT_TRUE(half.BarRect(0).isEmpty());
}

// The columns inside the frame where a pixel of the colour test shows,
// [first, last]; -1 for none.
template <typename Test>
std::pair<int, int> Columns(const QImage& image, Test test) {
  // Each column inside the 2-pixel margin is scanned from the top and left at its first matching
  // pixel. first keeps the leftmost such column and last the rightmost; both stay -1 when nothing
  // matches.
  int first = -1, last = -1;
  for (int x = 2; x < image.width() - 2; ++x)
    for (int y = 2; y < image.height() - 2; ++y)
      if (test(QColor(image.pixel(x, y)))) {
        if (first < 0) first = x;
        last = x;
        break;
      }
  return {first, last};
}

// Loose thresholds, so antialiased glyph edges still count as red or dark.
bool Red(const QColor& c) { return c.red() > 200 && c.green() < 80 && c.blue() < 80; }
bool Dark(const QColor& c) { return c.red() < 80 && c.green() < 80 && c.blue() < 80; }

TEST(ProgressEdit, TextAndHighlight) {
  CProgressEdit edit;
  edit.resize(300, 30);
  edit.SetText("Done UnPlug");
  // Start 5 and length 8 cover characters 5..12 of an 11-character text. Only "UnPlug" (5..10)
  // exists to be drawn red.
  edit.SetHighlight(5, 8, 0x0000FF);  // runs past the end: drawn up to it
  EXPECT_EQ(edit.highlightOn, 1u);
  const QImage image = Draw(edit);
  // The text starts 10 pixels in; "UnPlug" is red from the end of "Done "
  // to the end of the text, as the font's own metrics place them.
  const QFontMetrics fm(edit.font());
  // Bounds come from the control's own font metrics, so the test holds whatever font the platform
  // picks.
  const int from = 10 + fm.horizontalAdvance("Done ");
  const int to = 10 + fm.horizontalAdvance("Done UnPlug");
  const auto [first, last] = Columns(image, Red);
  ASSERT_GE(first, 0) << "the highlighted part is drawn in red";
  // A one-pixel slack on each side allows for antialiasing at glyph edges.
  EXPECT_GE(first, from - 1) << "nothing of \"Done \" is red";
  EXPECT_LT(first, from + fm.horizontalAdvance("U")) << "the U is red";
  EXPECT_LE(last, to + 1);
  EXPECT_GT(last, to - fm.horizontalAdvance("g")) << "the g is red";
  EXPECT_LT(Columns(image, Dark).first, from) << "\"Done \" stays black";

  edit.SetText("Next");
  EXPECT_EQ(edit.highlightOn, 0u) << "a new text has no highlight";
  // Start 40 is past the end of the 4-character "Next", so no character falls inside the
  // highlight.
  edit.SetHighlight(40, 8, 0x0000FF);  // wholly past the end
  const QImage next = Draw(edit);
  EXPECT_EQ(Columns(next, Red).first, -1) << "nothing to highlight";
  const auto [textFirst, textLast] = Columns(next, Dark);
  EXPECT_GE(textFirst, 9);
  // The right bound rules out a second copy of the text drawn further right.
  EXPECT_LE(textLast, 10 + fm.horizontalAdvance("Next") + 1) << "the text drawn once, in black";
}

// Disabled shows its own frame and caption colours. Enter makes the button hot, a press makes it
// pressed, the release returns it to hot and Leave to normal. The frame colour follows each state.
TEST(ColorButton, LooksByState) {
  CColorButton button;
  button.resize(80, 30);
  button.SetFaceColor(0x0000FF);
  EXPECT_EQ(button.GetFaceColor(), 0x0000FFu);
  QImage image = Draw(button);
  EXPECT_EQ(image.pixel(40, 22), Rgb(0x0000FF)) << "the face";
  EXPECT_EQ(button.FrameColor(), 0xC0C0C0u);

  button.setEnabled(false);
  Draw(button);
  EXPECT_EQ(button.drawState, uint32_t(CColorButton::kDisabled));
  EXPECT_EQ(button.FrameColor(), 0x0000FFu);
  EXPECT_EQ(button.CaptionColor(), button.disabledTextColor);
  button.setEnabled(true);
  Draw(button);
  EXPECT_EQ(button.drawState, uint32_t(CColorButton::kNormal));
  EXPECT_EQ(button.CaptionColor(), 0u);

  // Enter and Leave are sent straight to the button, so no pointer has to move on the offscreen
  // platform.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&button, &enter);
  EXPECT_EQ(button.drawState, uint32_t(CColorButton::kHot));
  EXPECT_EQ(button.FrameColor(), 0xFFFFFFu);
  QTest::mousePress(&button, Qt::LeftButton);
  EXPECT_EQ(button.drawState, uint32_t(CColorButton::kPressed));
  QTest::mouseRelease(&button, Qt::LeftButton);
  EXPECT_EQ(button.drawState, uint32_t(CColorButton::kHot));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
  EXPECT_EQ(button.drawState, uint32_t(CColorButton::kNormal));
}

TEST(BigFontStatic, BannerHeightRule) {
  const struct {
    int h, expected;
  } cases[] = {{-11, -64}, {8, -64}, {0, -64},   {-2, -12},
               {2, 12},    {14, 14}, {-14, -14}, {-20, -64}};
  // The table pins the height chosen for each requested height: 2, -2, 14 and -14 give a height of
  // the same size or larger, the rest give -64.
  for (const auto& c : cases) EXPECT_EQ(CBigFontStatic::BannerFontHeight(c.h), c.expected) << c.h;
  CBigFontStatic banner;
  banner.resize(300, 100);
  // 0xFF0000 in the 0x00BBGGRR form is blue, which is what the row count below looks for.
  EXPECT_EQ(banner.textColor, 0xFF0000u);
  banner.setText("3");
  const QImage image = Draw(banner);
  EXPECT_EQ(image.pixel(2, 2), Rgb(0xDCDCDC));
  // The text is blue (0xFF0000) and tall: count the rows it covers.
  int rows = 0;
  // A row counts when any of its pixels is strongly blue with little red. More than 30 such rows
  // out of 100 shows a tall font, not the widget's default.
  for (int y = 0; y < 100; ++y) {
    bool blue = false;
    for (int x = 0; x < 300 && !blue; ++x)
      blue = QColor(image.pixel(x, y)).blue() > 200 && QColor(image.pixel(x, y)).red() < 80;
    rows += blue ? 1 : 0;
  }
  EXPECT_GT(rows, 30) << "a 64-pixel font";
}

// The map is filled with ports 7, 2, 5 and read back by key, so the rows are ports 2, 5, 7: "E",
// then "3" (3 is no letter, so it shows in decimal), then "H". Column 0 is the letter and columns
// 1..24 are ECC0..ECC23, so ECC23 of port 7 is at column 24. The record is copied for each port,
// so every row carries the 9.
TEST(ShowInfo, EccTableRowsByPortIndex) {
  std::map<int, EccRecord> map;
  EccRecord e;
  e.driveLetter = 'H';
  e.eccCount[23] = 9;
  map[7] = e;
  e.driveLetter = 'E';
  map[2] = e;
  e.driveLetter = 3;  // a physical drive number
  map[5] = e;
  CShowInfo info;
  info.ShowEccTable(map);
  ASSERT_EQ(info.list->rowCount(), 3);
  ASSERT_EQ(info.list->columnCount(), 25);
  EXPECT_EQ(info.list->horizontalHeaderItem(0)->text().toStdString(), "Letter");
  EXPECT_EQ(info.list->horizontalHeaderItem(24)->text().toStdString(), "ECC23");
  EXPECT_EQ(info.list->columnWidth(3), 50);
  EXPECT_EQ(info.list->item(0, 0)->text().toStdString(), "E");
  EXPECT_EQ(info.list->item(1, 0)->text().toStdString(), "3");
  EXPECT_EQ(info.list->item(2, 0)->text().toStdString(), "H");
  EXPECT_EQ(info.list->item(2, 24)->text().toStdString(), "9");
  EXPECT_TRUE(info.summary->isHidden());

  // An empty map gives a table with no rows.
  CShowInfo empty;
  empty.ShowEccTable({});
  EXPECT_EQ(empty.list->rowCount(), 0);
}

// Version, scan and optimize texts must all be non-empty, or the summary stays empty. The priority
// may be empty and still gets its labelled line.
TEST(ShowInfo, LastRunNeedsVersionScanAndOptimizeTexts) {
  CShowInfo info;
  info.ShowLastRun("", "高格", 3, "默认", "默认");
  EXPECT_EQ(info.summary->toPlainText().toStdString(), "");
  EXPECT_TRUE(info.list->isHidden());
  CShowInfo noOptimize;
  noOptimize.ShowLastRun("V1.1.5", "快格", 3, "", "默认");
  EXPECT_EQ(noOptimize.summary->toPlainText().toStdString(), "");
  CShowInfo full;
  full.ShowLastRun("V1.1.5", "低格7", 12, "默认", "");
  EXPECT_EQ(full.summary->toPlainText().toStdString(),
            "最后一次次量产工具版本号:V1.1.5\n\n最后一次扫描级别:低格7\n\n最后一次ECC值:12\n\n"
            "最后一次优化模式:默认\n\n最后一次优先模式:\n\n");
  // These dialogs live on the stack and are never closed, since with this attribute closing one
  // would delete it.
  EXPECT_TRUE(full.testAttribute(Qt::WA_DeleteOnClose));
}

}  // namespace
