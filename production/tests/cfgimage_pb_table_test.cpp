/*
 * Checks how CCfgImage_PB loads a code image from a program folder, writes the configuration table
 * into that image from a PortRecord, and sends it to a disk. TableTest sets up a folder of pattern
 * images and a settings file. Fill sets a known record and table state, and the tests compare
 * image bytes 561..1124 with the file's own bytes plus the expected overrides. Those bytes are 11
 * bytes of flash geometry followed by a 553-byte table at image offset 572. The last tests send
 * the built image to an emulated controller and read its memory back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/inifile.h"
#include "emulator/faultplan.h"
#include "production/cfgimage_pb.h"
#include "production/tests/cfgimage_testutil.h"

namespace {

using cfgtest::Be32;
using cfgtest::Le32;

// Size of every full test image. LoadCode must report exactly this many sectors, and the byte just
// past it must stay zero.
constexpr uint32_t kImageSectors = 42;

// A code image whose every byte is known: bytes the table leaves alone keep
// the pattern. marker tells the firmware sets apart.
std::vector<uint8_t> PatternImage(uint8_t marker, uint32_t sectors = kImageSectors) {
  std::vector<uint8_t> image(sectors * 512);
  // Every byte follows i*7+3 truncated to a byte, so any untouched byte can be checked by formula.
  // For example, byte 751 is 5260 & 0xFF = 140.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  // Byte 0 records which firmware set was loaded.
  image[0] = marker;
  return image;
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::make_unique<cfgtest::ProgramFolder>();
    // set[2] is the terminator for "PB" and 'E' for "PBEx", so PB images carry 'P' and PBEx images
    // carry 'X', under both page layouts.
    for (const char* set : {"PB", "PBEx"})
      for (const char* layout : {"NORPAGES", "PNORPAGES"})
        folder->Put(std::string("CFG/KR3302/") + set + "/" + layout + "/code.bin",
                    PatternImage(set[2] ? 'X' : 'P'));
    // A 2-sector image that exists only in the PB/NORPAGES folder, used to check that a too-short
    // file is refused.
    folder->Put("CFG/KR3302/PB/NORPAGES/tiny.bin", PatternImage('T', 2));
    settings.SetPath("CFG\\Config.ini");
    settings.WriteString("USER_CONFIG", "CODE_FILE", "CODE.BIN");  // types 3..12 take the record's
    cfg = std::make_unique<CCfgImage_PB>();
    r = PortRecord{};
    r.controllerType = 9;
    r.sectorsPerPageCfg = 4;
    r.pageOfBlock = 64;
    CopyTextField(r.codeFile, "code.bin");
    CopyTextField(r.scanFile, "code.bin");
  }
  // The object is released before the folder it loaded from is removed.
  void TearDown() override {
    cfg.reset();
    folder.reset();
  }
  // The record is passed both as the port and as the last argument, and any nonzero return counts
  // as a successful load.
  bool Load(uint32_t type) { return cfg->LoadCode(&r, &settings, 1, type, &r) != 0; }

  // The record and table state of the golden example.
  void Fill() {
    r.sectorsPerPage = 4;
    r.planeMode = 1;
    r.blockOfChips = 4096;
    r.badBlockCount = 0x01020304;
    r.flashType = 0x21;
    r.cycleTime = 0x135;
    r.copyBack = 1;
    r.cacheProgram = 1;
    r.keptParam543 = 0x1AB;
    CopyTextField(r.vendorName, "Dupler");
    CopyTextField(r.productName, "Flash Disk 16 chars plus");
    r.productId = 0xBEEF;
    r.vendorId = 0x1234;
    r.ledIdleState = 2;
    r.ledBusyState = 4;
    r.bit16 = 1;
    r.eccMode = 5;
    r.fcCycle = 0x22;
    r.fcRdSim = 0x33;
    r.fcUerDatCnt = 0x44;
    r.realPageOfBlock = 64;
    r.sectorMapUsed = 1;
    r.optimizeOption = 1;
    r.threeSectors = 1;
    r.passwordSector = 0x0200ABCD;
    std::memcpy(r.toolVersion, "1.1.5\0\0\0", 8);
    r.eccCnt = 0x107;
    r.scanLevel = 0;
    r.reserveBadBlockTable = 1;
    r.priorityOption = 1;
    // The page list {0, 2, 5} has length 3, and that length becomes the pages field of the
    // geometry.
    const uint8_t pages[] = {0, 2, 5};
    std::memcpy(cfg->pageList, pages, 3);
    cfg->pageListLength = 3;
    cfg->SetPageListAnchor(0x01000300);
    cfg->tableChip = 1;
    cfg->tableBlock = 0x00012345;
    // These 16 bytes and the 9 at 837 are expected at table offsets 445..460 and 444 when a sector
    // map is used.
    for (int i = 0; i < 16; ++i) cfg->tableImage[821 + i] = static_cast<uint8_t>(0x10 + i);
    cfg->tableImage[837] = 9;
    cfg->tableImage[838] = 1;
  }

  std::unique_ptr<cfgtest::ProgramFolder> folder;
  CIniFile settings;
  std::unique_ptr<CCfgImage_PB> cfg;
  PortRecord r{};
};

TEST_F(TableTest, LoadCodeTakesTheFirmwareSetOfTheOptionAndNothingElse) {
  r.optimizeOption = 0;
  ASSERT_TRUE(Load(9));
  EXPECT_EQ(cfg->loadedSectors, kImageSectors);
  EXPECT_EQ(cfg->code[0], 'P');
  // Type 9 carries its model signature; the rest is the file's.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cfg->code + 735), 16), "HGFEDCBAKR3302V2");
  // The byte right after the signature keeps the file's pattern, so only 16 bytes are overwritten.
  EXPECT_EQ(cfg->code[751], static_cast<uint8_t>(751 * 7 + 3));
  // kImageSectors*512 is the first byte past the loaded image.
  EXPECT_EQ(cfg->code[kImageSectors * 512], 0);

  r.optimizeOption = 1;
  ASSERT_TRUE(Load(7));  // a third-model type: the P folder of the Ex set
  EXPECT_EQ(cfg->code[0], 'X');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cfg->code + 735), 16), "HGFEDCBAKR3308V2");
  ASSERT_TRUE(Load(3));
  EXPECT_EQ(cfg->code[735], static_cast<uint8_t>(735 * 7 + 3));

  // After a good load, a load of nothing is a failure with nothing loaded:
  // an option without a firmware set, a missing file, a file of 2 sectors.
  for (const auto& [option, file] : std::vector<std::pair<uint32_t, const char*>>{
           {2, "code.bin"}, {0, "none.bin"}, {0, "tiny.bin"}}) {
    r.optimizeOption = 1;
    CopyTextField(r.codeFile, "code.bin");
    // Each failure follows a good load, so the check also proves that a failed load clears what
    // was loaded before. A 2-sector file still reports its 2 sectors.
    ASSERT_TRUE(Load(9));
    r.optimizeOption = option;
    CopyTextField(r.codeFile, file);
    EXPECT_FALSE(Load(9)) << option << file;
    EXPECT_EQ(cfg->loadedSectors, std::string(file) == "tiny.bin" ? 2u : 0u) << file;
    if (std::string(file) != "tiny.bin") {
      EXPECT_EQ(cfg->code[0], 0) << file;
    }
  }
}

TEST_F(TableTest, InitAndBuildGiveTheGoldenBytes) {
  r.optimizeOption = 1;
  ASSERT_TRUE(Load(9));
  // The expected bytes start as the loaded file's own bytes; only the offsets the build writes are
  // replaced below.
  std::vector<uint8_t> expected(cfg->code + 561, cfg->code + 572 + 553);
  Fill();
  r.optimizeOption = 1;
  ASSERT_EQ(cfg->InitUDiskParam(), 1);
  ASSERT_EQ(cfg->BuildConfigTable(&r), 1);

  auto put = [&](uint32_t tableOffset, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), expected.begin() + 11 + tableOffset);
  };
  auto text = [&](uint32_t tableOffset, const std::string& s) {
    put(tableOffset, std::vector<uint8_t>(s.begin(), s.end()));
  };
  // FlashGeometry: spp, pages (3), sectors per block (12), blocks / 2.
  expected[4] = 4;
  expected[5] = 0x00, expected[6] = 0x03;
  expected[7] = 0x00, expected[8] = 0x0C;
  expected[9] = 0x08, expected[10] = 0x00;
  // The area fields as InitUDiskParam leaves them.
  put(44, {0});
  put(53, {8, 8, 8, 8});
  put(57, std::vector<uint8_t>(44, 0));
  // Vendor id 0x1234 and product id 0xBEEF are stored little-endian.
  put(4, {0x34, 0x12, 0xEF, 0xBE});
  // The vendor name is padded to 8 characters and the product name is cut to 16, giving "Dupler  "
  // + "Flash Disk 16 ch".
  text(16, "Dupler  Flash Disk 16 ch");
  // Bytes 45..46 are 100, 0 for busy setting 4, matching the LED table in EdgeCasesOfTheTable.
  put(45, {100, 0, 15, 15});
  put(49, {0x00, 0x00, 0xC8, 0x00});
  put(101, {0x01, 0x00, 0x03, 0x00});
  put(109, {0x35, 0x00, 0x01, 0x00});
  // The password sector 0x0200ABCD is stored big-endian.
  put(144, {0x02, 0x00, 0xAB, 0xCD});
  put(152, {0x01, 0x21});
  // The listed pages, then fcCycle, fcRdSim and fcUerDatCnt. Byte 162 is 2 here because only 3 of
  // the 64 real pages are listed. With every page listed it is 0.
  put(156, {0, 2, 5, 0x22, 0x33, 0x44, 2});
  text(163, "KR3302V2COEA1000");
  put(179, {'1', '.', '1', '.', '5', 0, 0, 0});
  // The list length 3 comes first, then the pages.
  put(187, {3, 0, 2, 5});
  put(444, {9, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D,
            0x1E, 0x1F, 'U'});
  // The bad block count is little-endian. 0xFFFFFFFD is scan mode -3 (level 0 with reserve 1). 7
  // is the low byte of eccCnt 0x107.
  put(530, {0x04, 0x03, 0x02, 0x01, 0xFD, 0xFF, 0xFF, 0xFF, 0x07, 0x01, 0x01});
  // Only the low byte 0xAB of keptParam543 is stored, because 544 holds tableChip. tableBlock
  // 0x12345 is little-endian at 545..548, followed by the sector-map flag, the optimize option,
  // threeSectors and eccMode.
  put(543, {0xAB, 0x01, 0x45, 0x23, 0x01, 0x00, 0x01, 0x01, 0x01, 0x05});
  EXPECT_EQ(std::vector<uint8_t>(cfg->code + 561, cfg->code + 572 + 553), expected);
  // Untouched bytes 0..3 and 553.. of the file stay.
  EXPECT_EQ(cfg->code[572 + 553], static_cast<uint8_t>((572 + 553) * 7 + 3));

  EXPECT_EQ(std::string(r.firmwareVersion, 8), std::string("1.1.5\0\0\0", 8));
  // The record keeps what was written: lastEcc is 0x107 truncated to 7.
  EXPECT_EQ(r.lastEcc, 7);
  EXPECT_EQ(r.lastScanMode, -3);
  EXPECT_EQ(r.lastOptimize, 1);
  EXPECT_EQ(r.lastPriority, 1);
}

TEST_F(TableTest, EdgeCasesOfTheTable) {
  ASSERT_TRUE(Load(9));
  const std::vector<uint8_t> file(cfg->code, cfg->code + sizeof cfg->code);
  // Every case starts from the unmodified file and the golden state, so only the one change
  // differs between builds.
  auto build = [&](auto&& change) {
    std::memcpy(cfg->code, file.data(), file.size());
    Fill();
    change();
    cfg->BuildConfigTable(&r);
  };
  const uint8_t* t = cfg->paramTable;
  const uint8_t* g = cfg->flashGeometry;

  build([&] { r.sectorsPerPage = 1; });
  EXPECT_EQ(t[156], 1);
  EXPECT_EQ(t[112], 0xFD);

  // Every page usable: mode 0, cache programming only with CACHE_SWITCH.
  for (uint32_t cacheSwitch : {0u, 1u}) {
    build([&] {
      r.realPageOfBlock = 3;
      r.cacheSwitch = cacheSwitch;
    });
    EXPECT_EQ(t[162], 0);
    EXPECT_EQ(t[110], cacheSwitch);
  }

  // A full list of 256 pages keeps the stored one-byte form.
  build([&] {
    for (int p = 0; p < 256; ++p) cfg->pageList[p] = static_cast<uint8_t>(p);
    cfg->pageListLength = 256;
    r.realPageOfBlock = 256;
  });
  // A length of 256 does not fit in one byte and is stored as 0. The pages fill 188..443.
  EXPECT_EQ(t[187], 0);
  EXPECT_EQ(t[188 + 255], 255);
  EXPECT_EQ(Be32(g + 5) >> 16, 256u);
  // 256 pages times 4 sectors gives 1024 sectors per block.
  EXPECT_EQ(Be32(g + 7) >> 16, 1024u);
  EXPECT_EQ(t[444], 9);  // the list ends at 443

  struct Led {
    uint8_t setting, first, second;
  } leds[] = {{0, 0, 100}, {1, 3, 3}, {2, 15, 15}, {3, 50, 50}, {4, 100, 0}, {5, 0, 100}};
  for (const auto& l : leds) {
    build([&] { r.ledBusyState = l.setting; });
    EXPECT_EQ(t[45], l.first) << int(l.setting);
    EXPECT_EQ(t[46], l.second) << int(l.setting);
  }

  // With controller type 0, the model text at 163 keeps the file's bytes.
  build([&] { r.controllerType = 0; });
  EXPECT_EQ(0, std::memcmp(t + 163, file.data() + 572 + 163, 11));

  struct Mode {
    uint32_t level;
    uint8_t reserve;
    int32_t code;
  } modes[] = {{0, 0, -2}, {0, 1, -3}, {1, 0, -4}, {1, 1, -5},  {2, 0, -1}, {3, 0, 1},
               {4, 0, 2},  {5, 0, 3},  {6, 0, 10}, {10, 1, 14}, {11, 0, 1}, {21, 0, 1}};
  for (const auto& m : modes) {
    build([&] {
      r.scanLevel = m.level;
      r.reserveBadBlockTable = m.reserve;
    });
    EXPECT_EQ(static_cast<int32_t>(Le32(t + 534)), m.code) << m.level;
    EXPECT_EQ(r.lastScanMode, m.code);
  }

  // Without a sector map the file's list stays; the flag byte is written.
  build([&] { r.sectorMapUsed = 0; });
  EXPECT_EQ(0, std::memcmp(t + 444, file.data() + 572 + 444, 17));
  EXPECT_EQ(t[549], 1);

  build([&] {
    CopyTextField(r.vendorName, "ABCDEFGHIJK");
    CopyTextField(r.productName, "P");
    r.advanceScan = 1;
    r.optimizeOption = 7;
    r.priorityOption = 2;
    r.planeMode = 17;
  });
  // The vendor name is cut to 8 characters and the product name is padded with spaces to 16.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 16), 24), "ABCDEFGHP               ");
  EXPECT_EQ(t[158], 3);
  EXPECT_EQ(t[552], 5);  // without the override
  EXPECT_EQ(t[539], 0);
  // Option 7 is stored as given at 550, while lastOptimize at 539 is 0. Priority 2 likewise gives
  // 0 at 540.
  EXPECT_EQ(t[550], 7);
  EXPECT_EQ(t[540], 0);
  // plane mode 17 gives 1024 in the blocks field, where plane mode 0 gives 4096.
  EXPECT_EQ(Be32(g + 9) >> 16, 1024u);
  build([&] { r.planeMode = 0; });
  EXPECT_EQ(Be32(g + 9) >> 16, 4096u);
}

// Built, downloaded to an emulated disk, read back as detection reads it.
TEST_F(TableTest, RoundTripThroughTheControllersMemory) {
  cfgtest::EmulatedDisk bench(cfgtest::SmallKR3302());
  const auto h = bench.handle();
  ASSERT_TRUE(Load(9));
  Fill();
  r.hDevice = h;
  r.controllerType = 10;
  std::memcpy(cfg->paramTable + 113, "SERIAL0123456789", 16);
  ASSERT_EQ(cfg->InitUDiskParam(), 1);
  // A normal disk of two areas, the first one read-only.
  r.capacityUnits = 64;
  cfg->goodBlocks = 900;
  r.partRate = 500;
  r.partitions[0].readOnly = 1;
  r.partitions[1].partType = 8;
  // 900 good blocks of 64 pages of 4 sectors make 230 400 sectors, split at 500 per mille.
  ASSERT_EQ(cfg->BuildAreaTables(&r), 1);
  ASSERT_EQ(cfg->BuildConfigTable(&r), 1);
  ASSERT_EQ(cfg->DownloadCode(h, 1), 1);
  EXPECT_EQ(bench.disk().State(), emulator::ControllerState::kProdRam);
  EXPECT_EQ(cfg->code[560], 0);
  // The buffer keeps the mark at byte 89, while the copy read from the device at 922 shows 0.
  EXPECT_EQ(cfg->paramTable[89], 8);  // kept in the buffer

  // The firmware sees the areas of the table: 230 400 sectors at 500 per mille.
  EXPECT_EQ(bench.disk().AreaSectors(0), 114688u);
  EXPECT_EQ(bench.disk().AreaSectors(1), 114688u);
  EXPECT_EQ(bench.disk().AreaSectors(2), 0u);

  uint8_t back[3 * 512];
  // Three sectors from offset 561 give the same geometry-then-table layout the image holds.
  ASSERT_EQ(cfg->ReadDeviceMemory(h, back, 3, 561), 1);
  const uint8_t* g = back;
  const uint8_t* t = back + 11;
  EXPECT_EQ(t[89], 0);  // the running copy can still be written
  EXPECT_EQ(Be32(t + 144), r.passwordSector);
  EXPECT_EQ(t[543], r.keptParam543 & 0xFF);
  EXPECT_EQ(Le32(t + 545), cfg->tableBlock);
  EXPECT_EQ(t[544], cfg->tableChip);
  EXPECT_EQ(t[549], 1);  // devSectorMap
  EXPECT_EQ(g[4], r.sectorsPerPage);
  EXPECT_EQ(0, std::memcmp(t + 445, cfg->tableImage + 821, 16));
  EXPECT_EQ(t[444], 9);
  EXPECT_EQ(t[551], r.threeSectors);
  EXPECT_EQ(t[552], r.eccMode);
  EXPECT_EQ(t[550], r.optimizeOption);
  EXPECT_EQ(static_cast<int32_t>(Le32(t + 534)), r.lastScanMode);
  EXPECT_EQ(t[538], r.lastEcc);
  EXPECT_EQ(t[539], r.lastOptimize);
  EXPECT_EQ(t[540], r.lastPriority);
  EXPECT_EQ(Le32(t + 530), r.badBlockCount);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 113), 16), "SERIAL0123456789");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 174), 5), "A1000");

  uint8_t serial[16];
  ASSERT_EQ(cfg->ReadDeviceSerial(h, serial), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 16), "SERIAL0123456789");

  // The running copy takes table bytes 0..460 only; the object's read-only
  // marks are cleared too.
  std::memcpy(cfg->paramTable + 113, "PATCHED000000000", 16);
  cfg->paramTable[461] = 'X';
  ASSERT_EQ(cfg->PatchDeviceMemory(&r), 1);
  EXPECT_EQ(cfg->paramTable[89], 0);
  ASSERT_EQ(cfg->ReadDeviceMemory(h, back, 1, 572), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back + 113), 16), "PATCHED000000000");
  // Byte 461 was not sent by the patch, so it still holds the 'U' from the build.
  EXPECT_EQ(back[461], 'U');
  EXPECT_EQ(cfg->ReadDeviceInfo(&r), 1);
}

TEST_F(TableTest, ADownloadThatDoesNotReadBackIsNotStarted) {
  cfgtest::EmulatedDisk bench(cfgtest::SmallKR3302());
  ASSERT_TRUE(Load(9));
  cfg->paramTable[90] = 8;
  emulator::Fault wrong;
  wrong.kind = emulator::Fault::Kind::kWrongData;
  wrong.opcode = 0xA3;
  wrong.corruptOffset = 3000;
  bench.disk().InjectFault(wrong);
  // The read-back after loading differs at byte 3000, so the code is never started and the
  // controller stays in ROM.
  EXPECT_EQ(cfg->DownloadCode(bench.handle(), 1), 0);
  EXPECT_EQ(bench.disk().State(), emulator::ControllerState::kRom);
  EXPECT_EQ(cfg->paramTable[90], 8);  // the marks come back either way
  bench.disk().ClearFaults();
  // With the fault cleared, the same image downloads and runs.
  EXPECT_EQ(cfg->DownloadCode(bench.handle(), 1), 1);
  EXPECT_EQ(bench.disk().State(),
            emulator::ControllerState::kScan);  // the image's own bytes decide

  // Nothing loaded: nothing is sent and nothing started.
  cfg->loadedSectors = 0;
  // With no sectors loaded, the download fails and the running controller is left as it was.
  EXPECT_EQ(cfg->DownloadCode(bench.handle(), 1), 0);
  EXPECT_EQ(bench.disk().State(), emulator::ControllerState::kScan);

  // A disk that is gone: every step of the table's device side fails.
  r.hDevice = 0;
  EXPECT_EQ(cfg->PatchDeviceMemory(&r), 0);
  uint8_t serial[16];
  EXPECT_EQ(cfg->ReadDeviceSerial(0, serial), 0);
}

}  // namespace
