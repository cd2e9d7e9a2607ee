/*
 * Builds the large settings dialog and mirrors a SettingsForm into its controls and back. Each
 * interactive control and readout is registered in controls_ under an id: ToWidgets fills the
 * widgets from form_, FromWidgets reads them back, and Refresh asks ComputeControlStates which ids
 * are enabled and visible. A user edit runs FromWidgets then Refresh unless filling_ is set. File,
 * folder, colour and message pop-ups and the port-running check go through replaceable function
 * members, and OK hands the form to AcceptSettings, which checks and stores it.
 */
#include "app/dialogs/setting.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include "app/dialogs/advanceset.h"
#include "app/stringtable.h"
#include "app/window/colorbutton.h"
#include "device/inifile.h"
#include "platform/paths.h"

namespace {

// Both texts are read as UTF-8 by the caption helper in Build.
struct Caption {
  const char* en;
  const char* zh;
};

// Captions of the controls that have one, English / Chinese.
const std::map<int, Caption>& Captions() {
  // Built once, on the first call, as a function-local static; an id missing from the map gets an
  // empty caption rather than an error.
  static const std::map<int, Caption> captions = {
      {kIdFlashType, {"Flash Type", "Flash 类型"}},
      {kIdChipsNum, {"Flash Num", "Flash片数"}},
      {kIdChannel, {"Channel", "通道数"}},
      {kIdDisableAutoDetect, {"Disable Auto Detect", "禁止自动检测"}},
      {kIdScanMode, {"Scan Mode", "扫描方式"}},
      {kIdEccCount, {"ECC", "ECC位数"}},
      {kIdKeepLastEcc, {"Keep Ecc", "保持上次ECC值"}},
      {kIdReserveBadTable, {"Reserve BadBlkTable", "保留坏块表"}},
      {kIdFactoryBadFlag, {"Factory bad block flag", "打上原厂坏块标记"}},
      {kIdAdvanceScan, {"Advance Scan", "增强扫描"}},
      {kIdVendorId, {"VendorID", "厂商ID"}},
      {kIdVendorName, {"Vendor Info", "厂商名称"}},
      {kIdProductId, {"ProductID", "产品ID"}},
      {kIdProductName, {"Product Info", "产品名称"}},
      {kIdLedIdle, {"Ready", "空闲状态"}},
      {kIdLedBusy, {"Busy", "忙碌状态"}},
      {kIdDiskNormal, {"Normal Disk", "普通盘"}},
      {kIdDiskEncrypt, {"Encrypt Disk", "加密盘"}},
      {kIdDiskAutorun, {"Autorun Disk", "Autorun盘"}},
      {kIdDiskReboot, {"Reboot Disk", "启动盘"}},
      {kIdDiskCustom, {"", "自定义盘"}},
      {kIdLoadLabel, {"Logon Label:", "登陆区卷标"}},
      {kIdCdLabel, {"Cdrom Label:", "光盘卷标"}},
      {kIdRebootType, {"Type:", "启动方式"}},
      {kIdPassWord, {"PWD:", "密码"}},
      {kIdIsoFile, {"ISO", "ISO"}},
      {kIdSdCapacity, {"Logon Cap:", "登陆区容量"}},
      {kIdCdCapacity, {"Cdrom Cap:", "光盘容量"}},
      {kIdOptimize, {"Optimize Option", "优化模式"}},
      {kIdLevelOption, {"Level Option", "级别选项"}},
      {kIdPriority, {"Priority Option", "优先模式"}},
      {kIdEccFineTuning, {"Adjustment Ecc", "ECC微调"}},
      {kIdCacheSwitch, {"Cache Program", "Cache编程"}},
      {kIdSaveBadTable, {"Save BadBlkTable To Text File", "存储坏块表到文本文件"}},
      {kIdSnType, {"Create Type:", "生成方式"}},
      {kIdSnFixed, {"Fixed Val:", "固定值/前缀"}},
      {kIdSnMin, {"Increase Val:", "递增"}},
      {kIdAutoProduct, {"Auto Product", "插入设备自动量产"}},
      {kIdPopUpDisk, {"Auto popup disk", "量产完成后自动弹出设备"}},
      {kIdHighFormat, {"HighFormat Option:", "高格选项:"}},
      {kIdBadBlockCheck, {"Stress:", "坏磁区百分比"}},
      {kIdBackupNum, {"ExBuffer", "替换块数"}},
      {kIdPart1Type, {"Type:", "盘类型"}},
      {kIdPart2Type, {"Type:", "盘类型"}},
      {kIdPart1Fat, {"File System:", "文件系统"}},
      {kIdPart2Fat, {"File System:", "文件系统"}},
      {kIdPart1Label, {"Label:", "卷标"}},
      {kIdPart2Label, {"Label:", "卷标"}},
      {kIdPart1ReadOnly, {"Parttion1 ReadOnly", "写保护"}},
      {kIdPart2ReadOnly, {"Parttion2 ReadOnly", "写保护"}},
      {kIdPart1FileCheck, {"Partition1 File:", "拷贝文件"}},
      {kIdPart2FileCheck, {"Partition2 File:", "拷贝文件"}},
      {kIdPart1CapCheck, {"Partition1 Cap:", "分区1容量"}},
      {kIdFixCapEnable,
       {"Setup Fixed Capacity (1 ------- 8 Sort from Max to Min , Units: MB )",
        "固定容量设置 (1 ------ 8从大到小顺序，单位MB， 0为不固定容量 )"}},
      {kIdEncryptAreaLabel, {"Encrypt Area", "加密区"}},
      {kIdNormalAreaLabel, {"Normal Area", "普通区"}},
      {kIdPerMille1, {"‰", "‰"}},
      {kIdPerMille2, {"‰", "‰"}},
      {kIdAdvance, {"Advance", "Advance"}},
  };
  return captions;
}

// Short converters between Qt strings and the std::string used by the settings rules.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Stored colours are packed with red in the low byte and blue in bits 16 to 23. For example
// 0x00FF8000 gives red 0x00, green 0x80 and blue 0xFF, and ToBgr packs those back into the same
// value, dropping any alpha.
QColor FromBgr(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
uint32_t ToBgr(const QColor& c) {
  return static_cast<uint32_t>(c.red()) | static_cast<uint32_t>(c.green()) << 8 |
         static_cast<uint32_t>(c.blue()) << 16;
}

// A scroll area as large as its contents want: the groups scroll only where
// the dialog is given less room than that (a plain QScrollArea asks for
// little more than a dozen lines).
class GroupsArea : public QScrollArea {
 public:
  // Adds the frame on both sides to the contents' own hint; with no widget set, the hint is the
  // frame alone.
  QSize sizeHint() const override {
    const int f = 2 * frameWidth();
    return (widget() ? widget()->sizeHint() : QSize()) + QSize(f, f);
  }
};

// Edits with a typing limit: a longer stored text is shown whole rather than
// cut (Qt cuts the text to the limit), so opening and OK never shorten a key.
void LimitText(QLineEdit* edit, int limit) {
  // Example: limit 5 with stored text "123456" gives a maximum of 6, so the whole text stays; with
  // "12" the maximum is 5. The limit is taken from the current text, so this must run after
  // setText.
  edit->setMaxLength(std::max(limit, static_cast<int>(edit->text().size())));
}

}  // namespace

CSetting::CSetting(CIniFile& config, CIniFile& flashDb, const std::string& flashName,
                   uint32_t okEnabled, uint32_t langId, QWidget* parent)
    : QDialog(parent), config_(config), okEnabled_(okEnabled), langId_(langId) {
  // The default reports the flag given at construction, which OnOK clears once it learns a
  // production is running.
  noPortRunning = [this] { return okEnabled_; };
  showMessage = [this](const SettingsMessage& m) {
    const QString caption =
        m.caption.empty() ? QApplication::applicationDisplayName() : Q(m.caption);
    // Maps the rule layer's icon to Qt's; any icon other than error or warning shows none.
    const QMessageBox::Icon icon = m.icon == SettingsIcon::kError     ? QMessageBox::Critical
                                   : m.icon == SettingsIcon::kWarning ? QMessageBox::Warning
                                                                      : QMessageBox::NoIcon;
    QMessageBox box(icon, caption, Q(m.text), QMessageBox::Ok, this);
    box.exec();
  };
  chooseIsoFile = [this](const std::string& start) {
    // Qt's own file dialog is used instead of the platform one; cancelling returns an empty
    // string, which BrowseIsoFile takes as no choice.
    return S(QFileDialog::getOpenFileName(this, QString(), Q(start),
                                          "ISO Files (*.ISO *.iso);;All Files (*)", nullptr,
                                          QFileDialog::DontUseNativeDialog));
  };
  chooseFolder = [this] {
    return S(QFileDialog::getExistingDirectory(this, "Please Select a Folder As Path: "));
  };
  // Returns nullopt when the colour dialog is cancelled, which gives an invalid QColor; the colour
  // goes in and out in the packed form kept in the form.
  chooseColor = [this](uint32_t colour) -> std::optional<uint32_t> {
    const QColor c = QColorDialog::getColor(FromBgr(colour), this);
    if (!c.isValid()) return std::nullopt;
    return ToBgr(c);
  };
  // The advance dialog reads and writes the shared configuration itself, so nothing from it comes
  // back into form_.
  openAdvance = [this] {
    CAdvanceSet advance(config_, langId_, this);
    advance.exec();
  };

  setWindowTitle("Setting");
  const bool zh = langId_ == kLangChinese;
  // Set before Build, so the children created there inherit this font and their size hints are
  // measured with it.
  setFont(QFont(zh ? "宋体" : "Times New Roman", 9));
  // Order matters: Build registers the controls that LoadSettings fills, and OnInitDialog's
  // Refresh needs the filled form.
  Build();
  LoadSettings(flashDb, flashName);
  OnInitDialog();
}

void CSetting::LoadSettings(CIniFile& flashDb, const std::string& flashName) {
  // The global-scope call reaches the free rule function of the same name, not this member.
  form_ = ::LoadSettings(config_, flashDb, flashName);
  ToWidgets();
}

// Only a screen of exactly 800 by 600 gets a placement; any other size returns an empty rectangle,
// which showEvent takes to mean leave the window where it is. Example: an available area of 0,0
// 800x560 and a 10x30 frame: the 810x630 framed rectangle at 8,8 does not fit, so the place moves
// to 0,0 and shrinks to 790x530.
QRect CSetting::SmallScreenPlace(const QSize& screen, const QRect& available, const QSize& frame) {
  if (screen != QSize(800, 600)) return {};
  QRect place(QPoint(8, 8), QSize(800, 600));
  const QRect withFrame(place.topLeft(), place.size() + frame);
  if (!available.contains(withFrame)) {
    place.moveTopLeft(available.topLeft());
    place.setSize(place.size().boundedTo(available.size() - frame));
  }
  return place;
}

// Bounds each dimension on its own. With 1024x740 available and a 10x30 frame, a wanted 900x700
// stays 900x700, while a wanted 1100x760 becomes 1014x710.
QSize CSetting::OpeningSize(const QSize& wanted, const QRect& available, const QSize& frame) {
  return wanted.boundedTo(available.size() - frame);
}

// Only the enabled and visible states are set here; LoadSettings has already filled the widgets.
void CSetting::OnInitDialog() { Refresh(); }

void CSetting::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Placement happens once, on the first show; later shows keep the window wherever the user left
  // it.
  if (placed_) return;
  placed_ = true;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  // The frame is known only once the window is on the screen; until then
  // the room a usual one takes.
  const QSize frame = (frameGeometry().size() - geometry().size()).expandedTo(kFrameRoom);
  // What the groups want with the hidden controls left out: the layouts
  // learn it from their pending requests.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // Makes the scroll area take its hint again from the groups' new size before the dialog's
  // sizeHint is read.
  area_->updateGeometry();
  resize(OpeningSize(sizeHint(), screen->availableGeometry(), frame));
  const QRect place =
      SmallScreenPlace(screen->geometry().size(), screen->availableGeometry(), frame);
  // On an 800 by 600 screen, the small-screen placement overrides the size that was just set.
  if (!place.isEmpty()) {
    move(place.topLeft());
    resize(place.size());
  }
}

