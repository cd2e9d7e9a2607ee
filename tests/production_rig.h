#pragma once
// Whole productions on emulated disks, the way the program makes them: the
// settings file loaded into the port records, the disk detected and
// identified by production control, then produced by the production flow as
// the production run calls it, and afterwards re-plugged and detected again.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/businesslogic.h"
#include "control/tests/identify_rig.h"
#include "device/inifile.h"
#include "device/portmessages.h"
#include "device/portrecord.h"
#include "emulator/faultplan.h"
#include "platform/clock.h"
#include "platform/usbtopology.h"
#include "production/opdisk_pb.h"

namespace productiontest {

using identifytest::IdentifyRig;

// Small flashes of the shipped cell groups, so that a production takes a
// moment: SLC (cell group 0), MLC of cell group 2 and of cell group 5.
inline const char* Database() {
  return "[SLC4K]\nFLASH_ID=ECF10095\nECC_MODE=2\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=32\n"
         "REAL_PAGE_OF_BLOCK=32\nBLOCK_OF_CHIPS=256\nCYCLETIME=11\nFC_CYCLE=12\nCELL_TYPE=1\n"
         "TYPE=0\nGTYPE=0\n"
         "[MLC2]\nFLASH_ID=ECD514B6\nECC_MODE=3\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=64\n"
         "REAL_PAGE_OF_BLOCK=64\nBLOCK_OF_CHIPS=128\nCYCLETIME=11\nFC_CYCLE=12\nCELL_TYPE=2\n"
         "TYPE=2\nGTYPE=0\n"
         "[MLC5]\nFLASH_ID=ECD794BA\nECC_MODE=3\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=64\n"
         "REAL_PAGE_OF_BLOCK=64\nBLOCK_OF_CHIPS=128\nCYCLETIME=11\nFC_CYCLE=12\nCELL_TYPE=2\n"
         "TYPE=5\nGTYPE=0\n"
         "[SLC1]\nFLASH_ID=ECF10195\nECC_MODE=2\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=32\n"
         "REAL_PAGE_OF_BLOCK=32\nBLOCK_OF_CHIPS=256\nCYCLETIME=11\nFC_CYCLE=12\nCELL_TYPE=1\n"
         "TYPE=1\nGTYPE=0\n"
         "[SLC3]\nFLASH_ID=ECF10395\nECC_MODE=2\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=32\n"
         "REAL_PAGE_OF_BLOCK=32\nBLOCK_OF_CHIPS=256\nCYCLETIME=11\nFC_CYCLE=12\nCELL_TYPE=1\n"
         "TYPE=3\nGTYPE=0\n"
         "[SLC4]\nFLASH_ID=ECF10495\nECC_MODE=2\nSECTOR_OF_PAGE=4\nPAGE_OF_BLOCK=32\n"
         "REAL_PAGE_OF_BLOCK=32\nBLOCK_OF_CHIPS=256\nCYCLETIME=11\nFC_CYCLE=12\nCELL_TYPE=1\n"
         "TYPE=4\nGTYPE=0\n";
}

// A flash of the database above: its id and geometry.
struct Flash {
  std::vector<uint8_t> id;
  uint32_t blocks, pages, spp, cellGroup;
};
inline Flash FlashOfGroup(uint32_t cellGroup) {
  if (cellGroup == 2) return {{0xEC, 0xD5, 0x14, 0xB6}, 128, 64, 4, 2};
  if (cellGroup == 5) return {{0xEC, 0xD7, 0x94, 0xBA}, 128, 64, 4, 5};
  if (cellGroup == 1 || cellGroup == 3 || cellGroup == 4)
    return {{0xEC, 0xF1, uint8_t(cellGroup), 0x95}, 256, 32, 4, cellGroup};
  return {{0xEC, 0xF1, 0x00, 0x95}, 256, 32, 4, 0};
}

// The boot ROM behind a host controller type: model and odd type. Even
// types are the same controllers with production firmware on their flash.
inline void RomOfType(uint32_t type, std::string* model, int* rom) {
  *model = type <= 2 ? "KR3301" : type <= 4 || type == 9 || type == 10 ? "KR3302" : "KR3308";
  *rom = type <= 2 ? 1 : type <= 4 ? 3 : type <= 6 ? 5 : type <= 8 ? 7 : type <= 10 ? 9 : 11;
}

class ProductionRig {
 public:
  ProductionRig() {
    platform::SetWaitScale(0);  // the flow's fixed waits take no time here
    rig_.LinkImages();
    for (const char* file :
         {"ENCRYPT/MD/MTDATA.bin", "ENCRYPT/MD/GDATA.bin", "ENCRYPT/PASSWORD.EXE",
          "CFG/BOOT/IO.SYS", "CFG/BOOT/MSDOS.SYS", "CFG/BOOT/COMMAND.COM", "AUTORUN/DUPLER.ISO"})
      rig_.CopyImage(file);
    DefaultSettings();
    rig_.FlashDatabase(Database());
    InitPortRecords(ports);
    logic_ = std::make_unique<CBusinessLogic>();
  }

