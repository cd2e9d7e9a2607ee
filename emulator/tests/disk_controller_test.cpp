// Controller states, identification, RAM download and read-back, 'Z' blocks,
// flash ids, and the boot from flash after a production.
#include <gtest/gtest.h>

#include "emulator/tests/disk_testutil.h"

namespace {

using namespace disktest;
using emulator::ControllerState;

TEST(DiskController, IdentificationPerTypeAndState) {
  struct Case {
    int type;
    const char* rom;       // S0 answer starts with
    const char* scanIdent; // image bytes 735..750
    const char* s1;        // S1 answer
  } cases[] = {
      {1, "ABCDEFGHJ 20080630v1", "HGFEDCBAKR3301V1", "HGFEDCBAKR3301V1"},
      {3, "ABCDEFGHJ 20090501v1.00", "HGFEDCBAKR3302V1", "HGFEDCBAKR3302V1"},
      {5, "ABCDEFGUP 20091115v1.00", "HGFEDCBAKR3308V1", "HGFEDCBAKR3308V1"},
      {7, "ABCDEFGUP 2010", "HGFEDCBAKR3308V2", "HGFEDCBAKR3308V2"},
      {7, "ABCDEFGUP 2010", "HGFEDCBAKR3308V1", "HGFEDCBAKR3308V1"},
      {9, "ABCDEFGHJ 201003", "HGFEDCBAKR3302V2", "HGFEDCBAKR3302V2"},
      // The v3 part reports V3 over any KR3308 image but the V2 one.
      {11, "ABCDEFGUP 2010", "HGFEDCBAKR3308V1", "HGFEDCBAKR3308V3"},
      {11, "ABCDEFGUP 2010", "HGFEDCBAKR3308V2", "HGFEDCBAKR3308V2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    VirtualDisk d(SmallConfig(c.type));
    EXPECT_EQ(d.State(), ControllerState::kRom);
    EXPECT_EQ(A1(d).rfind(c.rom, 0), 0u) << A1(d);
    ASSERT_TRUE(Download(d, ScanImage(c.scanIdent)));
    EXPECT_EQ(d.State(), ControllerState::kScan);
    EXPECT_EQ(A1(d).substr(0, 16), c.s1);
    ASSERT_TRUE(Download(d, ProductionImage({{0, 4096}}, "KR3308V2COE")));
    EXPECT_EQ(d.State(), ControllerState::kProdRam);
    EXPECT_EQ(A1(d).substr(0, 21), "KR3308V2COEA10001.1.5");
  }
}

TEST(DiskController, DownloadFormsAndTransitions) {
  VirtualDisk d(SmallConfig());
  const auto img = ScanImage();
  // Start with nothing loaded, and downloads outside download mode, are refused.
  EXPECT_EQ(Send(d, Cdb(0xA4).Set(8, 1)).sense, kInvalidOpcode);
  ASSERT_TRUE(Download(d, img));
  EXPECT_EQ(Out(d, Cdb(0xA2, 12).Set(7, 8), img).sense, kInvalidOpcode);
  // Memory form: count little-endian, bounded by the 32 KB RAM.
  std::vector<uint8_t> sector(512, 0x5C);
  EXPECT_TRUE(Out(d, Cdb(0xA2).Be32(2, 572).Le16(7, 1), sector).Good());
  std::vector<uint8_t> back(1536);
  ASSERT_TRUE(In(d, Cdb(0xA3).Be32(2, 561).Le16(7, 3), back).Good());
  EXPECT_EQ(back[10], img[571]);
  EXPECT_EQ(back[11], 0x5C);
  EXPECT_EQ(back[522], 0x5C);
  EXPECT_EQ(back[523], img[1084]);
  EXPECT_EQ(In(d, Cdb(0xA3).Be32(2, 32768 - 512).Le16(7, 2), back).sense, kInvalidField);
  // 'Z' blocks: key and sector map, each read back as sent.
  std::vector<uint8_t> key(256), map(16, 0xFF);
  for (int i = 0; i < 256; ++i) key[i] = uint8_t(i * 31);
  map[0] = map[1] = 0;
  EXPECT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 256), key).Good());
  EXPECT_TRUE(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 16), map).Good());
  std::vector<uint8_t> k2(256), m2(16);
  EXPECT_TRUE(In(d, Cdb(0xA3, 12).Set(1, 'Z').Be32(2, 256), k2).Good());
  EXPECT_TRUE(In(d, Cdb(0xA3, 12).Set(1, 'Z').Be32(2, 16), m2).Good());
  EXPECT_EQ(k2, key);
  EXPECT_EQ(m2, map);
  std::vector<uint8_t> odd(100);
  EXPECT_EQ(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 100), odd).sense, kInvalidField);
  // Bare forms (pop-up) are accepted; prepare halts the code; 'Z' needs scan code.
  EXPECT_TRUE(Send(d, Cdb(0xA2, 12)).Good());
  EXPECT_TRUE(Send(d, Cdb(0xA3, 12)).Good());
  EXPECT_TRUE(Send(d, Cdb(0xA4).Set(14, 5)).Good());
  EXPECT_EQ(d.State(), ControllerState::kRom);
  EXPECT_EQ(Out(d, Cdb(0xA2, 12).Set(1, 'Z').Be32(2, 256), key).sense, kInvalidOpcode);
  // The RAM survives prepare: start runs the loaded code again at once.
  EXPECT_TRUE(Send(d, Cdb(0xA4).Set(8, 1)).Good());
  EXPECT_EQ(d.State(), ControllerState::kScan);
  // Reset without a system area on the flash falls back to the ROM.
  EXPECT_TRUE(Send(d, Cdb(0xA4)).Good());
  EXPECT_EQ(d.State(), ControllerState::kRom);
  EXPECT_EQ(A1(d).rfind("ABCDEFGUP", 0), 0u);
}

