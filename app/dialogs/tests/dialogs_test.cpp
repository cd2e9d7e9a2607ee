#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/dialogs/advanceset.h"
#include "app/dialogs/putpassdlg.h"
#include "app/dialogs/setting.h"
#include "app/flashdatabase.h"
#include "app/stringtable.h"
#include "app/window/colorbutton.h"
#include "device/inifile.h"
#include "platform/paths.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kFlashDb =
    "[K9F2G08]\nFLASH_ID=ECDA\n[USER_SETTINGS]\nX=1\n[K9F2G08U0A]\nFLASH_ID=ECDA10\n";

// Settings with every partition row on and the fixed-capacity table in use.
constexpr const char* kConfig =
    "[USER_CONFIG]\nCHUNNEL_NUM=1\nAUTO_DETECT_FLASH=0\nFLASH_NAME=K9F2G08U0A\nSCAN_LEVEL=0\n"
    "VENDOR_ID=1234\nPRODUCT_ID=abcd\nVENDOR_NAME=Acme\nPRODUCT_NAME=Stick\nCREATE_SN_TYPE=2\n"
    "USB_SN_FIXED=SN\nUSB_SN_MAX=900\nUSB_SN_MIN=1\nDISK_TYPE=0\nFIX_CAP_ENABLE=1\n"
    "FIX_CAP_ENABLE1=1\nFIX_CAPACITY1=4000\nACTUAL_CAPACITY1=3000\nFIX_COLOR1=255\n"
    "PART1_TYPE=1\nPART1_FILE_CHECK=1\nPART1_FILE_PATH=/srv/one/\nPART1_LABEL=ONE\n"
    "PART_RATE=500\nLOAD_LABEL=0\nDUPLER_PASSWORD=Pass\nDOWNLOAD_POS2=1\n";

class DialogTest : public ::testing::Test {
 protected:
  DialogTest() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("dupler_dialogs_" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Flash.ini") << kFlashDb;
    std::ofstream(dir / "Config.ini") << kConfig;
    EXPECT_NE(config.SetPath((dir / "Config.ini").c_str()), 0);
    EXPECT_NE(flashDb.SetPath((dir / "Flash.ini").c_str()), 0);
  }
  ~DialogTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string ConfigText() const { return ReadFile(dir / "Config.ini"); }
  std::string Key(const char* key) {
    char buffer[1024];
    config.GetString("USER_CONFIG", key, "<missing>", buffer, sizeof buffer);
    return buffer;
  }

  std::unique_ptr<CSetting> Open(uint32_t okEnabled = 1, uint32_t lang = kLangEnglish) {
    auto d = std::make_unique<CSetting>(config, flashDb, "", okEnabled, lang);
    d->showMessage = [this](const SettingsMessage& m) { messages.push_back(m); };
    d->show();
    return d;
  }
  template <class T>
  static T* Get(const CSetting& d, int id) {
    T* w = dynamic_cast<T*>(d.Control(id));
    EXPECT_NE(w, nullptr) << id;
    return w;
  }
  // Check boxes and radio buttons take clicks on their box and caption only:
  // click near their left edge, not in the middle of a wide row.
  static void Click(const CSetting& d, int id) {
    QAbstractButton* b = Get<QAbstractButton>(d, id);
    const bool boxed = qobject_cast<QCheckBox*>(b) || qobject_cast<QRadioButton*>(b);
    QTest::mouseClick(b, Qt::LeftButton, {}, boxed ? QPoint(6, b->height() / 2) : QPoint());
  }

  std::filesystem::path dir;
  CIniFile config, flashDb;
  std::vector<SettingsMessage> messages;
};

