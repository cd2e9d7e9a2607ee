/*
 * Drives PortDisplay through Send, the way worker threads post to it, and checks the slot lines,
 * percentages, states, colours and side texts it builds. The fixture owns the PortRecord array
 * that the display reads through a pointer and fills record 3 with a known disk. Tests then change
 * record fields between messages so the next line the display builds shows the change. Payloads
 * are stack objects whose addresses travel in the two message words, and every check right after a
 * Send relies on the message being handled before Send returns. The last test covers StringTable's
 * language columns and how SystemInfo derives a language id from the locale variables.
 */
#include "app/portdisplay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/stringtable.h"
#include "platform/systeminfo.h"

namespace {

// The one slot the fixture fills. Other records keep what InitPortRecords gave them unless a test
// sets a field, which lets tests show that a message touched only slot 3.
constexpr int kSlot = 3;

// Slot 3 holds a two-chip 2 Gbit SLC disk that has run 2 min 5 s:
// 4096 blocks, PHY = (2048 x 64 x 4 x 2) >> 11 = 512 MB, LOG = 1000 MB.
struct Records {
  // Every record is initialised before any test or the display reads it.
  Records() { InitPortRecords(ports); }
  PortRecord ports[kPortRecordCount];
};

// Records is a base class because bases are constructed before members. That way ports is already
// initialised when display's constructor receives it.
class DisplayTest : public ::testing::Test, protected Records {
 protected:
  DisplayTest() : display(ports) {
    PortRecord& r = ports[kSlot];
    std::strcpy(r.flashName, "K9F2G08U0A");
    r.chipsNum = 2;
    r.blockOfChips = 2048;
    r.pageOfBlock = 64;
    // 12 bad blocks out of 2048 x 2 = 4096 total, below the total, so results do not switch to the
    // every-block-bad reason that EveryBlockBadShowsItsOwnReason tests.
    r.badBlockCount = 12;
    // 2048 sectors make one MB, so this record shows LOG=1000MB.
    r.logicalSectors = 1000 * 2048;
    r.driveLetter = 'F';
    // Four sectors per page, the factor that gives PHY=512MB. BannerAutoProductAndPageSectors
    // changes it to 8.
    display.pageSectors[kSlot] = 4;
    // 125 seconds appears as "2min,5sec" in every line that carries a time.
    display.seconds[kSlot] = 125;
    display.langId = kLangEnglish;
  }

  // m lives only until this helper returns, so Send must consume it at once; the checks that
  // follow each call rely on that.
  void Progress(const std::string& text, int percent, int slot = kSlot) {
    ProgressMsg m;
    m.text = text;
    m.slot = slot;
    m.percent = percent;
    display.Send(WM_PORT_PROGRESS, reinterpret_cast<uintptr_t>(&m), 0);
  }
  void Ready(const std::string& text, int percent, int slot = kSlot) {
    // Aggregate order is text, slot, percent: the same three fields that Progress sets by name.
    ProgressMsg m{text, slot, percent};
    display.Send(WM_PORT_READY, reinterpret_cast<uintptr_t>(&m), 0);
  }
  void Result(int32_t code, int slot = kSlot) {
    // Result codes from -1000 down to -1020 are failures; 4000 is the success code these tests
    // use.
    PortResult r{slot, code};
    display.Send(WM_PORT_RESULT, reinterpret_cast<uintptr_t>(&r), 0);
  }
  // The slot travels by address in the first word, so this passes a pointer to the by-value
  // parameter.
  void Unplug(int slot = kSlot) { display.Send(WM_PORT_UNPLUG, reinterpret_cast<uintptr_t>(&slot), 0); }

  const SlotView& view() const { return display.slots[kSlot]; }

  PortDisplay display;
};

}  // namespace

