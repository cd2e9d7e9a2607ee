// Identification of every controller type in every state of the emulated
// controller, against the shipped flash database, and the read-back of what a
// production left on the disk, also after a re-plug.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/flashdatabase.h"
#include "control/businesslogic.h"
#include "control/tests/identify_rig.h"

namespace {

using namespace identifytest;
using emulator::ControllerState;

enum class State { kRom, kScan, kProductionRam, kProductionFlash };

const char* Name(State s) {
  switch (s) {
    case State::kRom:
      return "boot ROM";
    case State::kScan:
      return "scan code";
    case State::kProductionRam:
      return "production code from RAM";
    default:
      return "production firmware after a re-plug";
  }
}

struct DiskRow {
  const char* model;
  int rom;            // the controller's boot-ROM type
  uint32_t scanType;  // identified while the ROM or scan code runs
  uint32_t prodType;  // identified while production firmware runs
  int8_t romFamily, prodFamily;
  const char* flash;  // a section of the shipped flash database
  std::vector<uint8_t> id;
  uint32_t sectorsPerPage;
};

const DiskRow kDisks[] = {
    {"KR3301", 1, 1, 2, 0, 0, "K9F1G08U0B", {0xEC, 0xF1, 0x00, 0x95}, 4},
    {"KR3302", 3, 3, 4, 1, 1, "K9G8G08U0A", {0xEC, 0xD3, 0x14, 0x25}, 4},
    {"KR3302", 9, 9, 10, 0, 0, "TC58NVG2S0F", {0x98, 0xDC, 0x90, 0x26}, 8},
    {"KR3308", 5, 5, 6, 0, 0, "K9GAG08U0M", {0xEC, 0xD5, 0x14, 0xB6}, 8},
    {"KR3308", 7, 7, 8, 0, 0, "K9GBG08U0A", {0xEC, 0xD7, 0x94, 0x7A}, 16},
    {"KR3308", 11, 11, 12, 0, 0, "H27UBG8T2A", {0xAD, 0xD7, 0x94, 0x9A}, 16},
};

const std::vector<uint8_t> kUnknownId = {0x11, 0x22, 0x33, 0x44};

class Identification : public ::testing::Test {
 protected:
  Identification() {
    rig.LinkImages();
    rig.Setting("USER_CONFIG", "SCAN_FILE", "SCAN.BIN");
    rig.Setting("USER_CONFIG", "CODE_FILE", "CODE.BIN");
    const std::string copy = rig.Root() + "VHflash.tmp";
    EXPECT_EQ(ConvertFlashDatabase((rig.Runtime() + "CFG/Flash.vh").c_str(), copy.c_str()), 1);
    rig.PublishDatabase(copy);
    EXPECT_EQ(FlashIdMap::Current()->Size(), 16u);
  }

  // A disk of the row in the given state; a production leaves `values`.
  int Prepare(const DiskRow& row, State state, const std::vector<uint8_t>& id, uint32_t chips,
              const ProducedValues& values) {
    const int d = rig.AddDisk(Disk(row.model, row.rom, id, chips));
    if (state == State::kScan) rig.RunScanImage(d, uint32_t(row.rom));
    if (state == State::kProductionRam || state == State::kProductionFlash) {
      auto image = rig.Image(std::string(ImageFolder(row.model)) + "CODE.BIN");
      FillProducedTable(image, row.prodType, values);
      rig.Produce(d, image);
    }
    if (state == State::kProductionFlash) rig.Replug(d);
    return d;
  }