TEST_F(DialogTest, OkWithoutChangesKeepsEveryKey) {
  // The first OK adds the keys the fixture leaves out; a second OK changes nothing.
  auto first = Open();
  Click(*first, kIdOk);
  EXPECT_EQ(first->result(), QDialog::Accepted);
  std::istringstream lines(kConfig);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    EXPECT_EQ(Key(line.substr(0, eq).c_str()), line.substr(eq + 1)) << line;
  }
  const std::string full = ConfigText();
  EXPECT_EQ(full.rfind(kConfig, 0), 0u);  // the fixture's lines stay first, in place

  auto d = Open();
  EXPECT_EQ(Get<QComboBox>(*d, kIdFlashType)->currentText(), "K9F2G08U0A");
  EXPECT_EQ(Get<QComboBox>(*d, kIdFlashType)->count(), 2);  // USER_SETTINGS left out
  Click(*d, kIdOk);
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(ConfigText(), full);
}

TEST_F(DialogTest, EditedValuesAreWrittenAndCancelWritesNothing) {
  {
    auto d = Open();
    QLineEdit* name = Get<QLineEdit>(*d, kIdVendorName);
    name->clear();
    QTest::keyClicks(name, "Beta");
    Get<QComboBox>(*d, kIdScanMode)->setCurrentIndex(11);  // "Original logo"
    d->reject();
    EXPECT_EQ(ConfigText(), kConfig);
  }
  auto d = Open();
  QLineEdit* name = Get<QLineEdit>(*d, kIdVendorName);
  name->clear();
  QTest::keyClicks(name, "Beta");
  Get<QComboBox>(*d, kIdScanMode)->setCurrentIndex(11);
  Click(*d, kIdOk);
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(Key("VENDOR_NAME"), "Beta");
  EXPECT_EQ(Key("SCAN_LEVEL"), "11");
}

TEST_F(DialogTest, OkStaysOffWhilePortsRun) {
  auto d = Open(0);
  EXPECT_FALSE(Get<QPushButton>(*d, kIdOk)->isEnabled());

  // Opened while idle; a port started before OK was pressed.
  auto e = Open(1);
  uint32_t idle = 1;
  e->noPortRunning = [&idle] { return idle; };
  Get<QLineEdit>(*e, kIdVendorName)->setText("Changed");
  idle = 0;
  Click(*e, kIdOk);
  EXPECT_NE(e->result(), QDialog::Accepted);
  EXPECT_FALSE(Get<QPushButton>(*e, kIdOk)->isEnabled());
  EXPECT_EQ(ConfigText(), kConfig);
}

TEST_F(DialogTest, FailedCheckKeepsTheDialogOpenWithFocus) {
  auto d = Open();
  Get<QLineEdit>(*d, kIdProductName)->clear();
  Click(*d, kIdOk);
  EXPECT_NE(d->result(), QDialog::Accepted);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "PNAME must not Null!");
  EXPECT_EQ(messages[0].caption, "Warning");
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(ConfigText(), kConfig);
}

TEST_F(DialogTest, HexFieldsRefuseOtherCharactersAsTyped) {
  auto d = Open();
  QLineEdit* vid = Get<QLineEdit>(*d, kIdVendorId);
  vid->clear();
  QTest::keyClicks(vid, "12ab");
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(vid->text(), "12ab");  // lower case kept as typed
  vid->clear();
  QTest::keyClicks(vid, "12g");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Please input Hex number(0-9, A-F)!");
  EXPECT_EQ(vid->text(), "");
}