TEST_F(DisplayTest, ProgressLinesByKindPhaseAndLanguage) {
  struct Case {
    const char* text;
    int percent;
    uint32_t phase;
    uint32_t lang;
    const char* line;
    int shownPercent;
  } cases[] = {
      {"*12", 40, 0, 1033, "K9F2G08U0A  Chips:2  12/4096  PHY=512MB   2min,5sec  Doing...", 40},
      {"*12", 45, 1, 2052, "K9F2G08U0A  Chips:2  12/4096  PHY=512MB   2min,5sec  分析中...", 45},
      // A tick never moves the bar.
      {"T", 0, 0, 2052, "K9F2G08U0A  Chips:2  12/4096  PHY=512MB   2min,5sec  进行中...", 45},
      {"T", 99, 1, 1033, "K9F2G08U0A  Chips:2  12/4096  PHY=512MB   2min,5sec  Analysis...", 45},
      {"ID0= 0xEC ID1= 0x", 0, 0, 1033, "ID0= 0xEC ID1= 0x  Doing...", 0},
      {"Download", 5, 0, 1033, "K9F2G08U0A  Chips:2  XX/4096  PHY=512MB  Doing...", 5},
      {"Download", 6, 2, 2052, "K9F2G08U0A  Chips:2  XX/4096  PHY=512MB", 6},
      {"Download", 7, 0, 1041, "K9F2G08U0A  Chips:2  XX/4096  PHY=512MB", 7},
      {"*12", 8, 1, 1041, "K9F2G08U0A  Chips:2  12/4096  PHY=512MB   2min,5sec", 8},
      // "0" clears the line but still sets the percent.
      {"0", 33, 0, 1033, "", 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " lang " + std::to_string(c.lang));
    // The phase picks the suffix: 0 gives "Doing..." and 1 gives "Analysis..." (or their Chinese
    // texts for 2052), while phase 2 gives none. Language 1041 gets no suffix in any phase.
    ports[kSlot].scanPhase = c.phase;
    display.langId = c.lang;
    // Starting each case in the failure state shows that any progress message puts the slot back
    // to normal.
    display.slots[kSlot].state = kSlotFailure;
    Progress(c.text, c.percent);
    EXPECT_EQ(view().text, c.line);
    EXPECT_EQ(view().percent, c.shownPercent);
    EXPECT_EQ(view().state, kSlotNormal);
    // statusText keeps the raw message text, not the line built from it.
    EXPECT_EQ(display.statusText[kSlot], c.text);
  }
  // The final "0" case cleared the line but did not replace the bad-count text taken from the last
  // "*12".
  EXPECT_EQ(display.badCountText[kSlot], "12");
}

TEST_F(DisplayTest, EveryResultCodeInBothLanguages) {
  struct Case {
    int32_t code;
    const char* english;
    const char* chinese;
  } cases[] = {
      {-1020, "Samsung K9ABG error", "Samsung K9AGB,无法使用KR3302量产"},
      {-1019, "ERROR_NO_DISK_ENCYRPT", "使用扇区管理时，不能做加密盘。"},
      {-1018, "No Capacity", "容量为0"},
      {-1017, "Unknow error", "未知错误"},
      {-1016, "Unknow error", "未知错误"},
      {-1015, "Unknow error", "未知错误"},
      {-1014, "Unknow error", "未知错误"},
      {-1013, "Unknow error", "未知错误"},
      {-1012, "-1012", "-1012"},
      {-1011, "Format fail", "格式化失败"},
      {-1010, "Write all table fail  0", "写所有配置表失败  0"},
      {-1009, "Write password fail", "写密码数据失败"},
      {-1008, "Set flash param fail", "设置FLASH参数失败"},
      {-1007, "Set device param fail", "设置设备参数失败"},
      {-1006, "Not find table address", "无法找到存放表的地址"},
      {-1005, "Set serial fail", "设置序列号失败"},
      {-1004, "Init device param fail", "设备参数初始化失败"},
      {-1003, "Scan fail", "无法扫描"},
      {-1002, "Update code fail", "运行代码更新失败"},
      {-1001, "Get firmware fail", "获取固件失败"},
      {-1000, "The error apply for memory", "申请内存失败"},
      {-999, "Unknow error", "未知错误"},
      {-1021, "Unknow error", "未知错误"},
      {200, "Unknow error", "未知错误"},
      {4003, "Unknow error", "未知错误"},
  };
  // Each code is checked in both languages against the same table.
  for (uint32_t lang : {kLangEnglish, kLangChinese}) {
    display.langId = lang;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.code) + " lang " + std::to_string(lang));
      std::string reason = lang == kLangChinese ? c.chinese : c.english;
      // ResultCodeToText gives the bare reason; the WM_PORT_RESULT line then wraps it as "Fail!",
      // two spaces, the reason, two spaces and the run time.
      EXPECT_EQ(display.ResultCodeToText(kSlot, c.code), reason);
      Result(c.code);
      std::string line = "Fail!  " + reason + "  2min,5sec";
      EXPECT_EQ(view().text, line);
      EXPECT_EQ(display.statusText[kSlot], line);
      EXPECT_EQ(view().state, kSlotFailure);
      // A failure fills the bar to 100 whatever percent came before.
      EXPECT_EQ(view().percent, 100);
      // The record keeps the signed code as its unsigned bit pattern; for example, -1001 is stored
      // as 4294966295.
      EXPECT_EQ(ports[kSlot].resultCode, static_cast<uint32_t>(c.code));
    }
  }
}