// Returns null for an id Build never registered. Callers here cast the result straight to a widget
// type, so each id they pass must be one that Build registered with that type.
QWidget* CSetting::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// Creates every control once, registers the interactive ones and the readouts in controls_ by id,
// and lays out the groups; no values are set here, since ToWidgets does that.
void CSetting::Build() {
  const bool zh = langId_ == kLangChinese;
  auto text = [zh](int id) -> QString {
    auto it = Captions().find(id);
    if (it == Captions().end()) return {};
    return QString::fromUtf8(zh ? it->second.zh : it->second.en);
  };
  // The object name is "id" followed by the number, and controls_ keeps the pointer for Control,
  // ToWidgets, FromWidgets and Refresh.
  auto name = [this](QWidget* w, int id) {
    w->setObjectName(QString("id%1").arg(id));
    controls_[id] = w;
    return w;
  };
  // Shared handler for value changes. While ToWidgets is filling, filling_ makes it do nothing;
  // otherwise the whole form is read back and the states are recomputed.
  auto changed = [this] {
    if (filling_) return;
    FromWidgets();
    Refresh();
  };
  auto combo = [&](int id) {
    auto* c = new QComboBox;
    // Items come from the rule layer for this id and language; ToWidgets later replaces the
    // flash-type items with the form's list.
    for (const std::string& item : SettingListItems(id, langId_)) c->addItem(Q(item));
    name(c, id);
    connect(c, &QComboBox::currentIndexChanged, this, changed);
    return c;
  };
  auto check = [&](int id) {
    auto* c = new QCheckBox(text(id));
    name(c, id);
    connect(c, &QCheckBox::toggled, this, changed);
    return c;
  };
  auto edit = [&](int id) {
    auto* e = new QLineEdit;
    name(e, id);
    connect(e, &QLineEdit::textChanged, this, changed);
    return e;
  };
  auto label = [&](int id) {
    auto* l = new QLabel(text(id));
    name(l, id);
    return l;
  };
  auto button = [&](int id, const QString& caption) {
    auto* b = new QPushButton(caption);
    name(b, id);
    return b;
  };
  // A row "caption: control" in a grid.
  auto row = [&](QGridLayout* g, int r, int col, int id, QWidget* w) {
    auto* l = new QLabel(text(id));
    g->addWidget(l, r, col);
    g->addWidget(w, r, col + 1);
    // A hidden control hides its caption with it.
    l->setObjectName(QString("caption%1").arg(id));
  };

  // The dialog and a window frame round it fit an 800 x 600 screen in both
  // languages: tight group boxes in three columns, the partitions side by
  // side in one box, the fixed capacities along the bottom.
  auto tight = [](QGridLayout* g) {
    g->setContentsMargins(2, 2, 2, 2);
    g->setHorizontalSpacing(3);
    g->setVerticalSpacing(2);
    return g;
  };
  // A short number or name: no wider than its text needs.
  auto narrow = [](QWidget* w, int width) {
    w->setMaximumWidth(width);
    return w;
  };

  auto* flash = new QGroupBox("Flash Setting");
  {
    // Short lists share their rows: chips and channels, ECC and keeping it.
    auto* g = tight(new QGridLayout(flash));
    // Moves the control to span columns 1 to 3 of the four-column grid, across the space that two
    // short rows split between them.
    auto spanned = [&](int r, int id, QWidget* w) {
      row(g, r, 0, id, w);
      g->removeWidget(w);
      g->addWidget(w, r, 1, 1, 3);
    };
    // The names set no width: a long one would push OK and Cancel off a
    // small screen. The width, counted in the font's 'X', holds the names the
    // database ships (15 characters, mostly capitals; against its 'X' the
    // Chinese layout's font draws them one wider). The list that drops down
    // is as wide as its longest name.
    auto* type = combo(kIdFlashType);
    // The width comes from setMinimumContentsLength instead of from the items, and the zero icon
    // size keeps icon room out of that width.
    type->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    type->setMinimumContentsLength(zh ? 15 : 14);
    type->setIconSize({0, 0});
    spanned(0, kIdFlashType, type);
    row(g, 1, 0, kIdChipsNum, combo(kIdChipsNum));
    row(g, 1, 2, kIdChannel, combo(kIdChannel));
    // Check boxes carry their own text, so they span the row with no caption cell.
    g->addWidget(check(kIdDisableAutoDetect), 2, 0, 1, 4);
    spanned(3, kIdScanMode, combo(kIdScanMode));
    row(g, 4, 0, kIdEccCount, combo(kIdEccCount));
    g->addWidget(check(kIdKeepLastEcc), 4, 2, 1, 2);
    g->addWidget(check(kIdReserveBadTable), 5, 0, 1, 4);
    g->addWidget(check(kIdFactoryBadFlag), 6, 0, 1, 4);
    g->addWidget(check(kIdAdvanceScan), 7, 0, 1, 4);
  }
  auto* maker = new QGroupBox("Manufacture Setting");
  {
    // The two ids, four digits each, share a row.
    auto* g = tight(new QGridLayout(maker));
    auto* ids = new QHBoxLayout;
    ids->setSpacing(3);
    for (int id : {kIdVendorId, kIdProductId}) {
      auto* l = new QLabel(text(id));
      l->setObjectName(QString("caption%1").arg(id));
      ids->addWidget(l);
      ids->addWidget(narrow(edit(id), 48));
      if (id == kIdVendorId) ids->addSpacing(6);
    }
    ids->addStretch(1);
    g->addLayout(ids, 0, 0, 1, 2);
    row(g, 1, 0, kIdVendorName, narrow(edit(kIdVendorName), 120));
    row(g, 2, 0, kIdProductName, narrow(edit(kIdProductName), 120));
    // textEdited fires only when the user types, not on setText from ToWidgets, so a stored bad id
    // raises no message when the dialog loads.
    connect(static_cast<QLineEdit*>(Control(kIdVendorId)), &QLineEdit::textEdited, this,
            [this] { CheckHexField(kIdVendorId); });
    connect(static_cast<QLineEdit*>(Control(kIdProductId)), &QLineEdit::textEdited, this,
            [this] { CheckHexField(kIdProductId); });
  }
  auto* led = new QGroupBox("LED State");
  {
    auto* g = tight(new QGridLayout(led));
    row(g, 0, 0, kIdLedIdle, combo(kIdLedIdle));
    row(g, 1, 0, kIdLedBusy, combo(kIdLedBusy));
  }
  auto* disk = new QGroupBox("Disk Setting");
  {
    auto* g = tight(new QGridLayout(disk));
    // Parented to the dialog; each radio gets its index 0 to 4, which is the diskType value in the
    // form.
    auto* radios = new QButtonGroup(this);
    for (int i = 0; i < 5; ++i) {
      auto* r = new QRadioButton(text(kIdDiskNormal + i));
      name(r, kIdDiskNormal + i);
      radios->addButton(r, i);
      // Two radios a row: even indices go in column 0, odd ones in column 1 spanning two columns,
      // and index 4 sits alone on row 2.
      g->addWidget(r, i / 2, i % 2 == 0 ? 0 : 1, 1, i % 2 == 0 ? 1 : 2);
    }
    // Only the button turned on acts. The form is read first so other edits are kept, and
    // ToWidgets then shows whatever SelectDiskType changed before Refresh.
    connect(radios, &QButtonGroup::idToggled, this, [this](int id, bool on) {
      if (!on || filling_) return;
      FromWidgets();
      SelectDiskType(form_, id);
      ToWidgets();
      Refresh();
    });
    auto wide = [&](int r, int id, QWidget* w) {
      row(g, r, 0, id, w);
      // The control takes the rest of the row.
      g->removeWidget(w);
      g->addWidget(w, r, 1, 1, 2);
    };
    wide(3, kIdLoadLabel, narrow(edit(kIdLoadLabel), 100));
    wide(4, kIdCdLabel, narrow(edit(kIdCdLabel), 100));
    wide(5, kIdRebootType, combo(kIdRebootType));
    wide(6, kIdPassWord, narrow(edit(kIdPassWord), 100));
    // The ISO row keeps column 2 free for the browse button instead of spanning it.
    row(g, 7, 0, kIdIsoFile, narrow(edit(kIdIsoFile), 90));
    auto* iso = narrow(button(kIdIsoBrowse, "..."), 28);
    g->addWidget(iso, 7, 2);
    connect(static_cast<QPushButton*>(iso), &QPushButton::clicked, this,
            [this] { BrowseIsoFile(); });
    wide(8, kIdSdCapacity, narrow(edit(kIdSdCapacity), 80));
    wide(9, kIdCdCapacity, narrow(edit(kIdCdCapacity), 80));
  }
  auto* optimize = new QGroupBox("Optimize Option");
  {
    auto* g = tight(new QGridLayout(optimize));
    row(g, 0, 0, kIdOptimize, combo(kIdOptimize));
    row(g, 1, 0, kIdLevelOption, combo(kIdLevelOption));
    row(g, 2, 0, kIdPriority, combo(kIdPriority));
    row(g, 3, 0, kIdEccFineTuning, combo(kIdEccFineTuning));
    g->addWidget(check(kIdCacheSwitch), 4, 0, 1, 2);
  }
  auto* sn = new QGroupBox("Fixed SN");
  {
    auto* g = tight(new QGridLayout(sn));
    row(g, 0, 0, kIdSnType, combo(kIdSnType));
    g->removeWidget(Control(kIdSnType));
    g->addWidget(Control(kIdSnType), 0, 1, 1, 3);
    row(g, 1, 0, kIdSnFixed, narrow(edit(kIdSnFixed), 140));
    g->removeWidget(Control(kIdSnFixed));
    g->addWidget(Control(kIdSnFixed), 1, 1, 1, 3);
    row(g, 2, 0, kIdSnMin, narrow(edit(kIdSnMin), 60));
    // The upper bound of the increment takes column 3 after a dash label and has no caption of its
    // own.
    g->addWidget(new QLabel("--"), 2, 2);
    g->addWidget(narrow(edit(kIdSnMax), 60), 2, 3);
  }
  auto* partition = new QGroupBox("Partition Setting");
  {
    // One column per partition; the two share their captions.
    auto* g = tight(new QGridLayout(partition));
    // Per partition: type, file system, label, read-only, file check, folder and browse, in that
    // order; the loops below index this table by position.
    const int ids[2][7] = {{kIdPart1Type, kIdPart1Fat, kIdPart1Label, kIdPart1ReadOnly,
                            kIdPart1FileCheck, kIdPart1FilePath, kIdPart1Browse},
                           {kIdPart2Type, kIdPart2Fat, kIdPart2Label, kIdPart2ReadOnly,
                            kIdPart2FileCheck, kIdPart2FilePath, kIdPart2Browse}};
    // Only partition 1's ids name the three shared captions, so a caption follows the visibility
    // of the partition-1 control.
    for (int line = 0; line < 3; ++line) {
      auto* l = new QLabel(text(ids[0][line]));
      l->setObjectName(QString("caption%1").arg(ids[0][line]));
      g->addWidget(l, line, 0);
    }
    for (int p = 0; p < 2; ++p) {
      g->addWidget(combo(ids[p][0]), 0, 1 + p);
      g->addWidget(combo(ids[p][1]), 1, 1 + p);
      g->addWidget(narrow(edit(ids[p][2]), 100), 2, 1 + p);
    }
    // The read-only boxes: under their partitions where the captions are
    // short, else one a row (the English captions name their partition).
    for (int p = 0; p < 2; ++p) {
      // In Chinese both boxes share row 3 under their columns; in English they take rows 3 and 4,
      // which is why the file rows start at 5.
      if (zh)
        g->addWidget(check(ids[p][3]), 3, 1 + p);
      else
        g->addWidget(check(ids[p][3]), 3 + p, 0, 1, 3);
    }
    // Each partition's file copy on a row: the check, the folder, its chooser.
    for (int p = 0; p < 2; ++p) {
      auto* files = new QHBoxLayout;
      files->setSpacing(3);
      files->addWidget(check(ids[p][4]));
      files->addWidget(edit(ids[p][5]), 1);
      auto* b = narrow(button(ids[p][6], "..."), 28);
      files->addWidget(b);
      // p is captured by value, so each browse button opens the chooser for its own partition.
      connect(static_cast<QPushButton*>(b), &QPushButton::clicked, this,
              [this, p] { BrowsePartitionFolder(p); });
      g->addLayout(files, 5 + p, 0, 1, 3);
    }
    auto* slider = new QSlider(Qt::Horizontal);
    // The slider runs from 0 to kPartRateMax; Refresh shows its value and the remainder in the two
    // readouts.
    slider->setRange(0, kPartRateMax);
    name(slider, kIdPartRate);
    connect(slider, &QSlider::valueChanged, this, changed);
    auto* rates = new QHBoxLayout;
    rates->setSpacing(3);
    // The readouts are created with label, which registers them, so Refresh can set their text by
    // id.
    for (int id : {kIdEncryptAreaLabel, kIdRateReadout1, kIdPerMille1}) rates->addWidget(label(id));
    rates->addStretch(1);
    for (int id : {kIdNormalAreaLabel, kIdRateReadout2, kIdPerMille2}) rates->addWidget(label(id));
    g->addLayout(rates, 7, 0, 1, 3);
    g->addWidget(slider, 8, 0, 1, 3);
    auto* capacity = new QHBoxLayout;
    capacity->setSpacing(4);
    capacity->addWidget(check(kIdPart1CapCheck));
    capacity->addWidget(narrow(edit(kIdPart1Capacity), 70));
    capacity->addWidget(new QLabel("MB"));
    capacity->addStretch(1);
    g->addLayout(capacity, 9, 0, 1, 3);
  }
  auto* other = new QGroupBox("Other Setting");
  {
    auto* g = tight(new QGridLayout(other));
    g->addWidget(check(kIdAutoProduct), 0, 0, 1, 2);
    g->addWidget(check(kIdPopUpDisk), 1, 0, 1, 2);
    g->addWidget(check(kIdSaveBadTable), 2, 0, 1, 2);
    row(g, 3, 0, kIdHighFormat, combo(kIdHighFormat));
    g->addWidget(check(kIdBadBlockCheck), 4, 0);
    g->addWidget(edit(kIdBadBlockStress), 4, 1);
    row(g, 5, 0, kIdBackupNum, combo(kIdBackupNum));
    auto* advance = button(kIdAdvance, text(kIdAdvance));
    g->addWidget(advance, 6, 0);
    connect(advance, &QPushButton::clicked, this, [this] { openAdvance(); });
  }
  auto* fixed = new QGroupBox("Fixed Capacity Setting");
  {
    auto* g = tight(new QGridLayout(fixed));
    // Spans all 11 columns: two blocks of five (row box, actual, "Fix to", fixed, colour) with
    // spacer column 5 between them.
    g->addWidget(check(kIdFixCapEnable), 0, 0, 1, 11);
    for (int n = 0; n < kFixedRows; ++n) {
      // Rows 1..4 in the left half, 5..8 in the right.
      const int r = 1 + n % 4, c = (n / 4) * 6;
      auto* box = new QCheckBox(zh ? QString("%1：实际容量>=").arg(n + 1)
                                   : QString("%1: Actual Cap >=").arg(n + 1));
      name(box, kIdRowBox1 + n);
      connect(box, &QCheckBox::toggled, this, changed);
      g->addWidget(box, r, c);
      g->addWidget(narrow(edit(kIdActualCapacity1 + n), 60), r, c + 1);
      g->addWidget(new QLabel("Fix to"), r, c + 2);
      g->addWidget(narrow(edit(kIdFixCapacity1 + n), 60), r, c + 3);
      // A minimum of 56 under narrow's maximum of 60 keeps these edits between the two widths.
      for (int id : {kIdActualCapacity1 + n, kIdFixCapacity1 + n}) Control(id)->setMinimumWidth(56);
      auto* colour = new CColorButton;
      name(colour, kIdColorButton1 + n);
      colour->setFixedWidth(28);
      g->addWidget(colour, r, c + 4);
      // Colour buttons are not connected to changed; the colour lives only in form_.fixColor,
      // which FromWidgets does not read.
      connect(colour, &QPushButton::clicked, this, [this, n] { OnColorButton(n); });
    }
    // Column 5 is the gap between the two blocks and takes all spare width.
    g->setColumnMinimumWidth(5, 8);
    g->setColumnStretch(5, 1);
  }

  auto* buttons = new QDialogButtonBox(Qt::Vertical);
  // Only OK is registered, so Refresh can switch it off by id; Cancel is not registered, and
  // Refresh never changes it.
  auto* ok = buttons->addButton(QDialogButtonBox::Ok);
  name(ok, kIdOk);
  auto* cancel = buttons->addButton(QDialogButtonBox::Cancel);
  if (zh) {
    ok->setText("确定");
    cancel->setText("取消");
  }
  connect(buttons, &QDialogButtonBox::accepted, this, &CSetting::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSetting::reject);

  auto column = [](std::initializer_list<QWidget*> boxes) {
    auto* v = new QVBoxLayout;
    v->setSpacing(4);
    for (QWidget* b : boxes) v->addWidget(b);
    v->addStretch(1);
    return v;
  };
  auto* groups = new QWidget;
  auto* top = new QHBoxLayout(groups);
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(4);
  // Three columns of group boxes, each ending in a stretch, so the boxes keep their hinted
  // heights.
  top->addLayout(column({flash, maker, sn}));
  top->addLayout(column({disk, other, led}));
  top->addLayout(column({optimize, partition}));
  // Where the screen is smaller than the dialog (a tall stand-in font) the
  // groups scroll; the fixed capacities, OK and Cancel stay in view below.
  area_ = new GroupsArea;
  area_->setFrameShape(QFrame::NoFrame);
  // With widgetResizable, the groups widget grows to fill the area, so scroll bars appear only
  // when the area is smaller than the groups' hint.
  area_->setWidgetResizable(true);
  area_->setWidget(groups);
  // OK and Cancel beside the fixed capacities, one above the other.
  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(4);
  // The fixed-capacity box takes the spare width, and the buttons sit at its bottom right.
  bottom->addWidget(fixed, 1);
  bottom->addWidget(buttons, 0, Qt::AlignBottom);
  auto* all = new QVBoxLayout(this);
  all->setContentsMargins(3, 3, 3, 3);
  all->setSpacing(4);
  all->addWidget(area_, 1);
  all->addLayout(bottom);
}

