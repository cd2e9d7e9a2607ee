#pragma once
// A bench for identification tests: a private program folder with its own
// settings file, flash database and firmware images, emulated disks on a root
// hub, and what detection does with a disk before and after IdentifyDevice.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "control/flashidmap.h"
#include "device/inifile.h"
#include "device/portmessages.h"
#include "emulator/bench.h"
#include "emulator/tests/disk_testutil.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/debuglog.h"
#include "platform/paths.h"

namespace identifytest {

namespace fs = std::filesystem;

// Code image offsets (parameter table at 572, geometry at 561).
constexpr size_t kGeometryAt = 561;
constexpr size_t kTableAt = 572;

// Firmware image folders of the CFG tree, by controller model.
inline const char* ImageFolder(const std::string& model) {
  if (model == "KR3301") return "CFG/KR3301/";
  if (model == "KR3308") return "CFG/KR3302/PB/PNORPAGES/";
  return "CFG/KR3302/PB/NORPAGES/";
}

// The model id a production writes for a controller type.
inline const char* ModelId(uint32_t type) {
  switch (type) {
    case 1:
    case 2:
      return "KR3301V1COE";
    case 3:
    case 4:
      return "KR3302V1COE";
    case 9:
    case 10:
      return "KR3302V2COE";
    case 5:
    case 6:
      return "KR3308V1COE";
    case 7:
    case 8:
      return "KR3308V2COE";
    default:
      return "Q27V1ABCDEF";
  }
}

// What a production writes into the parameter table, field by field, in the
// table's own byte order.
struct ProducedValues {
  uint32_t passwordSector = 0x0001E240;
  uint8_t keptByte543 = 0x5C;
  uint8_t tableChip = 1;
  uint32_t tableBlock = 0x00000123;
  uint8_t sectorMapFlag = 1;
  uint8_t fileSet = 1;
  uint8_t threeSectors = 0;
  uint8_t eccMode = 0;  // 0: the reader falls back to eccModeUsed
  uint8_t eccModeUsed = 3;
  uint8_t sectorsPerPage = 4;
  uint8_t sectorCount = 3;
  uint8_t sectorList[16] = {0,    1,    3,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint32_t badBlockCount = 17;
  int32_t scanMode = -3;
  uint8_t eccCnt = 6;
  uint8_t optimize = 1;
  uint8_t priority = 1;
  char serial[17] = "0123456789ABCDEF";
  char toolVersion[9] = "1.1.5";
};

inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Fills the code image's FlashGeometry and DeviceParamTable as a production
// of controller type `type` does.
inline void FillProducedTable(std::vector<uint8_t>& image, uint32_t type, const ProducedValues& v) {
  uint8_t* g = image.data() + kGeometryAt;
  uint8_t* t = image.data() + kTableAt;
  g[4] = v.sectorsPerPage;
  PutBe32(t + 144, v.passwordSector);
  t[158] = v.eccModeUsed;
  std::memcpy(t + 163, ModelId(type), 11);
  std::memcpy(t + 174, "A1000", 5);
  std::memcpy(t + 179, v.toolVersion, 8);
  std::memcpy(t + 113, v.serial, 16);
  t[444] = v.sectorCount;
  std::memcpy(t + 445, v.sectorList, 16);
  t[461] = 0x55;
  PutLe32(t + 530, v.badBlockCount);
  PutLe32(t + 534, uint32_t(v.scanMode));
  t[538] = v.eccCnt;
  t[539] = v.optimize;
  t[540] = v.priority;
  t[543] = v.keptByte543;
  t[544] = v.tableChip;
  PutLe32(t + 545, v.tableBlock);
  t[549] = v.sectorMapFlag;
  t[550] = v.fileSet;
  t[551] = v.threeSectors;
  t[552] = v.eccMode;
}

class IdentifyRig {
 public:
  static constexpr int kPorts = 8;

