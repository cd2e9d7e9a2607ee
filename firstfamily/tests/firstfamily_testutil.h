#pragma once
// Helpers of the first-family table tests: geometries, the objects with their
// state open, a scripted device that stores what it is sent, and one emulated
// disk on a bench.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emulator/bench.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "firstfamily/cfgimage.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/scripteddisks.h"

namespace fftest {

inline PortRecord Geometry(uint32_t chips, uint32_t blocks, uint32_t pages, uint32_t spp = 4) {
  PortRecord g{};
  g.chipsNum = chips;
  g.blockOfChips = blocks;
  g.pageOfBlock = pages;
  g.sectorsPerPage = spp;
  g.eccCnt = 4;
  g.hDevice = platform::kNoDisk;
  g.resultDirPages[0] = g.resultDirPages[1] = CBadTableImage::kNone;
  return g;
}

inline uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// A configuration object with its protected state open.
struct Probe : CCfgImage {
  CBadTableImage& Table() { return badTable; }
  uint8_t* Param() { return paramTable; }
  std::vector<uint8_t>& Code() { return codeBuffer; }
  void SetCodeSectors(uint32_t n) { codeSectors = n; }
  uint8_t* Image() { return image.get(); }
  uint32_t ImageSectors() const { return imageSectors; }
  const uint8_t* ZoneTable(uint32_t z) const { return zoneTables.get() + z * kZoneTableBytes; }
  const uint8_t* Bitmaps(uint32_t z) const { return pageBitmaps.get() + z * kZoneBufferBytes; }
  const uint8_t* Fill(uint32_t z) const { return badFill.get() + z * kZoneBufferBytes; }
  bool ZoneBuffersHeld() const { return pageBitmaps || badFill; }
  uint8_t Offset(uint32_t z, uint32_t i) const { return zonePageOffsets[z][i]; }
};

// Every page of every block of the geometry the same value, and the level
// bytes cleared.
inline void FillPages(CBadTableImage& t, const PortRecord& g, uint8_t value) {
  for (uint32_t c = 0; c < g.chipsNum; ++c)
    for (uint32_t b = 0; b < g.blockOfChips; ++b) {
      std::memset(t.GetPageValues(c, b, g.pageOfBlock), value, g.pageOfBlock);
      *t.GetLevelRow(c, b) = 0;
    }
}

// A program folder of its own for the test.
class ScopedFolder {
 public:
  explicit ScopedFolder(const std::string& tag)
      : path_((std::filesystem::temp_directory_path() /
               ("dupler_ff_" + tag + "_" + std::to_string(std::random_device{}())))
                  .string() +
              "/") {
    std::filesystem::create_directories(path_);
    platform::Paths::SetProgramDir(path_);
  }
  ~ScopedFolder() {
    platform::Paths::SetProgramDir("");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A scripted disk that keeps the 4 KB units it is sent (0xE0) and answers
// 0xE1 from them, accepts the erase and code commands, and can fail the n-th
// command of an opcode.
class UnitDevice {
 public:
  UnitDevice() : scoped_(disks_) {
    platform::SetWaitScale(0);
    disks_.AddLetter('E');
    disks_.SetResponder([this](const platform::ScriptedDisks::Sent& s) { return Answer(s); });
    handle = disks_.OpenLetter('E');
  }
  platform::ScriptedDisks& Disks() { return disks_; }
  // The commands of one opcode as sent, in order.
  std::vector<platform::ScriptedDisks::Sent> Sent(uint8_t opcode) const {
    std::vector<platform::ScriptedDisks::Sent> out;
    for (const auto& s : disks_.Log())
      if (s.cdb[0] == opcode) out.push_back(s);
    return out;
  }

  platform::DiskHandle handle;
  std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> units;  // address -> tag, data
  uint8_t failOpcode = 0;
  uint32_t failAt = 0;  // the n-th command of failOpcode fails
  std::vector<uint8_t> ram = std::vector<uint8_t>(32768, 0);

 private:
  platform::ScriptedDisks::Reply Answer(const platform::ScriptedDisks::Sent& s) {
    using platform::ScriptedDisks;
    const uint8_t op = s.cdb[0];
    if (op == failOpcode && ++seen_[op] == failAt) {
      auto r = ScriptedDisks::Sense(3, 0x11, 0);
      r.data.assign(1, 0);
      return r;
    }
    const uint32_t address = Be32(s.cdb.data() + 2), tag = s.cdb.size() >= 13 ? Be32(s.cdb.data() + 9) : 0;
    switch (op) {
      case 0xE0:
        units[address] = {tag, s.data};
        return ScriptedDisks::Ok();
      case 0xE1: {
        const auto it = units.find(address);
        if (it == units.end() || it->second.first != tag) return ScriptedDisks::Sense(3, 0x11, 0);
        return ScriptedDisks::Ok(it->second.second);
      }
      case 0xA2:
        std::copy(s.data.begin(), s.data.end(), ram.begin());
        return ScriptedDisks::Ok();
      case 0xA3:
        return ScriptedDisks::Ok(std::vector<uint8_t>(ram.begin(), ram.begin() + s.dataLen));
      case 0xB0:
        return ScriptedDisks::Ok({0xE0});
      default:
        return ScriptedDisks::Ok();
    }
  }

  platform::ScriptedDisks disks_;
  platform::ScopedDisks scoped_;
  std::map<uint8_t, uint32_t> seen_;
};

// One emulated disk plugged into a bench that serves the platform.
class EmulatedDisk {
 public:
  explicit EmulatedDisk(const emulator::DiskConfig& config) {
    platform::SetWaitScale(0);
    hub_ = bench_.AddRootHub(4);
    disk_ = bench_.AddDisk(config);
    bench_.Plug(disk_, hub_, 1);
    platform::UseBench(bench_);
  }
  ~EmulatedDisk() { platform::UseSystem(); }
  platform::DiskHandle Open() { return platform::Disks().OpenLetter(bench_.LetterOf(disk_)); }
  emulator::VirtualDisk& Disk() { return *bench_.Disk(disk_); }
  void Replug() {
    bench_.Unplug(disk_);
    bench_.Plug(disk_, hub_, 1);
  }

 private:
  emulator::Bench bench_;
  int hub_ = -1, disk_ = -1;
};

// A disk of the first family's types: KR3301 (1) or KR3302 (3).
inline emulator::DiskConfig FirstFamilyConfig(int type, uint32_t chips, uint32_t blocks,
                                              uint32_t pages, uint32_t spp) {
  emulator::DiskConfig c;
  c.name = "ff";
  c.model = type <= 2 ? "KR3301" : "KR3302";
  c.controllerType = type;
  c.flashId = {0xEC, 0xD3, 0x14, 0x25};
  c.chips = chips;
  c.blocksPerChip = blocks;
  c.pagesPerBlock = pages;
  c.sectorsPerPage = spp;
  return c;
}

// A scan image of the disk's model in the object's code buffer, started.
inline bool RunScanCode(Probe& p, platform::DiskHandle h, int type) {
  std::fill(p.Code().begin(), p.Code().end(), 0);
  std::memcpy(p.Code().data() + 735, type <= 2 ? "HGFEDCBAKR3301V1" : "HGFEDCBAKR3302V1", 16);
  p.SetCodeSectors(8);
  return p.DownloadXRAMToRAM(h, type <= 2 ? 0 : 1) == 1;
}

}  // namespace fftest
