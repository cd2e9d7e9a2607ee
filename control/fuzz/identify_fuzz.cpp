// Detection's identification of a disk placed in a slot, with a device that
// answers the fuzzer's bytes: the firmware identification (0xA1), the scan
// image run where the type needs it, the flash ids of every chip (0xA5)
// looked up in the shipped flash database, and the parameter table a
// produced disk keeps (0xA3) with its version check; then the slot's lines
// detection shows, with the capacity from the disk's FAT boot sector.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "control/flashidmap.h"
#include "device/fuzz/checkingsink.h"
#include "platform/fuzz/fuzzinput.h"

namespace {

fuzz::CheckingSink g_sink;

// The shipped flash database, the scan images identification may load, and
// the window the ids of an unknown flash go to; once per process.
void SetUp() {
  static bool done = false;
  if (done) return;
  done = true;
  std::ifstream in(std::string(DUPLER_SOURCE_DIR) + "/cfg/flash.ini", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string database = fuzz::WriteFile("VHflash.tmp", text);
  FlashIdMap::Publish(FlashIdMap::Build(database.c_str()));
  std::vector<uint8_t> image(40 * 512, 0);
  std::memcpy(image.data() + 735, "HGFEDCBAKR3302V1", 16);
  for (const char* folder : {"CFG/KR3301/", "CFG/KR3302/PB/NORPAGES/", "CFG/KR3302/PB/STNORPAGES/",
                             "CFG/KR3302/PB/PNORPAGES/", "CFG/KR3302/PB/STPNORPAGES/", ""})
    fuzz::WriteFile(std::string(folder) + "SCAN.BIN", image);
  CBusinessLogic::SetMainWindow(&g_sink);
}

bool Terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUp();
  fuzz::Input in(data, size);
  static const char* const kNames[] = {"K9F1G08U0B", "k9f2g08u0a", "", "NO SUCH FLASH"};
  const bool autoDetect = in.Flag();
  std::string settings = "[USER_CONFIG]\nAUTO_DETECT_FLASH=" + std::string(autoDetect ? "1" : "0") +
                         "\nFLASH_NAME=" + kNames[in.Byte() % 4] +
                         "\nCHIPS_NUM=" + std::to_string(static_cast<int8_t>(in.Byte())) +
                         "\nOPTIMIZE_OPTION=1\nUSB_SN_FIXED=0123456789ABCDEFXYZ\nSCAN_FILE=SCAN.BIN\n"
                         "CODE_FILE=CODE.BIN\n[USER_CUSTOM]\nA1_01=" + (in.Flag() ? "1" : "0") + "\n";
  fuzz::WriteFile("CFG/Config.ini", settings);

  PortRecord record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  record.badTableBlock = 0xFFFFFFFFu;
  record.chunnelNum = in.Flag();
  record.advanceScan = in.Flag();
  record.planeMode = in.Flag() ? 255 : 0;
  record.reserveBadBlockTable = in.Flag();
  record.createSnType = in.Flag() ? 3 : 0;

  fuzz::DeviceFromInput device(in);
  CBusinessLogic logic;
  record.hDevice = logic.OpenDevice('E');
  uint8_t id[COpDisk::kIdBytes] = {};
  uint32_t romFlag = 0;
  const uint32_t type = logic.IdentifyFirmware(record.hDevice, id, sizeof id, &romFlag);
  FUZZ_REQUIRE(type <= 12);
  if (type != 0) {
    record.chipMaskMode = romFlag;
    const int r = logic.IdentifyDevice(id, &record, type);
    FUZZ_REQUIRE(r >= -1 && r <= 2);
    FUZZ_REQUIRE(Terminated(record.flashName, sizeof record.flashName));
    FUZZ_REQUIRE(Terminated(record.flashIdText, sizeof record.flashIdText));
    FUZZ_REQUIRE(record.devSectorCount <= sizeof record.devSectorList);
    if (r == 1) {
      FUZZ_REQUIRE(record.sectorOfPage && record.pageOfBlock && record.blockOfChips);
      // The slot's lines detection shows next: the version and last run's
      // modes, and the capacity from the boot sector the disk answers.
      logic.ShowVersionInfo(id, &record, 0);
      logic.ShowCapacityInfo(&record, 0);
    }
  }
  logic.CloseDevice(record.hDevice);
  return 0;
}