void CSetting::ToWidgets() {
  // Every setter below emits change signals; with filling_ set, the changed handler and the
  // disk-radio handler ignore them until the end.
  filling_ = true;
  auto setCombo = [this](int id, int32_t index) {
    auto* c = static_cast<QComboBox*>(Control(id));
    // An index outside the list clears the selection to -1 instead of leaving the old one shown;
    // for example, index 7 in a five-item combo shows nothing.
    c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
  };
  auto setCheck = [this](int id, bool on) { static_cast<QCheckBox*>(Control(id))->setChecked(on); };
  auto setEdit = [this](int id, const std::string& text) {
    auto* e = static_cast<QLineEdit*>(Control(id));
    // The limit is raised to Qt's default maximum before setText, because QLineEdit cuts text to
    // maxLength; LimitText sets the real limits at the end from the full text.
    e->setMaxLength(32767);
    e->setText(Q(text));
  };
  const SettingsForm& f = form_;
  auto* flash = static_cast<QComboBox*>(Control(kIdFlashType));
  // The combo is compared with the form's list by count only, and it is rebuilt when the lengths
  // differ.
  if (flash->count() != static_cast<int>(f.flashList.size())) {
    flash->clear();
    for (const std::string& item : f.flashList) flash->addItem(Q(item));
  }
  setCombo(kIdFlashType, f.flashIndex);
  setCombo(kIdChipsNum, f.chipsIndex);
  setCombo(kIdChannel, f.channelIndex);
  setCheck(kIdDisableAutoDetect, f.disableAutoDetect);
  setCombo(kIdScanMode, f.scanLevel);
  setCombo(kIdEccCount, f.eccCount);
  setCheck(kIdKeepLastEcc, f.keepLastEcc);
  setCheck(kIdReserveBadTable, f.reserveBadTable);
  setCheck(kIdAdvanceScan, f.advanceScan);
  setEdit(kIdVendorId, f.vendorId);
  setEdit(kIdVendorName, f.vendorName);
  setEdit(kIdProductId, f.productId);
  setEdit(kIdProductName, f.productName);
  setCombo(kIdLedIdle, f.ledIdle);
  setCombo(kIdLedBusy, f.ledBusy);
  // The radio at index diskType is checked, the exclusive button group unchecks the others, and
  // the group's toggled signal is ignored while filling_ is set.
  static_cast<QRadioButton*>(Control(kIdDiskNormal + f.diskType))->setChecked(true);
  setEdit(kIdLoadLabel, f.loadLabel);
  setEdit(kIdCdLabel, f.cdLabel);
  setCombo(kIdRebootType, f.rebootType);
  setEdit(kIdPassWord, f.passWord);
  setEdit(kIdIsoFile, f.isoFile);
  setEdit(kIdSdCapacity, f.sdCapacity);
  setEdit(kIdCdCapacity, f.cdCapacity);
  setCombo(kIdOptimize, f.optimize);
  setCombo(kIdLevelOption, f.levelOption);
  setCombo(kIdPriority, f.priority);
  setCombo(kIdEccFineTuning, f.eccFineTuning);
  setCheck(kIdCacheSwitch, f.cacheSwitch);
  setCheck(kIdSaveBadTable, f.saveBadTable);
  setCombo(kIdSnType, f.snType);
  setEdit(kIdSnFixed, f.snFixed);
  setEdit(kIdSnMin, f.snMin);
  setEdit(kIdSnMax, f.snMax);
  setCheck(kIdAutoProduct, f.autoProduct);
  setCheck(kIdPopUpDisk, f.popUpDisk);
  setCombo(kIdHighFormat, f.highFormat);
  setCheck(kIdBadBlockCheck, f.badBlockCheck);
  setEdit(kIdBadBlockStress, f.badBlockStress);
  setCombo(kIdBackupNum, f.backupNum);
  const int partIds[2][6] = {{kIdPart1Type, kIdPart1Fat, kIdPart1Label, kIdPart1ReadOnly,
                              kIdPart1FileCheck, kIdPart1FilePath},
                             {kIdPart2Type, kIdPart2Fat, kIdPart2Label, kIdPart2ReadOnly,
                              kIdPart2FileCheck, kIdPart2FilePath}};
  for (int p = 0; p < 2; ++p) {
    setCombo(partIds[p][0], f.part[p].type);
    setCombo(partIds[p][1], f.part[p].fat);
    setEdit(partIds[p][2], f.part[p].label);
    setCheck(partIds[p][3], f.part[p].readOnly);
    setCheck(partIds[p][4], f.part[p].fileCheck);
    setEdit(partIds[p][5], f.part[p].filePath);
  }
  // Setting the slider emits valueChanged, which filling_ blocks.
  static_cast<QSlider*>(Control(kIdPartRate))->setValue(f.partRate);
  setCheck(kIdPart1CapCheck, f.part1CapCheck);
  setEdit(kIdPart1Capacity, f.part1Capacity);
  setCheck(kIdFixCapEnable, f.fixCapEnable);
  for (int n = 0; n < kFixedRows; ++n) {
    setCheck(kIdRowBox1 + n, f.rowEnabled[n]);
    setEdit(kIdActualCapacity1 + n, f.actualCapacity[n]);
    setEdit(kIdFixCapacity1 + n, f.fixCapacity[n]);
    // The colour comes straight from form_.fixColor; there is no widget value to set.
    PaintColorButton(n);
  }
  // The limits come last, after every text is in, because LimitText reads the current text.
  LimitText(static_cast<QLineEdit*>(Control(kIdSnFixed)), 16);
  for (int id : {kIdSnMin, kIdSnMax, kIdPart1Capacity})
    LimitText(static_cast<QLineEdit*>(Control(id)), 5);
  filling_ = false;
}