TEST(DiskController, CorruptedReadBackLeavesCodeStopped) {
  VirtualDisk d(SmallConfig());
  emulator::Fault f;
  f.kind = emulator::Fault::Kind::kWrongData;
  f.opcode = 0xA3;
  f.nth = 1;
  f.corruptOffset = 1000;
  d.InjectFault(f);
  EXPECT_FALSE(Download(d, ScanImage()));  // the host's compare sees the difference
  EXPECT_EQ(d.State(), ControllerState::kRom);
  EXPECT_TRUE(Download(d, ScanImage()));   // one-shot: the retry is clean
}

TEST(DiskController, FlashIdsPerChip) {
  auto c = SmallConfig(5);
  c.flashId = {0xEC, 0xD7, 0x94, 0x72, 0x98, 0xDE, 0x94, 0x82};
  c.multiChipFlag = 1;
  VirtualDisk d(c);
  std::vector<uint8_t> st(20);
  ASSERT_TRUE(In(d, Cdb(0xA5, 12).Set(1, 1), st).Good());
  EXPECT_EQ(std::vector<uint8_t>(st.begin(), st.begin() + 4), (std::vector<uint8_t>{0x98, 0xDE, 0x94, 0x82}));
  ASSERT_TRUE(In(d, Cdb(0xA5, 12).Set(1, 0), st).Good());
  EXPECT_EQ(st[0], 0xEC);
  EXPECT_EQ(st[7], 1);
  ASSERT_TRUE(In(d, Cdb(0xA5, 12).Set(1, 3), st).Good());  // absent chip: zeros
  EXPECT_EQ(st, std::vector<uint8_t>(20, 0));
  EXPECT_EQ(In(d, Cdb(0xA5, 12).Set(1, 4), st).sense, kInvalidField);

  // The type 3 ROM with the 20090501 signature selects by bit mask.
  VirtualDisk t3(SmallConfig(3));
  ASSERT_TRUE(In(t3, Cdb(0xA5, 12).Set(1, 2), st).Good());  // mask 2 = chip 1
  EXPECT_EQ(st[0], 0xEC);
  EXPECT_EQ(In(t3, Cdb(0xA5, 12).Set(1, 3), st).sense, kInvalidField);
}