TEST_F(DialogTest, SliderAndDiskTypeDriveThePartitionControls) {
  auto d = Open();
  QSlider* slider = Get<QSlider>(*d, kIdPartRate);
  slider->setValue(0);
  EXPECT_FALSE(d->Control(kIdPart1Label)->isEnabled());
  EXPECT_TRUE(d->Control(kIdPart2Label)->isEnabled());
  EXPECT_EQ(Get<QLabel>(*d, kIdRateReadout1)->text(), "0");
  EXPECT_EQ(Get<QLabel>(*d, kIdRateReadout2)->text(), "1000");
  slider->setValue(1000);
  EXPECT_TRUE(d->Control(kIdPart1Label)->isEnabled());
  EXPECT_TRUE(d->Control(kIdPart1FilePath)->isEnabled());
  EXPECT_FALSE(d->Control(kIdPart2Label)->isEnabled());

  EXPECT_FALSE(d->Control(kIdPassWord)->isEnabled());
  Click(*d, kIdDiskEncrypt);
  EXPECT_TRUE(d->Control(kIdPassWord)->isEnabled());
  EXPECT_EQ(Get<QComboBox>(*d, kIdPart1Type)->currentIndex(), 0);
  EXPECT_TRUE(d->Control(kIdEncryptAreaLabel)->isVisible());
  Click(*d, kIdPart1CapCheck);
  EXPECT_FALSE(d->Control(kIdPartRate)->isVisible());
  EXPECT_FALSE(d->Control(kIdEncryptAreaLabel)->isVisible());
  EXPECT_TRUE(d->Control(kIdPart1Capacity)->isEnabled());

  EXPECT_TRUE(d->Control(kIdFlashType)->isEnabled());
  Click(*d, kIdDisableAutoDetect);
  EXPECT_FALSE(d->Control(kIdFlashType)->isEnabled());
  EXPECT_FALSE(d->Control(kIdChipsNum)->isEnabled());
}

TEST_F(DialogTest, ChoosersKeepOldValuesOnCancel) {
  auto d = Open();
  std::string folder;
  d->chooseFolder = [&folder] { return folder; };
  Click(*d, kIdPart1Browse);  // cancelled
  EXPECT_EQ(Get<QLineEdit>(*d, kIdPart1FilePath)->text(), "/srv/one/");
  folder = "/srv/two";
  Click(*d, kIdPart1Browse);
  EXPECT_EQ(Get<QLineEdit>(*d, kIdPart1FilePath)->text(), "/srv/two/");

  Click(*d, kIdDiskAutorun);
  std::string start, iso;
  d->chooseIsoFile = [&](const std::string& s) {
    start = s;
    return iso;
  };
  Click(*d, kIdIsoBrowse);
  EXPECT_EQ(Get<QLineEdit>(*d, kIdIsoFile)->text(), "");
  EXPECT_EQ(start, platform::Paths::ProgramDir() + "AUTORUN/");
  iso = platform::Paths::ProgramDir() + "AUTORUN/A.ISO";
  Click(*d, kIdIsoBrowse);
  EXPECT_EQ(Get<QLineEdit>(*d, kIdIsoFile)->text(), "AUTORUN/A.ISO");
  iso = "/elsewhere/B.ISO";
  Click(*d, kIdIsoBrowse);
  EXPECT_EQ(Get<QLineEdit>(*d, kIdIsoFile)->text(), "/elsewhere/B.ISO");
}

TEST_F(DialogTest, ColourButtonsWorkOnlyWithFixedCapacityOn) {
  auto d = Open();
  int asked = 0;
  d->chooseColor = [&asked](uint32_t) -> std::optional<uint32_t> {
    ++asked;
    return 0x00123456;
  };
  Click(*d, kIdColorButton1 + 1);
  Click(*d, kIdOk);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Get<CColorButton>(*d, kIdColorButton1 + 1)->GetFaceColor(), 0x00123456u);
  EXPECT_EQ(Get<CColorButton>(*d, kIdColorButton1)->GetFaceColor(), 255u);
  EXPECT_EQ(Key("FIX_COLOR2"), std::to_string(0x00123456));
  EXPECT_EQ(Key("FIX_COLOR1"), "255");

  std::ofstream(dir / "Config.ini") << "[USER_CONFIG]\nFIX_CAP_ENABLE=0\n";
  auto e = Open();
  e->chooseColor = d->chooseColor;
  Click(*e, kIdColorButton1);
  EXPECT_EQ(asked, 1);
}

TEST_F(DialogTest, HiddenAdvanceButtonStillOpensItsDialog) {
  auto d = Open();
  EXPECT_FALSE(d->Control(kIdAdvance)->isVisible());
  int opened = 0;
  d->openAdvance = [&opened] { ++opened; };
  d->Control(kIdAdvance)->show();
  Click(*d, kIdAdvance);
  EXPECT_EQ(opened, 1);
}

