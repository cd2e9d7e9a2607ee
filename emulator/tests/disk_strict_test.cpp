// The disk's strict checks: CDB fields the host must get right, and the
// latched parameters that a code start, a reset and a power-on forget.
#include <gtest/gtest.h>

#include "emulator/tests/disk_testutil.h"

namespace {

using namespace disktest;
using emulator::ControllerState;

// The geometry latched with 0xB9 through Geometry: kR pages per block, kSpp sectors per page,
// kBlocks blocks. These are the same numbers SmallConfig gives the disk, so a block is 16 pages
// and page 3 × kR = 48 is the first page of block 3.
constexpr uint32_t kR = 16, kSpp = 4, kBlocks = 64;
// The packed sense (key << 16 | ASC << 8 | ASCQ, as Reply packs it) that commands answer once the
// latches they need are gone.
constexpr uint32_t kSequence = 0x052C00;

// Each case gets a fresh disk running scan code, with geometry, ECC mode 2 and a 256-byte scan key
// latched. It then sends one CDB and checks only the packed sense, where 0 means accepted.
TEST(DiskStrict, FieldsTheHostMustGetRight) {
  // dir is 1 for data in and 0 for data out, as In and Out pass it. The B1 cases carry a count
  // little-endian in bytes 11-12 that their labels read as n + 4, so 5, 4 and 6 stand for n = 1, 0
  // and 2. With data, two blocks are 2 × kSpp × 512 = 4096 bytes. Starting at page (kBlocks − 1) ×
  // kR = 1008, the first page of the last block, a second block runs past the end.
  struct Case {
    const char* what;
    bool dualChannel;
    Cdb cdb;
    uint32_t dataLen;
    uint8_t dir;
    uint32_t sense;
  } cases[] = {
      {"EC as the scans send it", false, Cdb(0xEC, 12).Set(1, 2).Set(6, 1).Set(7, 0x81), 0, 1, 0},
      {"EC byte 5 not 0", false, Cdb(0xEC, 12).Set(1, 2).Set(5, 1).Set(6, 1), 0, 1, kInvalidField},
      {"EC bus 0", false, Cdb(0xEC, 12).Set(1, 2).Set(6, 0), 0, 1, kInvalidField},
      {"EC bus 3: two channels", false, Cdb(0xEC, 12).Set(1, 2).Set(6, 3), 0, 1, 0},
      {"EC bus 4", false, Cdb(0xEC, 12).Set(1, 2).Set(6, 4), 0, 1, kInvalidField},
      {"EC ECC mode 0", false, Cdb(0xEC, 12).Set(1, 0).Set(6, 1), 0, 1, kInvalidField},
      {"EC ECC mode 5", false, Cdb(0xEC, 12).Set(1, 5).Set(6, 1), 0, 1, 0},
      {"EC ECC mode 6", false, Cdb(0xEC, 12).Set(1, 6).Set(6, 1), 0, 1, kInvalidField},
      {"B9 twice the sectors, one channel", false,
       Cdb(0xB9).Set(1, 2 * kSpp).Be16(2, kR).Be16(9, kBlocks).Be16(11, kR), 0, 1, kInvalidField},
      {"B9 twice the sectors, two channels", true,
       Cdb(0xB9).Set(1, 2 * kSpp).Be16(2, kR).Be16(9, kBlocks).Be16(11, kR), 0, 1, 0},
      {"B9 neither, two channels", true,
       Cdb(0xB9).Set(1, kSpp + 1).Be16(2, kR).Be16(9, kBlocks).Be16(11, kR), 0, 1, kInvalidField},
      {"B1 without data, n + 4 = 5", false,
       Cdb(0xB1).Set(1, 1).Be32(2, 3 * kR).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 5), 0, 1, 0},
      {"B1 without data, n = 0", false,
       Cdb(0xB1).Set(1, 1).Be32(2, 3 * kR).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 4), 0, 1, kInvalidField},
      {"B1 without data, n = 2", false,
       Cdb(0xB1).Set(1, 1).Be32(2, 3 * kR).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 6), 0, 1, kInvalidField},
      {"B1 with a page of pattern for each of 2 blocks", false,
       Cdb(0xB1).Set(1, 1).Be32(2, 3 * kR).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 6), 2 * kSpp * 512, 0, 0},
      {"B1 with data for 3 blocks, n = 2", false,
       Cdb(0xB1).Set(1, 1).Be32(2, 3 * kR).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 6), 3 * kSpp * 512, 0, kInvalidField},
      {"B1 with data past the last block", false,
       Cdb(0xB1).Set(1, 1).Be32(2, (kBlocks - 1) * kR).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 6), 2 * kSpp * 512, 0, kInvalidField},
      {"B3 on every chip", false, Cdb(0xB3).Be32(2, 3 * kR).Set(6, 0x8F).Be16(7, 1), 512, 1, kInvalidField},
      {"B4 on every chip", false, Cdb(0xB4).Be32(2, 3 * kR).Set(6, 0x8F).Be16(7, 1), 512, 0, kInvalidField},
      {"B3 on chip 1", false, Cdb(0xB3).Be32(2, 3 * kR).Set(6, 1).Be16(7, 1), 512, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new config for every case, so one case's dualChannel cannot leak into the next.
    auto c = SmallConfig();
    c.dualChannel = k.dualChannel;
    VirtualDisk d(c);
    // The scan image must be running first: Dispatch answers every NAND command with an invalid
    // opcode until code runs.
    ASSERT_TRUE(Download(d, ScanImage()));
    ASSERT_TRUE(Geometry(d, kSpp, kR, kBlocks).Good());
    ASSERT_TRUE(Ecc(d, 2).Good());
    // Latches the scan key with a 256-byte 0xA2 under selector 'Z'; the sector map uses the same
    // selector and is told apart by its 16-byte length.
    ASSERT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 256), std::vector<uint8_t>(256, 0)).Good());
    // For dataLen 0 the vector is empty and Send passes length 0, which Execute's transport check
    // lets through whatever the pointer is.
    std::vector<uint8_t> data(k.dataLen, 0x3C);
    EXPECT_EQ(Send(d, k.cdb, k.dir, data.data(), k.dataLen).sense, k.sense);
  }
}