// These codes add text from the record. For -1010 the record's tableError follows two spaces.
// sector0Bad equal to 1 appends "Sector 0 bad" with no space, while 2 adds nothing. controllerType
// 3 or 4 turns -1006 into "All bad block", while 10 keeps the table-address reason.
TEST_F(DisplayTest, ResultTextsThatReadTheRecord) {
  struct Case {
    int32_t code;
    int32_t tableError;
    uint8_t sector0Bad;
    uint32_t controllerType;
    const char* english;
    const char* chinese;
  } cases[] = {
      {-1010, -1016, 0, 0, "Write all table fail  -1016", "写所有配置表失败  -1016"},
      {-1003, 0, 1, 0, "Scan failSector 0 bad", "无法扫描Sector 0 bad"},
      {-1003, 0, 2, 0, "Scan fail", "无法扫描"},
      {-1006, 0, 0, 3, "All bad block", "坏块过多"},
      {-1006, 0, 0, 4, "All bad block", "坏块过多"},
      {-1006, 0, 0, 10, "Not find table address", "无法找到存放表的地址"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.english);
    ports[kSlot].tableError = c.tableError;
    ports[kSlot].sector0Bad = c.sector0Bad;
    ports[kSlot].controllerType = c.controllerType;
    display.langId = kLangEnglish;
    EXPECT_EQ(display.ResultCodeToText(kSlot, c.code), c.english);
    display.langId = kLangChinese;
    EXPECT_EQ(display.ResultCodeToText(kSlot, c.code), c.chinese);
  }
}

