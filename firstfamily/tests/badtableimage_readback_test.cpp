// Read-back of the parameter table a produced disk keeps, and the object
// chain it runs through.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "device/tests/devicetest_util.h"
#include "firstfamily/opdisk.h"
#include "platform/paths.h"
#include "platform/scripteddisks.h"

namespace {

namespace fs = std::filesystem;
using platform::ScriptedDisks;

// The 1536 bytes of controller memory from 561: FlashGeometry (11 bytes), then
// DeviceParamTable, filled as a production lays it out.
struct Memory {
  // Memory starts zero-filled, so any table byte that ProducedTable leaves alone reads back as 0.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(1536, 0);
  uint8_t& G(size_t i) { return bytes[i]; }
  // Table offsets are relative to the end of the 11 geometry bytes, so T(101) is bytes[112] of the
  // buffer sent to the host.
  uint8_t& T(size_t i) { return bytes[11 + i]; }
  void TBytes(size_t at, std::initializer_list<uint8_t> v) {
    for (uint8_t b : v) T(at++) = b;
  }
};

Memory ProducedTable() {
  Memory m;
  m.G(4) = 8;                               // sectors per page
  // The read-back test expects exactly this value, 0x1234, from GetBadTableLocation.
  m.TBytes(101, {0x00, 0x00, 0x12, 0x34});  // BE32 bad-block table address
  std::memcpy(&m.T(113), "SN0123456789ABCD", 16);
  m.TBytes(144, {0x00, 0x01, 0xE2, 0x40});  // BE32 password sector 123456
  // The read-back parameters take these six bytes in order: singleSectorPage 1, busWidth 2,
  // eccModeUsed 3, fcCycle 0x22, fcRdSim 5, fcUerDatCnt 6.
  m.TBytes(156, {1, 2, 3, 0x22, 5, 6});
  // Sector count 5 for the 16-byte list that follows it at 445.
  m.T(444) = 5;
  m.TBytes(445, {0, 1, 2, 3, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  m.T(461) = 0x55;
  m.TBytes(530, {0x2A, 0x00, 0x00, 0x00});           // LE32 bad blocks 42
  m.TBytes(534, {0xFD, 0xFF, 0xFF, 0xFF});           // LE32 scan mode -3
  m.TBytes(538, {9, 1, 1});                          // ECC, optimize, priority
  // The LE32 bytes E8 03 00 00 give 1000, which becomes badTableBlock.
  m.TBytes(543, {0x77, 2, 0xE8, 0x03, 0x00, 0x00});  // kept byte, chip 2, LE32 block 1000
  m.TBytes(549, {1, 1, 1, 4});  // sector map, file set, three sectors, ECC mode
  // Read as two 32-bit words in host order, these bytes give 0x01000012 and 0x34 on a
  // little-endian host, as the first test expects.
  m.TBytes(485, {0x12, 0x00, 0x00, 0x01, 0x34, 0x00, 0x00, 0x00});  // scan directory pages, host order
  return m;
}

class ReadBackTest : public ::testing::Test {
 protected:
  // The root initializer runs first because root is declared first, so the program directory
  // exists before any disk or COpDisk is built.
  ReadBackTest() : scoped(disks) {
    disks.AddLetter('E');
    record.hDevice = op.OpenDevice('E');
    // These start values differ from what the table holds, so the test can see the read-back
    // overwrite them: 1000 and 1 are expected later.
    record.badTableBlock = 0xFFFFFFFFu;
    record.optimizeOption = 2;
  }
  ~ReadBackTest() override {
    platform::Paths::SetProgramDir("");
    fs::remove_all(root);
  }
  // The lambda captures its own copy of m and answers every command with the whole 1536-byte
  // buffer.
  void Answer(const Memory& m) {
    disks.SetResponder([m](const ScriptedDisks::Sent&) { return ScriptedDisks::Ok(m.bytes); });
  }

  // A random suffix gives each fixture its own temporary tree, which the destructor removes again.
  std::string root = [] {
    auto r = (fs::temp_directory_path() / ("dupler_rb_" + std::to_string(std::random_device{}())))
                 .string() +
             "/";
    fs::create_directories(r + "CFG");
    platform::Paths::SetProgramDir(r);
    return r;
  }();
  ScriptedDisks disks;
  platform::ScopedDisks scoped;
  COpDisk op;
  PortRecord record{};
};

TEST_F(ReadBackTest, FillsTheRecordFromTheProducedTable) {
  Answer(ProducedTable());
  // With a reserved table, optimizeOption is taken from table byte 539; without one, the third
  // flag case shows the old value 2 is kept.
  record.reserveBadBlockTable = 1;
  ASSERT_EQ(op.ReadDeviceInfo(&record), 1);

  const auto log = disks.Log();
  ASSERT_EQ(log.size(), 1u);
  // Exactly one command is sent, and its CDB is compared over 16 bytes.
  EXPECT_TRUE(devtest::CdbIs(log[0], "A3 00 00 00 02 31 00 03 00", 16));
  EXPECT_EQ(log[0].dataLen, 1536u);

  EXPECT_EQ(record.passwordSector, 123456u);
  EXPECT_EQ(record.keptParam543, 0x77u);
  EXPECT_EQ(record.badTableBlock, 1000u);
  EXPECT_EQ(record.badTableChip, 2);
  EXPECT_EQ(record.devSectorMap, 1);
  EXPECT_EQ(record.threeSectors, 1);
  EXPECT_EQ(record.lastEccMode, 4);
  EXPECT_EQ(record.devGeometrySectors, 8);
  const uint8_t list[16] = {0,    1,    2,    3,    5,    0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(record.devSectorList, list, 16), 0);
  EXPECT_EQ(record.devSectorCount, 5);
  EXPECT_EQ(record.optimizeOption, 1u);
  EXPECT_EQ(record.lastScanMode, -3);
  EXPECT_EQ(record.lastEcc, 9);
  EXPECT_EQ(record.lastOptimize, 1);
  EXPECT_EQ(record.lastPriority, 1);
  EXPECT_EQ(record.lastBadBlockCount, 42u);
  EXPECT_EQ(std::string(record.usbSerial, 16), "SN0123456789ABCD");
  // The 16 serial bytes are followed by a terminating zero in the record.
  EXPECT_EQ(record.usbSerial[16], 0);
  EXPECT_EQ(record.resultDirPages[0], 0x01000012u);
  EXPECT_EQ(record.resultDirPages[1], 0x34u);
  EXPECT_EQ(record.deviceInfoRead, 1u);
}

// The table location and its parameter bytes stay in the configuration object
// of the first-family steps: the read-back runs on its member table object.
TEST_F(ReadBackTest, TableLocationGoesToTheConfigurationObject) {
  // The subclass only exposes the table object held in the protected cfg member.
  struct Probe : COpDisk {
    const CBadTableImage& Table() const { return cfg.TableObject(); }
  } probe;
  record.hDevice = probe.OpenDevice('E');
  EXPECT_EQ(probe.Table().GetBadTableLocation(), CBadTableImage::kNone);
  Answer(ProducedTable());
  ASSERT_EQ(probe.ReadDeviceInfo(&record), 1);
  EXPECT_EQ(probe.Table().GetBadTableLocation(), 0x1234u);
  const auto& p = probe.Table().GetReadBackParams();
  EXPECT_EQ(p.singleSectorPage, 1);
  EXPECT_EQ(p.busWidth, 2);
  EXPECT_EQ(p.eccModeUsed, 3);
  EXPECT_EQ(p.fcCycle, 0x22);
  EXPECT_EQ(p.fcRdSim, 5);
  EXPECT_EQ(p.fcUerDatCnt, 6);
  EXPECT_EQ(probe.GetBadTableLocation(), CBadTableImage::kNone)
      << "the object's own base is not used";

  // A sense answer makes ReadDeviceInfo return 0 and resets the stored location to kNone.
  disks.SetResponder([](const ScriptedDisks::Sent&) { return ScriptedDisks::Sense(4, 0x44, 0); });
  EXPECT_EQ(probe.ReadDeviceInfo(&record), 0);
  EXPECT_EQ(probe.Table().GetBadTableLocation(), CBadTableImage::kNone);
}

TEST_F(ReadBackTest, FieldsThatDependOnFlags) {
  struct Case {
    const char* what;
    void (*edit)(Memory&);
    uint8_t reserve;
    uint8_t eccMode, sectorCount, geometry;
    uint32_t optimize, badBlocks;
  } cases[] = {
      {"ECC mode 0 falls back to byte 158", [](Memory& m) { m.T(552) = 0; }, 1, 3, 5, 8, 1, 42},
      {"no sector map: list, count and geometry untouched", [](Memory& m) { m.T(549) = 0; }, 1, 4,
       0, 0, 1, 42},
      {"optimize kept without a reserved table", [](Memory&) {}, 0, 4, 5, 8, 2, 42},
      {"a count over 16 is cut to the list", [](Memory& m) { m.T(444) = 40; }, 1, 4, 16, 8, 1, 42},
      {"0x100000 bad blocks count as 0",
       [](Memory& m) {
         // This count is 0x00100000, one past the largest value kept, so it reads back as 0.
         m.TBytes(530, {0x00, 0x00, 0x10, 0x00});
       },
       1, 4, 5, 8, 1, 0},
      {"0xFFFFF bad blocks are kept",
       [](Memory& m) {
         m.TBytes(530, {0xFF, 0xFF, 0x0F, 0x00});
       },
       1, 4, 5, 8, 1, 0xFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Memory m = ProducedTable();
    c.edit(m);
    Answer(m);
    // Each case gets a fresh zeroed record, so fields the read-back skips stay 0.
    PortRecord r{};
    r.hDevice = record.hDevice;
    r.optimizeOption = 2;
    r.reserveBadBlockTable = c.reserve;
    ASSERT_EQ(op.ReadDeviceInfo(&r), 1);
    EXPECT_EQ(r.lastEccMode, c.eccMode);
    EXPECT_EQ(r.devSectorCount, c.sectorCount);
    EXPECT_EQ(r.devGeometrySectors, c.geometry);
    // List entry 1 is 1 only when the sector map was copied; otherwise it stays at the zeroed
    // record's 0.
    EXPECT_EQ(r.devSectorList[1], c.sectorCount ? 1 : 0);
    EXPECT_EQ(r.optimizeOption, c.optimize);
    EXPECT_EQ(r.lastBadBlockCount, c.badBlocks);
  }
}

TEST_F(ReadBackTest, AFailedReadLeavesTheRecord) {
  disks.SetResponder([](const ScriptedDisks::Sent&) {
    auto r = ScriptedDisks::Sense(4, 0x44, 0);
    // Data comes back with the sense, yet the record must stay byte-for-byte unchanged.
    r.data = ProducedTable().bytes;
    return r;
  });
  std::vector<uint8_t> before(sizeof record);
  std::memcpy(before.data(), &record, sizeof record);
  EXPECT_EQ(op.ReadDeviceInfo(&record), 0);
  EXPECT_EQ(std::memcmp(before.data(), &record, sizeof record), 0);
}

TEST(BadTableImage, CandidateConfigurationPages) {
  CBadTableImage t;
  // Candidates step by 32 from 31 up to index 511 (31 + 511·32 = 16383), then by 64; index 1024
  // adds 128 more, and 4096 is out of range.
  EXPECT_EQ(t.GetCandidatePage(0), 31u);
  EXPECT_EQ(t.GetCandidatePage(1), 63u);
  EXPECT_EQ(t.GetCandidatePage(511), 16383u);
  EXPECT_EQ(t.GetCandidatePage(512), 16447u);  // the step doubles to 64
  EXPECT_EQ(t.GetCandidatePage(513), 16511u);
  EXPECT_EQ(t.GetCandidatePage(1024), 16447u + 511 * 64 + 128);
  EXPECT_EQ(t.GetCandidatePage(4096), CBadTableImage::kNone);
}

}  // namespace