TEST_F(DialogTest, ChineseLayoutShowsTheCacheBox) {
  auto zh = Open(1, kLangChinese);
  EXPECT_TRUE(zh->Control(kIdCacheSwitch)->isVisible());
  EXPECT_EQ(Get<QComboBox>(*zh, kIdScanMode)->itemText(11), "原厂标志");
  auto en = Open(1, kLangEnglish);
  EXPECT_FALSE(en->Control(kIdCacheSwitch)->isVisible());
  EXPECT_EQ(Get<QComboBox>(*en, kIdScanMode)->itemText(11), "Original logo");
}

// Which font stands in for a family the dialog asks for, for one scope ("":
// fontconfig's own choice).
class StandIn {
 public:
  StandIn(const char* family, const char* standIn) : family_(QString::fromUtf8(family)) {
    if (*standIn) QFont::insertSubstitution(family_, QString::fromUtf8(standIn));
  }
  ~StandIn() { QFont::removeSubstitutions(family_); }

 private:
  QString family_;
};

// With the shipped flash database and a name of 27 characters, the dialog
// keeps room for a window frame on an 800 x 600 screen, whichever font
// stands in for the one it asks for: at that place OK and Cancel are in
// view and every control can be scrolled to, showing its whole caption.
TEST_F(DialogTest, FitsAnEightHundredBySixHundredScreenInBothLanguages) {
  const std::string longName = "NAND-FLASH-NAME-OF-27-CHARS";
  ASSERT_EQ(longName.size(), 27u);
  const std::string shipped = (dir / "Shipped.ini").string();
  ASSERT_EQ(ConvertFlashDatabase((platform::Paths::ProgramDir() + "CFG/Flash.vh").c_str(),
                                 shipped.c_str()),
            1);
  std::vector<std::string> shippedNames;
  {
    CIniFile db(shipped.c_str());
    std::vector<char> names(64 * 1024);
    db.GetSectionNames(names.data(), uint32_t(names.size()));
    for (const char* n = names.data(); *n; n += strlen(n) + 1) shippedNames.push_back(n);
  }
  ASSERT_FALSE(shippedNames.empty());
  std::ofstream(dir / "Flash.ini")
      << ReadFile(shipped) << "\n[" << longName << "]\nFLASH_ID=2C48\n";
  config.WriteString("USER_CONFIG", "FLASH_NAME", longName.c_str());
  config.WriteString("USER_CONFIG", "DISK_TYPE", "1");  // the area labels shown too
  CIniFile shippedDb(shipped.c_str());

  // Where the dialog goes on that screen, with room for a usual frame
  // round it: borders of 4 pixels and a title bar of 22.
  const QRect screen(0, 0, 800, 600);
  const QRect place = CSetting::SmallScreenPlace(screen.size(), screen, CSetting::kFrameRoom);
  ASSERT_TRUE(screen.contains(QRect(place.topLeft(), place.size() + QSize(8, 26))));
  struct FontSet {
    uint32_t lang;
    const char* family;   // what the dialog asks for
    const char* standIn;  // what stands in for it
    const char* package;
    bool scrolls;  // its groups need more height than the screen has
  } sets[] = {
      // The metric twin of Times New Roman.
      {kLangEnglish, "Times New Roman", "Liberation Serif", "fonts-liberation2", false},
      // Without it: wider letters.
      {kLangEnglish, "Times New Roman", "DejaVu Serif", "fonts-dejavu-core", false},
      // Ghostscript's fonts: Times' widths, taller lines.
      {kLangEnglish, "Times New Roman", "Nimbus Roman", "fonts-urw-base35", true},
      {kLangChinese, "宋体", "", "", false},
      {kLangChinese, "宋体", "WenQuanYi Micro Hei", "fonts-wqy-microhei", false},
  };
  for (const FontSet& set : sets) {
    SCOPED_TRACE(std::string(set.family) + " as " + (*set.standIn ? set.standIn : "chosen"));
    StandIn standIn(set.family, set.standIn);
    auto d = Open(1, set.lang);
    if (*set.standIn) {
      ASSERT_EQ(QFontInfo(d->font()).family().toStdString().rfind(set.standIn, 0), 0u)
          << "install " << set.package;
    }
    // A long name in the database widens neither the list nor the dialog;
    // the list that drops down shows it whole.
    CSetting plain(config, shippedDb, "", 1, set.lang);
    plain.show();
    EXPECT_EQ(d->sizeHint().width(), plain.sizeHint().width());
    auto* type = Get<QComboBox>(*d, kIdFlashType);
    EXPECT_EQ(type->currentText().toStdString(), longName);
    type->showPopup();
    EXPECT_GE(type->view()->width(),
              type->fontMetrics().horizontalAdvance(QString::fromStdString(longName)));
    type->hidePopup();

    // At the size it asks for nothing scrolls; with a frame round it that
    // size fits the screen unless the stand-in's lines are taller.
    auto* area = d->findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    const QSize natural = d->sizeHint();
    EXPECT_EQ(d->size(), natural) << "opened on a screen with room for it";
    d->resize(natural);
    QApplication::processEvents();
    EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(area->verticalScrollBar()->isVisible());
    EXPECT_LE(natural.width(), place.width());
    EXPECT_EQ(natural.height() > place.height(), set.scrolls);

    d->setGeometry(place);
    QApplication::processEvents();
    // The shipped names show whole in the list's field.
    QStyleOptionComboBox option;
    option.initFrom(type);
    option.frame = true;
    const QRect field = type->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                      QStyle::SC_ComboBoxEditField, type);
    for (const std::string& name : shippedNames)
      EXPECT_LE(type->fontMetrics().horizontalAdvance(QString::fromStdString(name)), field.width())
          << name;

    // OK and Cancel: in view below the groups, whatever these scroll.
    auto* buttons = d->findChild<QDialogButtonBox*>();
    ASSERT_EQ(buttons->buttons().size(), 2) << "OK and Cancel";
    for (QAbstractButton* b : buttons->buttons()) {
      EXPECT_TRUE(b->isVisible());
      EXPECT_FALSE(area->isAncestorOf(b));
      EXPECT_TRUE(d->rect().contains(QRect(b->mapTo(d.get(), QPoint(0, 0)), b->size())));
    }
    EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
    EXPECT_EQ(area->verticalScrollBar()->isVisible(), set.scrolls);

    // Every control can be brought into view, whole.
    for (QWidget* w : d->findChildren<QWidget*>()) {
      const bool control = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                           qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w) ||
                           qobject_cast<QSlider*>(w);
      if (!control || !w->isVisible() || qobject_cast<QScrollBar*>(w->parentWidget())) continue;
      const std::string what =
          w->objectName().toStdString() + " " + w->property("text").toString().toStdString();
      if (area->widget()->isAncestorOf(w)) {
        area->ensureWidgetVisible(w, 0, 0);
        const QRect at(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(area->viewport()->rect().contains(at)) << what;
      } else {
        EXPECT_TRUE(d->rect().contains(QRect(w->mapTo(d.get(), QPoint(0, 0)), w->size()))) << what;
      }
      if (qobject_cast<QLineEdit*>(w)) {
        EXPECT_GE(w->width(), 48) << what;
      } else if (auto* b = qobject_cast<QPushButton*>(w)) {
        // A push button may be narrower than the style's usual width, not
        // than its caption.
        EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text()) + 6) << what;
        EXPECT_GE(b->height(), b->minimumSizeHint().height()) << what;
      } else if (!qobject_cast<QSlider*>(w)) {
        EXPECT_GE(w->width(), w->sizeHint().width()) << what;
        EXPECT_GE(w->height(), w->minimumSizeHint().height()) << what;
      }
    }
  }
}