TEST_F(DisplayTest, SuccessLinesAndColours) {
  // Sets the bad-count text "12" that every success line below repeats.
  Progress("*12", 90);  // the result line shows the bad-block count text
  struct Case {
    uint8_t sectorMap;
    uint32_t fixCap;
    const char* line;
    uint32_t state;
  } cases[] = {
      {0, 0, "K9F2G08U0A Chips:2  12/4096 PHY=512MB LOG=1000MB  2min,5sec OK", kSlotSuccess},
      {1, 0, "K9F2G08U0A Chips:2  12/4096 PHY=512MB LOG=1000MB(SEC)  2min,5sec OK", kSlotSectorMap},
      {0, 1, "K9F2G08U0A Chips:2  12/4096 PHY=512MB LOG=1000MB  2min,5sec OK", kSlotGraded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // sectorMapUsed adds "(SEC)" after LOG and the sector-map state. fixCapEnable selects the
    // graded state, whose colour comes from the record's gradeColor.
    ports[kSlot].sectorMapUsed = c.sectorMap;
    ports[kSlot].fixCapEnable = c.fixCap;
    ports[kSlot].gradeColor = 0x00AA55;
    // Disabling the button first shows that a result enables it again.
    display.slots[kSlot].buttonEnabled = false;
    // Success lines use single spaces around "Chips" and "PHY", unlike progress lines, and add LOG
    // and "OK".
    Result(4000);
    EXPECT_EQ(view().text, c.line);
    EXPECT_EQ(display.statusText[kSlot], c.line);
    EXPECT_EQ(view().state, c.state);
    if (c.state == kSlotGraded) {
      EXPECT_EQ(view().colour, 0x00AA55u);
    }
    EXPECT_EQ(view().percent, 100);
    EXPECT_TRUE(view().buttonEnabled);
    EXPECT_EQ(ports[kSlot].resultCode, 4000u);
  }
}

// A flash name that fills its whole field has no terminator: the lines stop at
// the field and never run on into the id text behind it.
TEST_F(DisplayTest, FullWidthFlashNameStaysInItsField) {
  PortRecord& r = ports[kSlot];
  std::memset(r.flashName, 'N', sizeof r.flashName);
  // The id text follows the name field, so any overrun would show its characters in the lines
  // checked below.
  std::strcpy(r.flashIdText, "ECDA1095");
  const std::string name(sizeof r.flashName, 'N');
  Progress("Download", 1);
  EXPECT_EQ(view().text, name + "  Chips:2  XX/4096  PHY=512MB  Doing...");
  Progress("*12", 2);
  Result(4000);
  EXPECT_EQ(view().text, name + " Chips:2  12/4096 PHY=512MB LOG=1000MB  2min,5sec OK");
}

TEST_F(DisplayTest, EveryBlockBadShowsItsOwnReason) {
  // 4096 equals blockOfChips x chipsNum, so every block is bad, and -1011 shows the
  // too-many-bad-blocks text (id 194) instead of "Format fail".
  ports[kSlot].badBlockCount = 4096;
  display.langId = kLangChinese;
  Result(-1011);
  EXPECT_EQ(view().text, "Fail!  坏块过多,无法量产!  2min,5sec");
  display.langId = kLangEnglish;
  Result(-1011);
  EXPECT_EQ(view().text, "Fail!  Too many bad blocks, cannot produce!  2min,5sec");

  // A slot whose flash was never identified has no blocks: 0 bad of 0 is not
  // "every block bad", the failure shows its own reason.
  ports[kSlot].blockOfChips = 0;
  // With no blocks and no bad blocks the every-block-bad case does not apply, so -1001 keeps its
  // own reason.
  ports[kSlot].chipsNum = 0;
  ports[kSlot].badBlockCount = 0;
  display.langId = kLangChinese;
  Result(-1001);
  EXPECT_EQ(view().text, "Fail!  获取固件失败  2min,5sec");
  display.langId = kLangEnglish;
  Result(-1001);
  EXPECT_EQ(view().text, "Fail!  Get firmware fail  2min,5sec");
}

// Erase and format mode 11 keep their short lines in the status text, so the
// unplug prompt builds on the result and not on an older progress text.
TEST_F(DisplayTest, EraseAndMode11ResultsAndTheUnplugPrompt) {
  struct Case {
    uint32_t scanLevel;
    int32_t code;
    const char* line;
    int percent;
    uint32_t state;
    const char* unplug;  // nullptr: the prompt leaves the slot alone
  } cases[] = {
      {2, 4000, "Erase OK!", 0, kSlotNormal, "Erase Ok!   UnPlug"},
      {2, -1003, "Fail!  Scan fail  2min,5sec", 100, kSlotFailure, nullptr},
      {11, 4000, "Successed!", 0, kSlotNormal, "Successed! UnPlug"},
      {11, -1008, "Fail!", 0, kSlotNormal, nullptr},
      {0, 4000, "K9F2G08U0A Chips:2  12/4096 PHY=512MB LOG=1000MB  2min,5sec OK", 100, kSlotSuccess,
       "K9F2G08U0A Chips:2  12/4096 PHY=512MB LOG=1000MB  2min,5sec OK UnPlug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Every loaded record gets the mode because the result and prompt texts follow record 0's
    // mode, as the next test shows.
    for (int i = 0; i < kLoadedRecordCount; ++i) ports[i].scanLevel = c.scanLevel;
    // A progress text first, so the check shows that the unplug prompt builds on the result line
    // and not on this text.
    Progress("*12", 50);
    display.slots[kSlot].state = kSlotNormal;
    Result(c.code);
    EXPECT_EQ(view().text, c.line);
    EXPECT_EQ(display.statusText[kSlot], c.line);
    EXPECT_EQ(view().percent, c.percent);
    EXPECT_EQ(view().state, c.state);
    EXPECT_TRUE(view().buttonEnabled);

    // The whole view is copied, so a prompt that ought to be ignored can be shown to change
    // neither text, state nor highlight.
    SlotView before = view();
    Unplug();
    if (!c.unplug) {
      EXPECT_EQ(view().text, before.text);
      EXPECT_EQ(view().state, before.state);
      EXPECT_EQ(view().highlightLength, 0u);
      continue;
    }
    EXPECT_EQ(view().text, c.unplug);
    EXPECT_EQ(view().state, kSlotSuccess);
    // "UnPlug" in red, never past the end of the text.
    EXPECT_LE(view().highlightStart + view().highlightLength, view().text.size());
    EXPECT_EQ(view().text.substr(view().highlightStart, view().highlightLength), "UnPlug");
  }
}

TEST_F(DisplayTest, UnplugPromptPerRecordAndSectorMap) {
  ports[kSlot].resultCode = 4000;
  ports[kSlot].sectorMapUsed = 1;
  display.statusText[kSlot] = "";
  // With an empty status text the prompt is " UnPlug", highlighted from 1 for 6 characters. The
  // sector map also gives the sector-map state here.
  Unplug();
  EXPECT_EQ(view().text, " UnPlug");
  EXPECT_EQ(view().highlightStart, 1u);
  EXPECT_EQ(view().highlightLength, 6u);
  EXPECT_EQ(view().state, kSlotSectorMap);
  // The erase prompt follows record 0's mode, whatever the slot's own.
  ports[0].scanLevel = 2;
  Unplug();
  EXPECT_EQ(view().text, "Erase Ok!   UnPlug");
  // A new line drops the highlight.
  Progress("Download", 1);
  EXPECT_EQ(view().highlightLength, 0u);
}

TEST_F(DisplayTest, ReadyLinesClearTheEccState) {
  EccReport report;
  report.counts[0] = 5;
  // ECC messages carry the slot itself in the first word and a pointer to the report in the
  // second, unlike progress and result, which pass a struct pointer.
  display.Send(WM_PORT_ECC, kSlot, reinterpret_cast<intptr_t>(&report));
  display.Send(WM_PORT_ECC, 7, reinterpret_cast<intptr_t>(&report));
  ASSERT_EQ(display.eccMap.size(), 2u);

  struct Case {
    uint32_t lang;
    const char* text;
    const char* line;
  } cases[] = {
      {2052, "K9F2G08U0A  ID:ECDA1095  Chips:2  0/4096  PHY=512MB", "K9F2G08U0A  ID:ECDA1095  Chips:2  0/4096  PHY=512MB  准备好"},
      {1033, "Unknow version", "Unknow version  Ready"},
      {1041, "Unknow version", "Unknow version"},
      {1033, "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    display.langId = c.lang;
    // Each ready line must set a success state back to normal and the bar back to 0.
    display.slots[kSlot].state = kSlotSuccess;
    Ready(c.text, 0);
    EXPECT_EQ(view().text, c.line);
    EXPECT_EQ(view().state, kSlotNormal);
    EXPECT_EQ(view().percent, 0);
    EXPECT_EQ(display.statusText[kSlot], c.text);
  }
  EXPECT_TRUE(display.eccText[kSlot].empty());
  EXPECT_FALSE(display.eccText[7].empty());  // only the slot's own text goes
  EXPECT_TRUE(display.eccMap.empty());       // but the whole map is cleared
}

// The report holds 25 counts. Counts 0..23 print in six rows of four, the id padded to two places
// and the count to four, each row ending in CRLF. Count 24 follows a blank line as "Info".
TEST_F(DisplayTest, EccSummaryTextAndRecord) {
  EccReport zeros;
  display.OnEccInfo(kSlot, zeros);
  EXPECT_EQ(display.eccText[kSlot],
            "ECC 0=   0 ECC 1=   0 ECC 2=   0 ECC 3=   0 \r\n"
            "ECC 4=   0 ECC 5=   0 ECC 6=   0 ECC 7=   0 \r\n"
            "ECC 8=   0 ECC 9=   0 ECC10=   0 ECC11=   0 \r\n"
            "ECC12=   0 ECC13=   0 ECC14=   0 ECC15=   0 \r\n"
            "ECC16=   0 ECC17=   0 ECC18=   0 ECC19=   0 \r\n"
            "ECC20=   0 ECC21=   0 ECC22=   0 ECC23=   0 \r\n"
            "\r\nInfo  0");

  EccReport report;
  // The counts fall by 100 from 4096, so count 23 is 4096 - 2300 = 1796. Count 24 is then replaced
  // by 7 so the Info field stands apart.
  for (int i = 0; i < 25; ++i) report.counts[i] = static_cast<uint32_t>(4096 - i * 100);
  report.counts[24] = 7;
  display.Send(WM_PORT_ECC, kSlot, reinterpret_cast<intptr_t>(&report));
  EXPECT_EQ(display.eccText[kSlot].substr(0, 44), "ECC 0=4096 ECC 1=3996 ECC 2=3896 ECC 3=3796 ");
  EXPECT_EQ(display.eccText[kSlot].substr(display.eccText[kSlot].size() - 9), "\r\nInfo  7");
  // The record copies the slot's drive letter from the port record together with counts 0..23.
  const EccRecord& rec = display.eccMap.at(kSlot);
  EXPECT_EQ(rec.driveLetter, 'F');
  EXPECT_EQ(rec.eccCount[0], 4096u);
  EXPECT_EQ(rec.eccCount[23], 4096u - 2300u);
}

TEST_F(DisplayTest, ErrorAndLogTextsAndSlotReset) {
  std::string first = "cfgimage_pb 120", second = "量产失败! 88";
  display.Send(WM_PORT_ERROR_TEXT, reinterpret_cast<uintptr_t>(&kSlot), reinterpret_cast<intptr_t>(first.c_str()));
  display.Send(WM_PORT_ERROR_TEXT, reinterpret_cast<uintptr_t>(&kSlot), reinterpret_cast<intptr_t>(second.c_str()));
  // A second error text for the slot replaces the first rather than adding to it.
  EXPECT_EQ(display.ErrorText(kSlot), second);  // the last one counts

  display.OnLogText(kSlot, "model 5: 120");
  display.OnLogText(kSlot, "model 7: 98");
  display.OnLogText(kSlot + 1, "other");
  // Log texts of one slot are joined with CRLF; another slot's text stays separate.
  EXPECT_EQ(display.LogText(kSlot), "model 5: 120\r\nmodel 7: 98");

  struct Case {
    intptr_t letter;
    const char* caption;
  } cases[] = {{'F', "F"}, {'C', "C"}, {'Z', "Z"}, {3, "3"}, {'a', "97"}, {0, ""}, {-56, ""}, {0x145, "E"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    display.Send(WM_PORT_RESET, kSlot, c.letter);
    EXPECT_EQ(view().buttonCaption, c.caption);
  }
  // The resets also dropped the slot's error and log texts, but not those of slot 4.
  EXPECT_FALSE(display.HasErrorText(kSlot));
  EXPECT_FALSE(display.HasLogText(kSlot));
  EXPECT_EQ(display.LogText(kSlot + 1), "other");
}

TEST_F(DisplayTest, BannerAutoProductAndPageSectors) {
  std::vector<uint32_t> colours;
  for (const char* text : {"512", "0", "1024"}) {
    display.Send(WM_BANNER_TEXT, 0, reinterpret_cast<intptr_t>(text));
    EXPECT_EQ(display.bannerText, text);
    colours.push_back(display.bannerColour);
  }
  // Only the banner text "0" turns blue; every other text is red.
  EXPECT_EQ(colours, (std::vector<uint32_t>{0xFF0000, 0x0000FF, 0xFF0000}));

  std::vector<int> started;
  display.startPort = [&](int slot) { started.push_back(slot); };
  int slot = 5;
  display.Send(WM_PORT_ARRIVED, 0, reinterpret_cast<intptr_t>(&slot));
  // An arrival starts no port while autoProduct is 0.
  EXPECT_TRUE(started.empty());
  display.autoProduct = 1;
  display.Send(WM_PORT_ARRIVED, 0, reinterpret_cast<intptr_t>(&slot));
  EXPECT_EQ(started, std::vector<int>{5});

  display.Send(WM_PORT_PAGE_SECTORS, kSlot, 8);
  EXPECT_EQ(display.pageSectors[kSlot], 8u);
  // Eight sectors per page double the 512 MB seen earlier.
  EXPECT_EQ(display.PhysicalCapacityMB(kSlot), 1024u);
  // 32-bit arithmetic, as the device sees it.
  ports[kSlot].blockOfChips = 65536;
  ports[kSlot].pageOfBlock = 256;
  ports[kSlot].chipsNum = 4;
  display.pageSectors[kSlot] = 64;
  // 65536 x 256 x 64 x 4 = 2^32, which wraps to 0 in 32 bits, so the shifted capacity is 0.
  EXPECT_EQ(display.PhysicalCapacityMB(kSlot), 0u);
}

// Slot numbers come from other threads' payloads: anything outside 0..19 is
// dropped before it can index a slot array.
TEST_F(DisplayTest, SlotsOutsideTheWindowAreIgnored) {
  int started = 0;
  display.startPort = [&](int) { ++started; };
  display.autoProduct = 1;
  // Slots 20 and 25 still index real port records, so only the range check keeps the display from
  // writing them.
  for (int slot : {-1, 20, 25, 1000, -100000}) {
    SCOPED_TRACE(slot);
    ProgressMsg m{"*5", slot, 50};
    PortResult r{slot, 4000};
    EccReport ecc;
    const char* text = "x";
    display.Send(WM_PORT_PROGRESS, reinterpret_cast<uintptr_t>(&m), 0);
    display.Send(WM_PORT_READY, reinterpret_cast<uintptr_t>(&m), 0);
    display.Send(WM_PORT_RESULT, reinterpret_cast<uintptr_t>(&r), 0);
    display.Send(WM_PORT_ARRIVED, 0, reinterpret_cast<intptr_t>(&slot));
    display.Send(WM_PORT_UNPLUG, reinterpret_cast<uintptr_t>(&slot), 0);
    display.Send(WM_PORT_RESET, static_cast<uintptr_t>(slot), 'D');
    display.Send(WM_PORT_ECC, static_cast<uintptr_t>(slot), reinterpret_cast<intptr_t>(&ecc));
    display.Send(WM_PORT_ERROR_TEXT, reinterpret_cast<uintptr_t>(&slot), reinterpret_cast<intptr_t>(text));
    display.Send(WM_PORT_LOG_TEXT, reinterpret_cast<uintptr_t>(&slot), reinterpret_cast<intptr_t>(text));
    display.Send(WM_PORT_PAGE_SECTORS, static_cast<uintptr_t>(slot), 8);
    EXPECT_FALSE(display.HasErrorText(slot));
    EXPECT_FALSE(display.HasLogText(slot));
  }
  // Null payloads are dropped too.
  display.Send(WM_PORT_PROGRESS, 0, 0);
  display.Send(WM_PORT_RESULT, 0, 0);
  display.Send(WM_PORT_ECC, kSlot, 0);
  display.Send(WM_PORT_UNPLUG, 0, 0);
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(display.eccMap.empty());
  // No slot got text, and only slot 3 keeps the 4 sectors per page set by the fixture.
  for (int k = 0; k < kSlotCount; ++k) {
    EXPECT_TRUE(display.slots[k].text.empty());
    EXPECT_EQ(display.pageSectors[k], k == kSlot ? 4u : 0u);
  }
  // Record 20 exists, so this shows that the result for slot 20 was dropped and not stored.
  EXPECT_EQ(ports[20].resultCode, 0u);
}

TEST_F(DisplayTest, RunModeTextsOfTheLastProduction) {
  std::memcpy(ports[kSlot].firmwareVersion, "1.1.5\0\0\0", 8);
  struct Case {
    int32_t scanMode;
    uint8_t optimize;
    uint8_t priority;
    const char* scan;
    const char* opt;
    const char* prio;
  } cases[] = {
      {-5, 0, 0, "快格+保留坏块", "默认", "默认"},
      {-4, 1, 1, "快格", "容量优化1", "开卡率优先"},
      {-3, 2, 2, "高格+保留坏块", "容量优化2", ""},
      {-2, 3, 0, "高格", "", "默认"},
      {-1, 0, 0, "擦除", "默认", "默认"},
      {7, 0, 0, "低格7", "默认", "默认"},
      {-6, 0, 0, "低格-6", "默认", "默认"},
  };
  // The mode texts are Chinese whatever the display language.
  for (uint32_t lang : {kLangChinese, kLangEnglish}) {  // the same in both
    display.langId = lang;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.scan);
      // Scan modes -5..-1 have their own names. Any other mode, such as 7 or -6, shows as the
      // low-format text followed by its number. Optimize 3 and priority 2 give empty texts.
      ports[kSlot].lastScanMode = c.scanMode;
      ports[kSlot].lastOptimize = c.optimize;
      ports[kSlot].lastPriority = c.priority;
      RunModeTexts t = display.FormatRunModes(kSlot);
      EXPECT_EQ(t.version, "V1.1.5");
      EXPECT_EQ(t.scanMode, c.scan);
      EXPECT_EQ(t.optimize, c.opt);
      EXPECT_EQ(t.priority, c.prio);
    }
  }
  // All eight bytes of the field become the version, prefixed with "V".
  std::memcpy(ports[kSlot].firmwareVersion, "12345678", 8);  // no terminator in the field
  EXPECT_EQ(display.FormatRunModes(kSlot).version, "V12345678");
}

TEST(StringTable, LanguageChoice) {
  EXPECT_STREQ(StringTable::Get(102, 2052), "Dupler_V1.1.5");
  EXPECT_STREQ(StringTable::Get(102, 1033), "Dupler2_V1.1.5");
  // Any language other than 2052, 1041 here, reads the English column.
  EXPECT_STREQ(StringTable::Get(102, 1041), "Dupler2_V1.1.5");  // others read English
  EXPECT_STREQ(StringTable::Get(9999, 2052), "");

  // The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
  const char* names[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  // The three variables are saved so that the end of the test can restore the process's own locale
  // for the tests that follow.
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  struct Case {
    const char* values[3];  // nullptr: unset
    uint32_t id;
  } cases[] = {
      {{nullptr, nullptr, "zh_CN.UTF-8"}, 2052},
      {{nullptr, nullptr, "zh_TW"}, 2052},
      {{nullptr, nullptr, "en_US.UTF-8"}, 1033},
      {{nullptr, nullptr, "C"}, 1033},
      {{nullptr, nullptr, ""}, 1033},
      {{nullptr, nullptr, nullptr}, 1033},
      {{"zh_CN.UTF-8", nullptr, "en_US.UTF-8"}, 2052},
      {{"C", "zh_CN.UTF-8", "zh_CN.UTF-8"}, 1033},
      {{nullptr, "zh_CN.UTF-8", "en_US.UTF-8"}, 2052},
      {{nullptr, "en_GB.UTF-8", "zh_CN.UTF-8"}, 1033},
      {{"", "", "zh_CN.UTF-8"}, 2052},  // set but empty counts as not set
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 3; ++i) {
      // Unset and set-to-empty are separate cases, so each variable is either set to its value or
      // removed.
      if (c.values[i])
        setenv(names[i], c.values[i], 1);
      else
        unsetenv(names[i]);
    }
    EXPECT_EQ(platform::SystemInfo::DefaultLanguageId(), c.id)
        << (c.values[0] ? c.values[0] : "-") << " " << (c.values[1] ? c.values[1] : "-") << " "
        << (c.values[2] ? c.values[2] : "-");
  }
  // Restores exactly what was saved, unsetting the variables that were unset at the start.
  for (int i = 0; i < 3; ++i) {
    if (saved[i])
      setenv(names[i], saved[i]->c_str(), 1);
    else
      unsetenv(names[i]);
  }
}