  ~ProductionRig() { platform::SetWaitScale(1.0); }

  IdentifyRig& Rig() { return rig_; }
  emulator::Bench& Bench() { return rig_.Bench(); }
  emulator::VirtualDisk& Disk(int d) { return rig_.Disk(d); }
  RecordingPortSink& Sink() { return rig_.Sink(); }
  void Setting(const char* section, const char* key, const std::string& value) {
    rig_.Setting(section, key, value);
  }
  // The shipped settings, with the flash detected and the firmware named.
  void DefaultSettings() {
    rig_.CopyImage("CFG/Config.ini");
    Setting("USER_CUSTOM", "A1_01", "1");
    Setting("USER_CONFIG", "AUTO_DETECT_FLASH", "1");
    Setting("USER_CONFIG", "SCAN_FILE", "SCAN.BIN");
    Setting("USER_CONFIG", "CODE_FILE", "CODE.BIN");
  }

  // A disk whose controller is `type`'s, with a flash of the cell group.
  // strictProtocol: every open protocol point is refused.
  int AddDisk(uint32_t type, uint32_t cellGroup, uint32_t chips = 1, uint32_t seed = 1) {
    return AddDisk(DiskConfig(type, cellGroup, chips, seed));
  }
  emulator::DiskConfig DiskConfig(uint32_t type, uint32_t cellGroup, uint32_t chips = 1,
                                  uint32_t seed = 1) {
    std::string model;
    int rom = 0;
    RomOfType(type, &model, &rom);
    const Flash f = FlashOfGroup(cellGroup);
    emulator::DiskConfig c = identifytest::Disk(model, rom, f.id, chips);
    c.name = "type" + std::to_string(type) + "-group" + std::to_string(cellGroup);
    c.blocksPerChip = f.blocks;
    c.pagesPerBlock = f.pages;
    c.sectorsPerPage = f.spp;
    c.cellGroup = cellGroup;
    c.seed = seed;
    c.strictProtocol = true;
    c.imageFolder = rig_.Root() + "areas";
    return c;
  }
  // Plugged into the first port that no plugged disk of the rig holds.
  int AddDisk(const emulator::DiskConfig& c) {
    const int hub = Bench().FindHub("R1");
    int port = 1;
    for (bool taken = true; taken && port <= IdentifyRig::kPorts;) {
      taken = false;
      for (size_t d = 0; d < places_.size(); ++d)
        taken = taken || (places_[d].second == port && Bench().IsPlugged(int(d)));
      if (taken) ++port;
    }
    EXPECT_LE(port, IdentifyRig::kPorts) << "no free port";
    const int d = Bench().AddDisk(c);
    EXPECT_TRUE(Bench().Plug(d, hub, port));
    places_.resize(size_t(d) + 1, {-1, 0});
    places_[size_t(d)] = {hub, port};
    return d;
  }
  // The disk taken off the bench for good, and detection told.
  void Discard(int d) {
    if (Bench().IsPlugged(d)) {
      EXPECT_TRUE(Bench().Unplug(d));
    }
    places_[size_t(d)].second = 0;
    logic_->CheckRemovedDrives(ports);
  }

