#pragma once
// Shared by the sector-map and sample tests: a working state on a private
// program folder, sector error buffers laid out as the sample scan fills them,
// and a small device model that answers the sector-level commands.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/scripteddisks.h"
#include "scan/badtableimage_pb.h"
#include "scan/tests/scan_device_model.h"
#include "emulator/tests/disk_testutil.h"
#include "emulator/virtualdisk.h"

namespace sectortest {

// Sector errors (chip, sample, page, sector) in the sample scan's layout.
struct SectorErrors {
  uint32_t chips, samples, rowPages, sectors;
  std::vector<uint8_t> bytes;
  SectorErrors(uint32_t c, uint32_t n, uint32_t rowPages_, uint32_t s, uint8_t fill = 0)
      : chips(c), samples(n), rowPages(rowPages_), sectors(s),
        bytes(static_cast<size_t>(c) * n * rowPages_ * s, fill) {}
  uint8_t& At(uint32_t c, uint32_t i, uint32_t p, uint32_t s) {
    return bytes[((static_cast<size_t>(c) * samples + i) * rowPages + p) * sectors + s];
  }
  // Every page of sample i on chip c gets error e in sector s.
  void SectorOfSample(uint32_t c, uint32_t i, uint32_t s, uint8_t e) {
    for (uint32_t p = 0; p < rowPages; ++p) At(c, i, p, s) = e;
  }
};

// Model data files in a program folder ("ENCRYPT/MD/<name>"), scrambled as
// the build ships them: records of 257 bytes (MTDATA.bin) or 194 (GDATA.bin).
inline void WriteModelFile(const std::string& folder, const std::string& name,
                           const std::vector<std::vector<uint8_t>>& records) {
  std::filesystem::create_directories(folder + "ENCRYPT/MD");
  std::ofstream f(folder + "ENCRYPT/MD/" + name, std::ios::binary | std::ios::trunc);
  for (const auto& r : records) {
    std::vector<uint8_t> out(r.size());
    uint32_t n = 0;
    CBadTableImage_PB::UnscrambleMdChunk(r.data(), static_cast<uint32_t>(r.size()), out.data(), &n);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
}

// A GDATA record: index (cell group) at 0, the list at 1 and its length at 193.
inline std::vector<uint8_t> GDataRecord(uint8_t index, std::initializer_list<uint8_t> list,
                                        uint8_t length = 0xFF) {
  std::vector<uint8_t> r(CBadTableImage_PB::kGDataRecordBytes, 0);
  r[0] = index;
  std::copy(list.begin(), list.end(), r.begin() + 1);
  r[193] = length == 0xFF ? static_cast<uint8_t>(list.size()) : length;
  return r;
}

class WorkingState : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = scantest::FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    platform::Paths::SetProgramDir(folder);
    platform::SetWaitScale(0);
    img = std::make_unique<CBadTableImage_PB>();
  }
  void TearDown() override {
    img.reset();
    platform::Paths::SetProgramDir("");
  }
  void Make(uint32_t chips, uint32_t blocks, uint32_t pages, uint32_t sectors,
            uint32_t rowPages = 0) {
    port = PortRecord{};
    port.chipsNum = chips;
    port.blockOfChips = blocks;
    port.pageOfBlock = pages;
    port.realPageOfBlock = rowPages ? rowPages : pages;
    port.sectorsPerPage = sectors;
    port.sectorsPerPageCfg = static_cast<uint8_t>(sectors);
    port.eccCnt = 4;
    port.eccMode = 2;
    port.controllerType = 5;
    port.portIndex = 1;
    port.hDevice = handle;
    ASSERT_EQ(img->AllocTables(&port), 1);
  }
  void SetList(std::initializer_list<uint8_t> list) {
    std::memset(img->SectorList(), 0, 16);
    uint8_t n = 0;
    for (uint8_t s : list) img->SectorList()[n++] = s;
    img->SetSectorListCount(n);
  }
  static std::vector<uint8_t> SectorMap(std::initializer_list<uint32_t> used) {
    std::vector<uint8_t> m(16, 255);
    for (uint32_t s : used) m[s] = 0;
    return m;
  }