TEST(DiskController, StrictCdbChecks) {
  VirtualDisk d(SmallConfig());
  std::vector<uint8_t> id(100), mem(512);
  struct Case { const char* what; Cdb cdb; uint8_t dir; std::vector<uint8_t>* buf; uint32_t sense; } cases[] = {
      {"A1 stray byte", Cdb(0xA1, 12).Set(5, 1), 1, &id, kInvalidField},
      {"A1 as 16-byte", Cdb(0xA1, 16), 1, &id, kInvalidField},
      {"A4 unknown parameter", Cdb(0xA4).Set(8, 2), 1, nullptr, kInvalidField},
      {"A4 stray byte", Cdb(0xA4).Set(14, 5).Set(3, 1), 1, nullptr, kInvalidField},
      {"A3 memory byte 6", Cdb(0xA3).Be32(2, 0).Le16(7, 1).Set(6, 1), 1, &mem, kInvalidField},
      {"A3 length mismatch", Cdb(0xA3).Be32(2, 0).Le16(7, 2), 1, &mem, kInvalidField},
      {"NAND command in ROM", Cdb(0xB0).Set(1, 1), 1, &mem, kInvalidOpcode},
      {"first-family only", Cdb(0xE1), 1, &mem, kInvalidOpcode},
      {"READ(10) in ROM", Cdb(0x28).Set(8, 1), 1, &mem, kNoMedium},
      {"B7 in ROM", Cdb(0xB7), 1, nullptr, kInvalidOpcode},
  };
  for (auto& c : cases) {
    Reply r = c.buf ? Send(d, c.cdb, c.dir, c.buf->data(), uint32_t(c.buf->size()))
                    : Send(d, c.cdb, c.dir);
    EXPECT_TRUE(r.transport) << c.what;
    EXPECT_EQ(r.sense, c.sense) << c.what;
    EXPECT_TRUE(r.rawSenseZero) << c.what << ": fixed-format sense";
  }
  Reply ok = Send(d, Cdb(0x00, 12));
  EXPECT_TRUE(ok.Good());  // all-zero sense on success
}

// A production as the host runs it, in short: the scan code writes a system
// area holding the code image (type 5 layout, read-only marks kept), then the
// host starts the RAM copy, whose marks are cleared.
void Produce(VirtualDisk& d, std::vector<uint8_t> img) {
  ASSERT_TRUE(Download(d, ScanImage()));
  ASSERT_TRUE(Ecc(d, 3).Good());
  const uint32_t n = uint32_t(img.size() / 512), S = 4, pages = (n + S - 1) / S, R = 16;
  ASSERT_EQ(Erase(d, 0, 1), 0xE0);
  ASSERT_EQ(Erase(d, 0, 3), 0xE0);
  ASSERT_TRUE(WriteVerified(d, 0, 31, 0, LargeRecord(img, n, pages, S, 0, 3 * R)));
  for (uint32_t i = 0; i < pages; ++i) ASSERT_TRUE(WriteVerified(d, 0, 3 * R + i, 0, CodePage(img, i, S)));
  for (int i = 0; i < 4; ++i) img[572 + 89 + i] = 0;  // the RAM copy has no marks
  img[560] = 0;
  ASSERT_TRUE(Download(d, img));
}

TEST(DiskController, BootsLastProductionFromFlash) {
  VirtualDisk d(SmallConfig());
  auto img = ProductionImage({{0, 2048, 8}, {2048, 8192, 0}});
  img[560] = 0x42;
  Produce(d, img);
  EXPECT_EQ(d.State(), ControllerState::kProdRam);
  std::vector<uint8_t> sec(512, 1);
  EXPECT_TRUE(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 0).Be16(7, 1), sec).Good()) << "S2 ignores marks";

  d.Remove();
  EXPECT_FALSE(Send(d, Cdb(0x00, 12)).transport);
  d.PowerOn();
  EXPECT_EQ(d.State(), ControllerState::kProdFlash);
  EXPECT_EQ(A1(d).substr(0, 16), "Q27V1ABCDEFA1000");
  std::vector<uint8_t> back(1536);
  ASSERT_TRUE(In(d, Cdb(0xA3).Be32(2, 561).Le16(7, 3), back).Good());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), img.begin() + 561)) << "flash copy keeps the marks";
  EXPECT_EQ(Out(d, Cdb(0x2A).Set(1, 0xFF).Be32(2, 0).Be16(7, 1), sec).sense, kWriteProtect);
  std::vector<uint8_t> got(512);
  ASSERT_TRUE(In(d, Cdb(0x28).Be32(2, 0).Be16(7, 1), got).Good());
  EXPECT_EQ(got, sec) << "logical sectors survive the re-plug";

  // A new scan erases the system area: the next boot finds nothing.
  ASSERT_TRUE(Download(d, ScanImage()));
  std::vector<uint8_t> st(1);
  ASSERT_TRUE(In(d, Cdb(0xB0).Set(1, 1).Be32(2, 3 * 16).Set(6, 0x8F), st).Good());
  EXPECT_TRUE(Send(d, Cdb(0xA4)).Good());
  EXPECT_EQ(d.State(), ControllerState::kRom);
}

}  // namespace