  // The settings loaded and the new disks detected as the window does; the
  // slot of disk d, -1 when it was not placed or is not ready.
  int Detect(int d) {
    Reload();
    logic_->ScanAllDrives(ports);
    const int slot = CBusinessLogic::FindSlotByLetter(ports, Bench().LetterOf(d));
    return slot >= 0 && ports[slot].ready ? slot : -1;
  }
  // The settings file into the port records, as the window loads it.
  void Reload() {
    CIniFile config((rig_.Root() + "CFG/Config.ini").c_str());
    LoadUserConfig(config, ports, [] {});
    StoreToolVersion(ports, "Dupler2_V1.1.5");
  }

  // Out (unless the production took it out) and in again at its port, and
  // the removal seen by detection.
  void Replug(int d) {
    if (Bench().IsPlugged(d)) {
      EXPECT_TRUE(Bench().Unplug(d));
    }
    logic_->CheckRemovedDrives(ports);
    EXPECT_TRUE(Bench().Plug(d, places_[size_t(d)].first, places_[size_t(d)].second));
  }

  // One production of the slot's disk as the production run makes it (its
  // steps before and after the flow): 4000, or the failure result.
  int Run(int slot, CIniFile* settingsOrNull = nullptr) {
    PortRecord* r = &ports[slot];
    // Each run on an object of its own, as each worker builds one.
    flow = std::make_unique<COpDisk_PB>();
    COpDisk_PB& flow = *this->flow;
    CIniFile settings((rig_.Root() + "CFG/Config.ini").c_str());
    const int8_t key = static_cast<int8_t>(r->driveLetter);
    r->hDevice = flow.OpenDevice(key);
    if (r->handleWatcher) r->handleWatcher->UseHandle(r, r->hDevice);
    if (r->serialCounter == -1) r->serialCounter = nextSerial_++;
    if ((r->controllerType == 1 || r->controllerType == 2) && r->eccCnt > 7) r->eccCnt = 7;
    if (r->scanLevel == 0 && r->reserveBadBlockTable) {
      if (r->keepLastEcc == 1) r->eccCnt = r->lastEcc;
      if (r->lastEccMode != 0) r->eccMode = r->lastEccMode;
    }
    if (r->controllerType == 4) flow.RestartAndReadDeviceInfo(r);
    CIniFile* s = settingsOrNull ? settingsOrNull : &settings;
    PortMessageSink* hwnd = window ? window : &Sink();
    int result;
    if (r->scanLevel == 11) {
      flowResult = flow.RunScanOnly(hwnd, r, s);
      result = flowResult == 0 ? 4000 : 200;
    } else if (r->scanLevel == 13) {
      flowResult = flow.ProduceWithOldTable(hwnd, r, s);
      result = flowResult == 0 ? 4000 : 200;
    } else {
      result = flowResult = flow.Produce(hwnd, r, s);
    }
    producedCode.assign(flow.code, flow.code + sizeof flow.code);
    if (result == 4000 && r->popUpDisk) {
      flow.RunScanCodeBeforePopUp(r, s);
      flow.CmdF0(r->hDevice, 0);
    }
    if (r->handleWatcher) r->handleWatcher->UseHandle(r, platform::kNoDisk);
    flow.CloseDevice(r->hDevice);
    r->hDevice = 0;
    if (result == 4000) {
      if (r->popUpDisk) flow.RunRemoveDrive(key, s);
      r->serialCounter = -1;
      r->hasLastInfo = 1;
    }
    return result;
  }

  PortRecord ports[kPortRecordCount] = {};
  // The production object of the last run.
  std::unique_ptr<COpDisk_PB> flow;
  // The code image as the last production left it, before an ejection
  // loaded the scan image again.
  std::vector<uint8_t> producedCode;
  // What the flow itself returned (format modes 11 and 13: their own codes).
  int flowResult = 0;
  // The window the runs report to; null: the rig's recording sink.
  PortMessageSink* window = nullptr;

 private:
  IdentifyRig rig_;
  std::unique_ptr<CBusinessLogic> logic_;
  std::vector<std::pair<int, int>> places_;  // hub and port of each disk
  int32_t nextSerial_ = 0;
};

}  // namespace productiontest