TEST(DiskStrict, TransfersPastTheControllersBuffer) {
  VirtualDisk d(SmallConfig());
  // A production image with one 4096-sector area. The refusal expected below comes from Execute's
  // size check, which runs before Dispatch sees the 0x28.
  ASSERT_TRUE(Download(d, ProductionImage({{0, 4096}})));
  // 512 bytes past the limit: a one-block read CDB is still refused on length alone.
  std::vector<uint8_t> big(emulator::kMaxTransferBytes + 512);
  EXPECT_EQ(Send(d, Cdb(0x28).Be16(7, 1), 1, big.data(), uint32_t(big.size())).sense, kInvalidField);
}

// The scan key, the sector map, the 0xB9 geometry and the 0xEC options are
// gone after a code start (unless the disk keeps them), a reset and a power-on:
// commands that need them answer 05/2C/00 until the host sends them again.
TEST(DiskStrict, LatchesForgottenOnStartResetAndPowerOn) {
  enum Event { kRestart, kReset, kPowerOn };
  struct Case {
    const char* what;
    Event event;
    // Negated into clearLatchesOnStart, so only the second case keeps its latches across a start.
    bool keepOnStart;
    bool forgotten;
  } cases[] = {
      {"a new download and start", kRestart, false, true},
      {"a start on a disk that keeps them", kRestart, true, false},
      {"a reset", kReset, true, true},
      {"a power cycle", kPowerOn, true, true},
  };
  const std::vector<uint8_t> key(256, 0x11);
  // Only bytes 0 and 1 are 0, the rest 0xFF; the whole map is compared after read-back.
  std::vector<uint8_t> map(16, 0xFF);
  map[0] = map[1] = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = SmallConfig();
    c.clearLatchesOnStart = !k.keepOnStart;
    VirtualDisk d(c);
    ASSERT_TRUE(Download(d, ScanImage()));
    ASSERT_TRUE(Geometry(d, kSpp, kR, kBlocks).Good());
    ASSERT_TRUE(Ecc(d, 2).Good());
    ASSERT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 256), key).Good());
    ASSERT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 16), map).Good());
    // A kRestart case does nothing here: the Download below, with its prepare and start, is the
    // event under test.
    if (k.event == kReset) {
      // An 0xA4 with bytes 8 and 14 both zero is what Dispatch treats as a reset.
      ASSERT_TRUE(Send(d, Cdb(0xA4)).Good());
    } else if (k.event == kPowerOn) {
      // Remove only clears presence; PowerOn reboots the controller from the NAND.
      d.Remove();
      d.PowerOn();
    }
    if (k.event != kRestart) {
      ASSERT_EQ(d.State(), ControllerState::kRom);
    }
    // Scan code is needed again after a reset or power cycle, since the disk is back in ROM and
    // NAND commands would answer an invalid opcode instead of the sense under test.
    ASSERT_TRUE(Download(d, ScanImage()));

    std::vector<uint8_t> results(kR), keyBack(256), mapBack(16), sector(512);
    const uint32_t want = k.forgotten ? kSequence : 0;
    // The 0xAB marker in byte 9 makes Dispatch pick the marked form of 0xE2 over the first
    // family's unmarked one.
    EXPECT_EQ(In(d, Cdb(0xE2).Be32(2, 3 * kR).Be16(7, kR).Set(9, 0xAB).Set(10, 0xAB), results).sense, want);
    EXPECT_EQ(Send(d, Cdb(0xB1).Set(1, 1).Be32(2, 3 * kR).Set(6, 0x8F).Set(9, 0xAB).Set(10, 0xAB).Le16(11, 5)).sense,
              want);
    EXPECT_EQ(In(d, Cdb(0xB3).Be32(2, 3 * kR).Be16(7, 1), sector).sense, want);
    // The read-back itself succeeds either way; only its contents show whether the latch survived.
    ASSERT_TRUE(In(d, Cdb(0xA3, 12).Set(1, 'Z').Be32(2, 256), keyBack).Good());
    ASSERT_TRUE(In(d, Cdb(0xA3, 12).Set(1, 'Z').Be32(2, 16), mapBack).Good());
    EXPECT_EQ(keyBack == key, !k.forgotten) << "the host's key compare fails on a forgotten key";
    EXPECT_EQ(mapBack == map, !k.forgotten);
    // Sent again, they serve.
    ASSERT_TRUE(Geometry(d, kSpp, kR, kBlocks).Good());
    ASSERT_TRUE(Ecc(d, 2).Good());
    ASSERT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 256), key).Good());
    EXPECT_TRUE(In(d, Cdb(0xE2).Be32(2, 3 * kR).Be16(7, kR).Set(9, 0xAB).Set(10, 0xAB), results).Good());
  }
}

}  // namespace