// On an 800 x 600 screen the dialog would go to (8, 8) with 800 x 600, which
// puts its right and bottom 8 pixels, OK and Cancel among them, off the
// screen: it takes the corner of the screen's room instead.
TEST(SettingsPlace, OnAnEightHundredBySixHundredScreenTheDialogStaysOnIt) {
  struct Case {
    QSize screen;
    QRect available;
    QSize frame;
    QRect place;
  } cases[] = {
      {{800, 600}, {0, 0, 800, 600}, {0, 0}, {0, 0, 800, 600}},
      {{800, 600}, {0, 0, 800, 570}, {8, 30}, {0, 0, 792, 540}},  // a panel and a frame
      {{800, 600}, {40, 0, 760, 600}, {0, 0}, {40, 0, 760, 600}},
      {{1024, 768}, {0, 0, 1024, 768}, {0, 0}, {}},  // larger screens: where the system puts it
  };
  for (const Case& c : cases)
    EXPECT_EQ(CSetting::SmallScreenPlace(c.screen, c.available, c.frame), c.place)
        << c.available.width() << "x" << c.available.height();
}

// Elsewhere the dialog opens at the size it asks for where the room allows;
// on a screen lower than that its groups scroll.
TEST(SettingsPlace, OnALowScreenTheDialogTakesTheRoom) {
  EXPECT_EQ(CSetting::OpeningSize({760, 610}, {0, 0, 1280, 1024}, {8, 32}), QSize(760, 610));
  EXPECT_EQ(CSetting::OpeningSize({760, 610}, {0, 24, 1024, 576}, {8, 32}), QSize(760, 544));
}