// Copies every registered control back into form_ except the row colours, which are kept in form_
// only.
void CSetting::FromWidgets() {
  // A combo with no selection reads back as -1.
  auto combo = [this](int id) { return static_cast<QComboBox*>(Control(id))->currentIndex(); };
  auto check = [this](int id) { return static_cast<QCheckBox*>(Control(id))->isChecked(); };
  auto edit = [this](int id) { return S(static_cast<QLineEdit*>(Control(id))->text()); };
  SettingsForm& f = form_;
  f.flashIndex = combo(kIdFlashType);
  f.chipsIndex = combo(kIdChipsNum);
  f.channelIndex = combo(kIdChannel);
  f.disableAutoDetect = check(kIdDisableAutoDetect);
  f.scanLevel = combo(kIdScanMode);
  f.eccCount = combo(kIdEccCount);
  f.keepLastEcc = check(kIdKeepLastEcc);
  f.reserveBadTable = check(kIdReserveBadTable);
  f.advanceScan = check(kIdAdvanceScan);
  f.vendorId = edit(kIdVendorId);
  f.vendorName = edit(kIdVendorName);
  f.productId = edit(kIdProductId);
  f.productName = edit(kIdProductName);
  f.ledIdle = combo(kIdLedIdle);
  f.ledBusy = combo(kIdLedBusy);
  // If no radio is checked, diskType keeps its previous value.
  for (int i = 0; i < 5; ++i)
    if (static_cast<QRadioButton*>(Control(kIdDiskNormal + i))->isChecked()) f.diskType = i;
  f.loadLabel = edit(kIdLoadLabel);
  f.cdLabel = edit(kIdCdLabel);
  f.rebootType = combo(kIdRebootType);
  f.passWord = edit(kIdPassWord);
  f.isoFile = edit(kIdIsoFile);
  f.sdCapacity = edit(kIdSdCapacity);
  f.cdCapacity = edit(kIdCdCapacity);
  f.optimize = combo(kIdOptimize);
  f.levelOption = combo(kIdLevelOption);
  f.priority = combo(kIdPriority);
  f.eccFineTuning = combo(kIdEccFineTuning);
  f.cacheSwitch = check(kIdCacheSwitch);
  f.saveBadTable = check(kIdSaveBadTable);
  f.snType = combo(kIdSnType);
  f.snFixed = edit(kIdSnFixed);
  f.snMin = edit(kIdSnMin);
  f.snMax = edit(kIdSnMax);
  f.autoProduct = check(kIdAutoProduct);
  f.popUpDisk = check(kIdPopUpDisk);
  f.highFormat = combo(kIdHighFormat);
  f.badBlockCheck = check(kIdBadBlockCheck);
  f.badBlockStress = edit(kIdBadBlockStress);
  f.backupNum = combo(kIdBackupNum);
  // The values are positional, so they must stay in the order in which the partition fields are
  // declared.
  f.part[0] = {combo(kIdPart1Type),     combo(kIdPart1Fat),       edit(kIdPart1Label),
               check(kIdPart1ReadOnly), check(kIdPart1FileCheck), edit(kIdPart1FilePath)};
  f.part[1] = {combo(kIdPart2Type),     combo(kIdPart2Fat),       edit(kIdPart2Label),
               check(kIdPart2ReadOnly), check(kIdPart2FileCheck), edit(kIdPart2FilePath)};
  f.partRate = static_cast<QSlider*>(Control(kIdPartRate))->value();
  f.part1CapCheck = check(kIdPart1CapCheck);
  f.part1Capacity = edit(kIdPart1Capacity);
  f.fixCapEnable = check(kIdFixCapEnable);
  for (int n = 0; n < kFixedRows; ++n) {
    f.rowEnabled[n] = check(kIdRowBox1 + n);
    f.actualCapacity[n] = edit(kIdActualCapacity1 + n);
    f.fixCapacity[n] = edit(kIdFixCapacity1 + n);
  }
}