  IdentifyRig rig;
};

void ExpectReadBack(const PortRecord& r, const ProducedValues& v) {
  EXPECT_EQ(r.deviceInfoRead, 1u);
  EXPECT_EQ(r.hasLastInfo, 1u);
  EXPECT_EQ(r.passwordSector, v.passwordSector);
  EXPECT_EQ(r.keptParam543, v.keptByte543);
  EXPECT_EQ(r.badTableBlock, v.tableBlock);
  EXPECT_EQ(r.badTableChip, v.tableChip);
  EXPECT_EQ(r.devSectorMap, v.sectorMapFlag);
  EXPECT_EQ(r.threeSectors, v.threeSectors);
  EXPECT_EQ(r.lastEccMode, v.eccMode ? v.eccMode : v.eccModeUsed);
  if (v.sectorMapFlag == 1) {
    EXPECT_EQ(r.devGeometrySectors, v.sectorsPerPage);
    EXPECT_EQ(r.devSectorCount, v.sectorCount);
    EXPECT_EQ(std::memcmp(r.devSectorList, v.sectorList, 16), 0);
  }
  EXPECT_EQ(r.optimizeOption, r.reserveBadBlockTable ? v.fileSet : 0u);
  EXPECT_EQ(r.lastScanMode, v.scanMode);
  EXPECT_EQ(r.lastEcc, v.eccCnt);
  EXPECT_EQ(r.lastOptimize, v.optimize);
  EXPECT_EQ(r.lastPriority, v.priority);
  EXPECT_EQ(r.lastBadBlockCount, v.badBlockCount);
  EXPECT_EQ(std::string(r.usbSerial, 16), std::string(v.serial, 16));
  EXPECT_EQ(std::string(r.firmwareVersion, 8), std::string(v.toolVersion, 8));
}

// Every controller type in every state, with automatic and configured flash,
// one to four chips, known and unknown ids.
TEST_F(Identification, EveryTypeInEveryState) {
  int n = 0;
  for (const DiskRow& row : kDisks) {
    for (State state :
         {State::kRom, State::kScan, State::kProductionRam, State::kProductionFlash}) {
      const bool production = state == State::kProductionRam || state == State::kProductionFlash;
      for (bool automatic : {true, false}) {
        for (bool known : {true, false}) {
          const uint32_t chips = 1 + uint32_t(n++ % 4);
          SCOPED_TRACE(std::string(row.model) + " type " + std::to_string(row.rom) + ", " +
                       Name(state) + (automatic ? ", automatic" : ", configured") +
                       (known ? ", known id, " : ", unknown id, ") + std::to_string(chips) +
                       " chips");
          rig.Setting("USER_CONFIG", "AUTO_DETECT_FLASH", automatic ? "1" : "0");
          rig.Setting("USER_CONFIG", "FLASH_NAME", row.flash);
          rig.Setting("USER_CONFIG", "CHIPS_NUM", std::to_string(chips - 1));
          ProducedValues values;
          values.tableBlock = 0x100 + uint32_t(n);
          values.sectorsPerPage = uint8_t(row.sectorsPerPage);
          const int d = Prepare(row, state, known ? row.id : kUnknownId, chips, values);

          PortRecord record{};
          record.portIndex = uint32_t(n % 20);
          record.reserveBadBlockTable = uint8_t(n % 2);
          rig.Sink().Clear();
          const auto got = rig.Detect(d, record);
          const uint32_t type = production ? row.prodType : row.scanType;
          ASSERT_EQ(got.type, type);
          EXPECT_EQ(got.romFlag, state == State::kRom && row.rom == 3 ? 1u : 0u);
          EXPECT_EQ(record.controllerType, type);
          EXPECT_EQ(record.controllerFamily, production ? row.prodFamily : row.romFamily);

          if (automatic && !known) {
            EXPECT_EQ(got.result, 2);
            ASSERT_EQ(rig.Sink().Count(WM_PORT_PROGRESS), 1u);
            EXPECT_EQ(rig.Sink().Messages(WM_PORT_PROGRESS)[0].text.substr(0, 15),
                      "ID0= 0x11223344");
          } else {
            ASSERT_EQ(got.result, 1);
            EXPECT_STREQ(record.flashName, row.flash);
            EXPECT_EQ(record.chipsNum, chips);
            if (automatic) {
              char hex[9];
              CIniFile::BytesToHexString(row.id.data(), 4, hex);
              EXPECT_STREQ(record.flashIdText, hex);
            }
            EXPECT_EQ(record.sectorsPerPage, row.sectorsPerPage);
            const auto sent = rig.Sink().Messages(WM_PORT_PAGE_SECTORS);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].slot, int(record.portIndex));
            EXPECT_EQ(sent[0].value, intptr_t(row.sectorsPerPage));
            if (production) {
              ExpectReadBack(record, values);
            } else {
              EXPECT_EQ(record.deviceInfoRead, 0u);
              EXPECT_EQ(record.hasLastInfo, 0u);
            }
          }
          // The scan types leave their scan image running, the others what ran.
          const ControllerState after = rig.Disk(d).State();
          if (type == 1 || type == 5 || type == 7 || type == 9 || type == 11) {
            EXPECT_EQ(after, ControllerState::kScan);
          } else if (type == 3) {
            EXPECT_EQ(after, state == State::kRom ? ControllerState::kRom : ControllerState::kScan);
          } else {
            EXPECT_EQ(after, state == State::kProductionRam ? ControllerState::kProdRam
                                                            : ControllerState::kProdFlash);
          }
          rig.Unplug(d);
        }
      }
    }
  }
}