TEST_F(DialogTest, PasswordDialog) {
  std::vector<SettingsMessage> shown;
  auto open = [&] {
    auto p = std::make_unique<CputPassDlg>(config, kLangEnglish);
    p->showMessage = [&shown](const SettingsMessage& m) { shown.push_back(m); };
    p->show();
    return p;
  };
  auto p = open();
  EXPECT_EQ(p->passwordEdit()->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(p->newPasswordEdit()->isEnabled());
  QTest::keyClicks(p->passwordEdit(), "pass");
  p->accept();
  EXPECT_NE(p->result(), QDialog::Accepted);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Password  Error !!");
  EXPECT_EQ(shown[0].caption, "Error");

  p->passwordEdit()->setText("Pass");
  QTest::mouseClick(p->changeModeBox(), Qt::LeftButton, {},
                    QPoint(6, p->changeModeBox()->height() / 2));
  EXPECT_TRUE(p->newPasswordEdit()->isEnabled());
  QTest::keyClicks(p->newPasswordEdit(), "New");
  QTest::keyClicks(p->confirmPasswordEdit(), "Nex");
  p->accept();
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(Key("DUPLER_PASSWORD"), "Pass");
  p->confirmPasswordEdit()->setText("New");
  p->accept();
  EXPECT_EQ(p->result(), QDialog::Accepted);
  EXPECT_EQ(Key("DUPLER_PASSWORD"), "New");

  auto q = open();
  QTest::keyClicks(q->passwordEdit(), std::string(20, 'x').c_str());
  EXPECT_EQ(q->passwordEdit()->text().size(), 16);
}

TEST_F(DialogTest, AdvanceDialog) {
  {
    CAdvanceSet a(config, kLangEnglish);
    EXPECT_FALSE(a.insertDiskBox()->isChecked());
    EXPECT_TRUE(a.scanDiskBox()->isChecked());
    a.insertDiskBox()->setChecked(true);
    a.reject();
    EXPECT_EQ(ConfigText(), kConfig);
  }
  CAdvanceSet a(config, kLangEnglish);
  a.insertDiskBox()->setChecked(true);
  a.scanDiskBox()->setChecked(false);
  a.accept();
  EXPECT_EQ(Key("DOWNLOAD_POS1"), "1");
  EXPECT_EQ(Key("DOWNLOAD_POS2"), "0");
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // English texts unless a test asks for Chinese.
  qunsetenv("LC_ALL");
  qunsetenv("LC_MESSAGES");
  qputenv("LANG", "C");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