void CSetting::Refresh() {
  // The states depend on the whole form and on okEnabled_, so Refresh must run after any form
  // change and after OnOK clears that flag.
  const ControlStates states = ComputeControlStates(form_, langId_, okEnabled_);
  for (auto& [id, widget] : controls_) {
    widget->setEnabled(states.Enabled(id));
    const bool visible = states.Visible(id);
    widget->setVisible(visible);
    // Captions are found by object name, so a caption follows its control's visibility but not its
    // enabled state.
    if (auto* caption = findChild<QLabel*>(QString("caption%1").arg(id)))
      caption->setVisible(visible);
  }
  const int p = form_.partRate;
  static_cast<QLabel*>(Control(kIdRateReadout1))->setText(QString::number(p));
  // The second readout is the remainder, so the two always sum to kPartRateMax. They show
  // form_.partRate, so FromWidgets must run before Refresh for a slider move to appear.
  static_cast<QLabel*>(Control(kIdRateReadout2))->setText(QString::number(kPartRateMax - p));
}

void CSetting::CheckHexField(int id) {
  auto* e = static_cast<QLineEdit*>(Control(id));
  // The rule check returns a message only for bad input; then the message is shown and the whole
  // field is cleared, not just the bad character.
  if (auto m = ::CheckHexField(S(e->text()), langId_)) {
    Show(*m);
    e->clear();
  }
}