  std::string folder;
  platform::DiskHandle handle = platform::kNoDisk;  // kept by Make
  PortRecord port{};
  std::unique_ptr<CBadTableImage_PB> img;
};

// The device side of the sector-level commands: a NAND array of per-sector
// error counts behind the scan firmware, raw page storage for the sector
// writes, controller RAM for code downloads. Strict about the bytes it reads.
struct SectorDevice {
  uint32_t chips = 1, blocks = 16, rowPages = 8, pages = 8, sectors = 4;
  std::vector<uint8_t> errors;                 // (chip, block, page, sector)
  std::vector<bool> tested;                    // (chip, block): erased and test-written
  std::vector<uint8_t> key;                    // latched scan key
  std::vector<uint8_t> sectorMap;              // latched 16-byte sector map
  static constexpr uint32_t kRawPage = 16 * 556;
  std::map<uint64_t, std::vector<uint8_t>> flash;  // (chip, page) -> raw page bytes
  std::vector<uint8_t> ram = std::vector<uint8_t>(32768, 0);
  uint32_t started = 0;                        // code starts (0xA4 byte 8 = 1)
  uint8_t failOpcode = 0;
  uint32_t failAt = 0;                         // fail the n-th command of failOpcode
  std::map<uint8_t, uint32_t> seen;
  bool flipReadBack = false;                   // the page reads back with one bit changed
  std::vector<uint32_t> erasedBlocks;          // 0xB1 test writes, in order

  void Resize() {
    errors.assign(static_cast<size_t>(chips) * blocks * rowPages * sectors, 0);
    tested.assign(static_cast<size_t>(chips) * blocks, false);
  }
  uint8_t& Err(uint32_t c, uint32_t b, uint32_t p, uint32_t s) {
    return errors[((static_cast<size_t>(c) * blocks + b) * rowPages + p) * sectors + s];
  }
  void BadPage(uint32_t c, uint32_t b, uint32_t p, uint8_t e = 40) {
    for (uint32_t s = 0; s < sectors; ++s) Err(c, b, p, s) = e;
  }
  static uint32_t BE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  static uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
  // Failures carry one data byte: the scripted backend copies reply data even
  // for a CHECK CONDITION, and an empty copy source trips the sanitizer.
  static platform::ScriptedDisks::Reply Fail(uint8_t key, uint8_t asc) {
    auto r = platform::ScriptedDisks::Sense(key, asc, 0);
    r.data.assign(1, 0);
    return r;
  }
  static platform::ScriptedDisks::Reply Bad() { return Fail(5, 0x24); }
  static uint64_t PageKey(uint32_t chip, uint32_t page) {
    return (static_cast<uint64_t>(chip) << 32) | page;
  }