// Without [USER_CUSTOM] A1_01=1 the KR3308 version 1 and 2 disks are not
// placed in any state; version 3 disks are.
TEST_F(Identification, KR3308Versions1And2NeedTheSiteSwitch) {
  rig.Setting("USER_CUSTOM", "A1_01", "0");
  for (const DiskRow& row : kDisks) {
    if (std::string(row.model) != "KR3308") continue;
    for (State state :
         {State::kRom, State::kScan, State::kProductionRam, State::kProductionFlash}) {
      SCOPED_TRACE(std::to_string(row.rom) + ", " + Name(state));
      const int d = Prepare(row, state, row.id, 1, ProducedValues{});
      PortRecord record{};
      const auto got = rig.Detect(d, record);
      const bool production = state == State::kProductionRam || state == State::kProductionFlash;
      EXPECT_EQ(got.type, row.rom == 11 ? (production ? 12u : 11u) : 0u);
      rig.Unplug(d);
    }
  }
}

// A produced disk read back across re-plugs, and the slot's next disk of
// another kind keeps nothing of it.
TEST_F(Identification, ReadBackSurvivesReplugsAndDoesNotLeakToTheNextDisk) {
  const DiskRow& row = kDisks[2];  // KR3302 v2
  ProducedValues values;
  values.threeSectors = 1;
  values.eccMode = 5;
  values.scanMode = 12;
  values.badBlockCount = 0x000FFFFF;
  values.sectorMapFlag = 1;
  values.sectorsPerPage = 8;
  std::memcpy(values.serial, "SERIAL-FROM-DISK", 16);
  const int d = Prepare(row, State::kProductionFlash, row.id, 2, values);
  PortRecord record{};
  record.reserveBadBlockTable = 1;
  for (int plug = 0; plug < 2; ++plug) {
    ASSERT_EQ(rig.Detect(d, record).result, 1);
    ExpectReadBack(record, values);
    rig.Replug(d);
  }

  // The next disk in the slot is a fresh one in its boot ROM. With the
  // device's serial kept (CREATE_SN_TYPE 3) it must not inherit the produced
  // disk's serial, nor the fixed text, or two disks would share one.
  rig.Setting("USER_CONFIG", "USB_SN_FIXED", "FIXEDSERIAL00001");
  record.createSnType = 3;
  const int fresh = rig.AddDisk(Disk("KR3302", 9, row.id, 2));
  ASSERT_EQ(rig.Detect(fresh, record).result, 1);
  EXPECT_EQ(record.deviceInfoRead, 0u);
  EXPECT_EQ(record.hasLastInfo, 0u);
  EXPECT_EQ(record.badTableBlock, 0xFFFFFFFFu);
  EXPECT_EQ(record.lastBadBlockCount, 0u);
  EXPECT_EQ(std::string(record.usbSerial, 16), std::string(16, '\0'));
  EXPECT_EQ(record.devSectorMap, 0);
  EXPECT_EQ(record.threeSectors, 0);
  // The produced disk again: its own serial.
  ASSERT_EQ(rig.Detect(d, record).result, 1);
  EXPECT_EQ(std::string(record.usbSerial, 16), "SERIAL-FROM-DISK");
}

}  // namespace