void CSetting::BrowseIsoFile() {
  const std::string programDir = platform::Paths::ProgramDir();
  // The chooser opens in the AUTORUN folder under the program folder.
  std::string path = chooseIsoFile(programDir + "AUTORUN/");
  if (path.empty()) return;
  // Files inside the program folder are kept relative to it.
  if (path.compare(0, programDir.size(), programDir) == 0) path = path.substr(programDir.size());
  static_cast<QLineEdit*>(Control(kIdIsoFile))->setText(Q(path));
}

void CSetting::BrowsePartitionFolder(int part) {
  std::string path = chooseFolder();
  // Cancel keeps the folder the partition had.
  if (path.empty()) return;
  // A trailing separator is added when missing, so C:/data becomes C:/data/; either slash counts
  // as one.
  if (path.back() != '/' && path.back() != '\\') path += '/';
  static_cast<QLineEdit*>(Control(part == 0 ? kIdPart1FilePath : kIdPart2FilePath))
      ->setText(Q(path));
}

void CSetting::OnColorButton(int row) {
  // Colours change only while fixed capacity is ticked; otherwise a click does nothing.
  if (!static_cast<QCheckBox*>(Control(kIdFixCapEnable))->isChecked()) return;
  // Cancelling the colour dialog leaves both the stored colour and the button as they were.
  if (auto colour = chooseColor(form_.fixColor[row])) {
    form_.fixColor[row] = *colour;
    PaintColorButton(row);
  }
}

void CSetting::PaintColorButton(int row) {
  static_cast<CColorButton*>(Control(kIdColorButton1 + row))->SetFaceColor(form_.fixColor[row]);
}

void CSetting::Show(const SettingsMessage& message) {
  showMessage(message);
  // A focusId of 0 means there is no control to focus, and an id that is not registered is
  // ignored.
  if (message.focusId)
    if (QWidget* w = Control(message.focusId)) w->setFocus();
}

void CSetting::OnOK() {
  // The form is read first, so AcceptSettings checks what is on screen; noPortRunning is called
  // now, so a replacement can report the current port state.
  FromWidgets();
  const SettingsOkResult result = AcceptSettings(form_, config_, langId_, noPortRunning());
  if (result.portRunning) {
    // A production started while the dialog was open: OK stays off.
    okEnabled_ = 0;
    Refresh();
    return;
  }
  // Each message is shown in turn, each one focusing its control, before the dialog decides
  // whether to close.
  for (const SettingsMessage& m : result.messages) Show(m);
  // The check may have raised actual capacities.
  ToWidgets();
  Refresh();
  // The dialog closes only when the settings were accepted; otherwise it stays open with the
  // adjusted values shown.
  if (result.accepted) QDialog::accept();
}