  IdentifyRig() : runtime_(platform::Paths::ProgramDir()) {
    root_ = (fs::temp_directory_path() / ("dupler_ident_" + std::to_string(std::random_device{}())))
                .string() +
            "/";
    fs::create_directories(root_ + "CFG");
    platform::Paths::SetProgramDir(root_);
    Setting("USER_CUSTOM", "A1_01", "1");
    Setting("USER_CONFIG", "AUTO_DETECT_FLASH", "1");
    hub_ = bench_.AddRootHub(kPorts, "R1");
    platform::UseBench(bench_);
    CBusinessLogic::SetMainWindow(&sink_);
    platform::SetDebugSink([this](const std::string& line) { debug_.push_back(line); });
  }
  ~IdentifyRig() {
    platform::SetDebugSink(nullptr);
    CBusinessLogic::SetMainWindow(nullptr);
    FlashIdMap::Publish(nullptr);
    platform::UseSystem();
    platform::Paths::SetProgramDir("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const std::string& Root() const { return root_; }
  // The program folder of the build, where the CFG tree and its images are.
  const std::string& Runtime() const { return runtime_; }
  RecordingPortSink& Sink() { return sink_; }
  const std::vector<std::string>& DebugLines() const { return debug_; }

  void Setting(const char* section, const char* key, const std::string& value) {
    CIniFile ini((root_ + "CFG/Config.ini").c_str());
    ini.WriteString(section, key, value.c_str());
  }
  // The firmware images of the CFG tree, as shipped.
  void LinkImages() {
    for (const char* model : {"CFG/KR3301", "CFG/KR3302"})
      fs::create_directory_symlink(runtime_ + model, root_ + model);
  }
  // One image file of the CFG tree, copied to the same place here.
  void CopyImage(const std::string& relative) {
    fs::create_directories(fs::path(root_ + relative).parent_path());
    fs::copy_file(runtime_ + relative, root_ + relative, fs::copy_options::overwrite_existing);
  }
  std::vector<uint8_t> Image(const std::string& relative) const {
    std::ifstream f(runtime_ + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // A flash database working copy with this text; its map is published.
  void FlashDatabase(const std::string& text) {
    const std::string path = root_ + "flash.ini";
    std::ofstream(path, std::ios::binary) << text;
    PublishDatabase(path);
  }
  void PublishDatabase(const std::string& path) {
    FlashIdMap::Publish(FlashIdMap::Build(path.c_str()));
  }

  // Disks: plugged into the first free port.
  int AddDisk(const emulator::DiskConfig& config) {
    const int d = bench_.AddDisk(config);
    int port = 1;
    while (port <= kPorts && portTaken_[size_t(port)]) ++port;
    EXPECT_LE(port, kPorts) << "no free port";
    EXPECT_TRUE(bench_.Plug(d, hub_, port));
    portTaken_[size_t(port)] = true;
    ports_.resize(size_t(d) + 1, 0);
    ports_[size_t(d)] = port;
    return d;
  }
  // Frees the disk's port.
  void Unplug(int d) {
    EXPECT_TRUE(bench_.Unplug(d));
    portTaken_[size_t(ports_[size_t(d)])] = false;
  }
  emulator::VirtualDisk& Disk(int d) { return *bench_.Disk(d); }
  // The bench itself, for tests that build hubs of their own.
  emulator::Bench& Bench() { return bench_; }
  void Replug(int d) {
    EXPECT_TRUE(bench_.Unplug(d));
    EXPECT_TRUE(bench_.Plug(d, hub_, ports_[size_t(d)]));
  }

  // The scan image of the model running from RAM, as identification leaves it.
  void RunScanImage(int d, uint32_t type) {
    auto image = Image(std::string(ImageFolder(Disk(d).Config().model)) + "SCAN.BIN");
    if (type == 7) std::memcpy(image.data() + 735, "HGFEDCBAKR3308V2", 16);
    if (type == 9) std::memcpy(image.data() + 735, "HGFEDCBAKR3302V2", 16);
    image[560] = 0;
    ASSERT_TRUE(disktest::Download(Disk(d), image));
  }
  // What a production leaves: the code image with its table booted from a
  // system area on the flash after a re-plug, and running from RAM until then.
  void Produce(int d, std::vector<uint8_t> image) {
    emulator::VirtualDisk& disk = Disk(d);
    ASSERT_TRUE(disktest::Download(disk, disktest::ScanImage()));
    ASSERT_TRUE(disktest::Ecc(disk, 3).Good());
    ASSERT_TRUE(disktest::InstallSystemArea(disk, disk.Config().controllerType, image));
    for (int i = 0; i < 4; ++i)
      image[kTableAt + 89 + i] = 0;  // the RAM copy has no read-only marks
    image[560] = 0;
    ASSERT_TRUE(disktest::Download(disk, image));
  }

  struct Detected {
    uint32_t type = 0;
    uint32_t romFlag = 0;
    int result = -99;  // IdentifyDevice's, -99 when the disk was not placed
    std::vector<uint8_t> id = std::vector<uint8_t>(100, 0);
  };
  // What detection does with a disk: open it by its letter, identify its
  // firmware, place it in the record and identify controller and flash.
  Detected Detect(int d, PortRecord& record) {
    Detected out;
    CBusinessLogic logic;
    const auto h = logic.OpenDevice(bench_.LetterOf(d));
    EXPECT_NE(h, platform::kNoDisk);
    out.type = logic.IdentifyFirmware(h, out.id.data(), 100, &out.romFlag);
    if (out.type != 0) {
      record.hDevice = h;
      record.chipMaskMode = out.romFlag;
      out.result = logic.IdentifyDevice(out.id.data(), &record, out.type);
    }
    logic.CloseDevice(h);
    record.hDevice = platform::kNoDisk;
    return out;
  }

 private:
  std::string runtime_;
  std::string root_;
  emulator::Bench bench_;
  int hub_ = -1;
  std::vector<bool> portTaken_ = std::vector<bool>(kPorts + 1, false);
  std::vector<int> ports_;
  RecordingPortSink sink_;
  std::vector<std::string> debug_;
};

// A disk of one model whose boot ROM is `type`, with `chips` chips answering
// `ids` (4 bytes for every chip, or 4 per chip).
inline emulator::DiskConfig Disk(const std::string& model, int type, std::vector<uint8_t> ids,
                                 uint32_t chips = 1) {
  emulator::DiskConfig c;
  c.name = model + "-" + std::to_string(type);
  c.model = model;
  c.controllerType = type;
  c.flashId = std::move(ids);
  c.chips = chips;
  c.blocksPerChip = 64;
  c.pagesPerBlock = 16;
  c.sectorsPerPage = 4;
  return c;
}

}  // namespace identifytest