  platform::ScriptedDisks::Reply Answer(const platform::ScriptedDisks::Sent& s) {
    using platform::ScriptedDisks;
    const uint8_t* cdb = s.cdb.data();
    const uint8_t op = cdb[0];
    if (op == failOpcode && ++seen[op] == failAt) return Fail(3, 0x11);
    const uint32_t address = BE32(cdb + 2);
    switch (op) {
      case 0xB9:
        if (cdb[1] == 0 || BE16(cdb + 2) != pages || BE16(cdb + 9) != blocks) return Bad();
        return ScriptedDisks::Ok();
      case 0xEC:
        return ScriptedDisks::Ok();
      case 0xA4:
        if (cdb[8] == 1) ++started;
        return ScriptedDisks::Ok();
      case 0xA2:
        if (cdb[1] == 'Z') {
          (s.dataLen == 16 ? sectorMap : key) = s.data;
          return ScriptedDisks::Ok();
        }
        std::copy(s.data.begin(), s.data.end(), ram.begin());
        return ScriptedDisks::Ok();
      case 0xA3:
        if (cdb[1] == 'Z') {
          std::vector<uint8_t> back = s.dataLen == 16 ? sectorMap : key;
          if (back.empty()) back.assign(1, 0);  // nothing latched yet
          return ScriptedDisks::Ok(back);
        }
        return ScriptedDisks::Ok(std::vector<uint8_t>(ram.begin(), ram.begin() + s.dataLen));
      case 0xB0: {
        const uint32_t b = address / rowPages;
        if (address % rowPages != 0 || b >= blocks || cdb[1] != 1 || cdb[6] != 0x8F) return Bad();
        for (uint32_t c = 0; c < chips; ++c) tested[c * blocks + b] = false;
        return ScriptedDisks::Ok({0xE0});
      }
      case 0xB1: {
        const uint32_t b = address / rowPages;
        if (address % rowPages != 0 || b >= blocks || cdb[1] != 1 || cdb[6] != 0x8F ||
            s.dataLen != 0)
          return Bad();
        for (uint32_t c = 0; c < chips; ++c) tested[c * blocks + b] = true;
        erasedBlocks.push_back(b);
        return ScriptedDisks::Ok();
      }
      case 0xE2: {
        const uint32_t length = BE16(cdb + 7);
        const uint8_t chip = cdb[6];
        const uint32_t b = address / rowPages;
        if (cdb[9] != 0xAB || chip >= chips || address % rowPages != 0 || b >= blocks ||
            length != s.dataLen || length % pages != 0 || length / pages > sectors)
          return Bad();
        const uint32_t k = length / pages;
        std::vector<uint8_t> out(length);
        for (uint32_t p = 0; p < pages; ++p)
          for (uint32_t x = 0; x < k; ++x) {
            const uint8_t kp = p < key.size() ? key[p] : 0;
            uint8_t v = 0xFF;
            if (tested[chip * blocks + b] && !(kp & 0x80)) {
              // One sector per page: the page's worst sector.
              v = 0;
              if (k == 1)
                for (uint32_t y = 0; y < sectors; ++y) v = std::max(v, Err(chip, b, p, y));
              else
                v = Err(chip, b, p, x);
            }
            out[p * k + x] = v ^ kp;
          }
        return ScriptedDisks::Ok(out);
      }
      case 0xB4:
      case 0xCA: {
        // 0xB4: chip in byte 2 (over the address), byte column in 9..12.
        // 0xCA: chip in byte 1, the page image from its first byte.
        const bool sector = op == 0xB4;
        const uint32_t chip = sector ? cdb[2] : cdb[1];
        const uint32_t page = address & 0xFFFFFF;
        const uint32_t column = sector ? BE32(cdb + 9) : 0;
        if (chip >= chips || page >= blocks * rowPages || (!sector && cdb[2] != 0)) return Bad();
        if (sector && BE16(cdb + 7) * 512u != s.dataLen) return Bad();
        if (column + s.dataLen > kRawPage) return Bad();
        if (flash.count(PageKey(chip, page))) return Fail(3, 0x0C);  // programmed once
        auto& raw = flash[PageKey(chip, page)];
        raw.assign(kRawPage, 0xFF);
        std::copy(s.data.begin(), s.data.end(), raw.begin() + column);
        return ScriptedDisks::Ok();
      }
      case 0xB3:
      case 0xC9: {
        const bool sector = op == 0xB3;
        const uint32_t chip = sector ? cdb[2] : cdb[6];
        const uint32_t page = address & 0xFFFFFF;
        const uint32_t column = sector ? BE32(cdb + 9) : 0;
        if (chip >= chips || page >= blocks * rowPages || (!sector && cdb[2] != 0)) return Bad();
        if (column + s.dataLen > kRawPage) return Bad();
        std::vector<uint8_t> out(s.dataLen, 0xFF);
        auto it = flash.find(PageKey(chip, page));
        if (it != flash.end())
          std::copy(it->second.begin() + column, it->second.begin() + column + s.dataLen,
                    out.begin());
        if (flipReadBack && !out.empty()) out[out.size() / 2] ^= 1;
        return ScriptedDisks::Ok(out);
      }
      default:
        return Fail(5, 0x20);
    }
  }
};

// A working state with the device model behind a scripted disk.
class DeviceState : public WorkingState {
 protected:
  void Attach(uint32_t chips, uint32_t blocks, uint32_t pages, uint32_t sectors) {
    dev.chips = chips;
    dev.blocks = blocks;
    dev.rowPages = dev.pages = pages;
    dev.sectors = sectors;
    dev.Resize();
    disks.AddLetter('E');
    disks.SetResponder([this](const platform::ScriptedDisks::Sent& s) { return dev.Answer(s); });
    scoped = std::make_unique<platform::ScopedDisks>(disks);
    handle = disks.OpenLetter('E');
    ASSERT_NE(handle, platform::kNoDisk);
    Make(chips, blocks, pages, sectors);
  }
  void TearDown() override {
    img.reset();
    scoped.reset();
    WorkingState::TearDown();
  }
  std::vector<uint8_t> Opcodes() const {
    std::vector<uint8_t> ops;
    for (const auto& s : disks.Log()) ops.push_back(s.cdb[0]);
    return ops;
  }

  SectorDevice dev;
  platform::ScriptedDisks disks;
  std::unique_ptr<platform::ScopedDisks> scoped;
};

// One emulated disk behind the raw-disk transport (letter 'E', handle 1).
class OneVirtualDisk : public platform::RawDisks {
 public:
  explicit OneVirtualDisk(emulator::VirtualDisk& disk) : disk_(disk) {}
  platform::DiskHandle OpenLetter(char letter) override {
    if (letter != 'E') return platform::kNoDisk;
    open_ = true;
    return 1;
  }
  platform::DiskHandle OpenPhysical(int) override { return platform::kNoDisk; }
  void Close(platform::DiskHandle) override { open_ = false; }
  void Cancel(platform::DiskHandle) override {}
  bool SendCdb(platform::DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
               uint8_t* data, uint32_t dataLen, uint32_t timeoutMs,
               uint8_t sense[platform::kSenseBytes]) override {
    if (h != 1 || !open_) return false;
    ++commands;
    Sent s;
    s.cdb.assign(cdb, cdb + cdbLen);
    s.cdb.resize(16, 0);
    s.dataLen = dataLen;
    if (dir == 0 && data) s.out.assign(data, data + dataLen);
    log.push_back(std::move(s));
    return disk_.Execute(cdb, cdbLen, dir, data, dataLen, timeoutMs, sense);
  }
  // What the host sent, in order (data only for host-to-device transfers).
  struct Sent {
    std::vector<uint8_t> cdb;  // 16 bytes
    uint32_t dataLen = 0;
    std::vector<uint8_t> out;
  };
  std::vector<Sent> log;
  uint32_t commands = 0;

 private:
  emulator::VirtualDisk& disk_;
  bool open_ = false;
};

// A working state on an emulated disk whose scan firmware already runs.
class EmulatorState : public WorkingState {
 protected:
  // A test may boot several disks in turn; each replaces the last.
  void Boot(const emulator::DiskConfig& config) {
    scoped.reset();
    raw.reset();
    disk = std::make_unique<emulator::VirtualDisk>(config);
    ASSERT_TRUE(disktest::Download(*disk, disktest::ScanImage()));
    raw = std::make_unique<OneVirtualDisk>(*disk);
    scoped = std::make_unique<platform::ScopedDisks>(*raw);
    handle = raw->OpenLetter('E');
    Make(config.chips, config.blocksPerChip, config.pagesPerBlock, config.sectorsPerPage);
    port.controllerType = static_cast<uint32_t>(config.controllerType);
  }
  // The scan firmware file that a firmware reload downloads.
  void ShipScanFile(const std::string& relative,
                    const std::vector<uint8_t>& image = disktest::ScanImage()) {
    std::filesystem::create_directories(folder + relative);
    std::ofstream(folder + relative + "/SCAN.BIN", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  void TearDown() override {
    img.reset();
    scoped.reset();
    raw.reset();
    disk.reset();
    WorkingState::TearDown();
  }
  std::unique_ptr<emulator::VirtualDisk> disk;
  std::unique_ptr<OneVirtualDisk> raw;
  std::unique_ptr<platform::ScopedDisks> scoped;
};

}  // namespace sectortest
