// The system area of every controller type on an emulated disk: one run
// scans, builds the table with the layout of its controller type, cell group
// and page-usage model, writes the table block, the boot records and the
// code; the disk is re-plugged and its boot ROM must find a record and load
// every code page it names (MLC parts also check that the pages of a block
// are programmed in ascending order). Where the model copies of cell groups
// 2 and 5 exist, the disk must also boot from them alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/portmessages.h"
#include "device/portrecord.h"
#include "emulator/bench.h"
#include "emulator/tests/disk_testutil.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/rawdisks.h"
#include "scan/badtableimage_pb.h"
#include "tests/system_test_support.h"

namespace {

using Table = CBadTableImage_PB;

struct Case {
  uint32_t type;       // the host's controller type, 1..12
  uint32_t cellGroup;  // 2 and 5: MLC with the paired-page lists of GDATA.bin
  int32_t model;       // page-usage model of MTDATA.bin
  uint32_t chips, pages, spp;
  // Models for parts whose upper pages fail cannot hold the boot record of
  // the types whose boot ROM reads it only from upper pages: model 1 (the
  // even pages) with types 1 and 2 (page 31 of every 32), the lower-page
  // models 6, 13, 21 and 22 of cell groups 2 and 5 with types 1 to 6 (pages
  // 30 and 31 of every 32). The layout fails cleanly there.
  bool placed = !((model == 1 && type <= 2) ||
                  ((model == 6 || model == 13 || model == 21 || model == 22) && type <= 6));
};

std::string Name(const Case& c) {
  return "Type" + std::to_string(c.type) + "Group" + std::to_string(c.cellGroup) + "Model" +
         std::to_string(c.model) + "Pages" + std::to_string(c.pages) + "Sectors" +
         std::to_string(c.spp);
}

std::vector<Case> Cases() {
  // Cell group 0: every type, block sizes on both sides of 32 pages, 2 to 16
  // sectors a page, one or two chips.
  std::vector<Case> cases = {
      {1, 0, 5, 1, 16, 4},  {2, 0, 5, 2, 64, 4},  {3, 0, 5, 1, 16, 4},  {4, 0, 5, 2, 64, 8},
      {5, 0, 5, 1, 32, 4},  {6, 0, 5, 2, 64, 16}, {7, 0, 5, 2, 64, 4},  {8, 0, 5, 1, 16, 8},
      {9, 0, 5, 2, 32, 4},  {10, 0, 5, 1, 64, 8}, {11, 0, 5, 1, 128, 2}, {12, 0, 5, 2, 32, 8},
  };
  // Every model each cell group's page-model test can choose, on every
  // controller type: the shipped data leaves each of them the pages its
  // layout needs. MLC groups 2 and 5 have blocks of 128 pages, which the
  // paired-page lists name.
  const struct {
    uint32_t group;
    std::vector<int32_t> models;
    uint32_t pages, spp;
  } groups[] = {
      {0, {10, 11, 2, 1, 3, 4}, 64, 4}, {1, {5, 12, 14, 3, 4}, 64, 4},
      {2, {5, 7, 8, 6, 13}, 128, 4},    {3, {5, 15, 16}, 64, 4},
      {4, {5, 17, 18}, 64, 4},          {5, {5, 19, 20, 21, 22}, 128, 8},
  };
  for (const auto& g : groups)
    for (int32_t model : g.models)
      for (uint32_t type = 1; type <= 12; ++type)
        cases.push_back(Case{type, g.group, model, type % 2 ? 2u : 1u, g.pages, g.spp});
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

class SystemArea : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::Disks().Close(port.hDevice);
    platform::UseSystem();
  }
  // A fresh bench for the next disk of a test.
  void Reset() {
    TearDown();
    bench = std::make_unique<emulator::Bench>();
    good.clear();
    lists.count = 0;
  }
  emulator::VirtualDisk& Disk() { return *bench->Disk(disk); }

  void Plug(const Case& c) {
    platform::SetWaitScale(0);
    config = systemtest::DiskOfType(c.type, c.chips, 64, c.pages, c.spp, c.cellGroup);
    config.name = Name(c);
    config.seed = 7 + c.type;
    config.errors.grownBadBlocks = {3, 20};
    if (c.chips > 1) config.errors.grownBadBlocks.push_back(1u << 24 | 0);
    hub = bench->AddRootHub(4);
    disk = bench->AddDisk(config);
    ASSERT_TRUE(bench->Plug(disk, hub, 1));
    platform::UseBench(*bench);
    ASSERT_TRUE(disktest::Download(Disk(), disktest::ScanImage()));
    port = systemtest::PortOf(config, c.type);
    port.hDevice = platform::Disks().OpenLetter(bench->LetterOf(disk));
    port.scanLevel = 6;
    port.pageModelId = c.model;
    port.portIndex = 2;
    img = std::make_unique<Table>();
    ASSERT_EQ(img->AllocTables(&port), 1);
  }

  // The scan and the table preparation up to the layout, with the model's
  // page map.
  void Scan(const Case& c) {
    img->SetModelFlag(1);
    ASSERT_EQ(img->LowLevelFormat(&port, nullptr, 1), 0);
    std::vector<Table::MdRecord> records;
    const uint8_t id = static_cast<uint8_t>(c.model);
    ASSERT_EQ(Table::ReadMdFile("MTDATA.bin", &id, 1, records), 0);
    ASSERT_EQ(img->BuildUsablePageList(nullptr, &port, records[0].data() + 1, 0), 0);
    ASSERT_EQ(img->ComputeBlockLevels(nullptr, &port), 0);
    ASSERT_EQ(img->MarkGoodPages(nullptr, &port), 0);
    for (uint32_t d = 0; d < c.chips; ++d)
      for (uint32_t b = 0; b < 64; ++b) good.push_back(img->blockStatus[d][b] <= port.eccCnt);
    listed.assign(img->pageList, img->pageList + img->pageListLength);
  }

  // Every page the layout took lies on a good block, on a page the model
  // uses and, with the model's own lists, on a page one of them names.
  void ExpectUsable(uint32_t chip, uint32_t page, const char* what) {
    SCOPED_TRACE(what);
    const uint32_t block = page / port.realPageOfBlock, offset = page % port.realPageOfBlock;
    ASSERT_LT(chip, port.chipsNum);
    ASSERT_LT(block, 64u);
    EXPECT_TRUE(good[chip * 64 + block]) << "chip " << chip << " block " << block;
    EXPECT_NE(std::find(listed.begin(), listed.end(), offset), listed.end()) << "page " << offset;
    if (lists.count == 0) return;
    bool named = false;
    for (uint32_t k = 0; k < lists.count; ++k)
      named = named || std::find(lists.list[k], lists.list[k] + lists.length, offset) !=
                           lists.list[k] + lists.length;
    EXPECT_TRUE(named) << "page " << offset;
  }
  void CheckPlaces(const Case& c) {
    const uint32_t type = c.type;
    if (type <= 2 || type == 9 || type == 10) return;
    const bool paired = (c.cellGroup == 2 || c.cellGroup == 5) &&
                        (c.model == 5 || c.model == 7 || c.model == 8 || c.model == 19 || c.model == 20);
    if (paired) {
      ASSERT_EQ(Table::ModelPageLists(&port, &lists), 0);
    }
    ExpectUsable(img->tableImage[262], img->ImageU32(267) & 0x3FFFFFFF, "anchor");
    const uint32_t pages = img->tableImage[281];
    if (type <= 4) {
      for (uint32_t i = 0; i < pages; ++i)
        ExpectUsable(img->tableImage[271], img->ImageU32(284 + 4 * i), "code page");
    } else {
      const uint32_t copy = img->ImageU32(552);
      ExpectUsable((copy >> 24) & 15, copy & 0xFFFFFF, "copy");
      for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t w = img->ImageU32(564 + 4 * i);
        ExpectUsable((w >> 24) & 3, w & 0xFFFFFF, "code page");
      }
    }
    // The model copies: only on the list that placed them, which the check
    // above allows too.
    for (uint32_t k = 0; k < img->tableImage[Table::kModelCopyCount]; ++k) {
      const uint32_t at = Table::kModelCopiesAt + k * Table::kModelCopyBytes;
      ExpectUsable(img->tableImage[at], img->ImageU32(at + 1) & 0x3FFFFFFF, "model anchor");
      const uint32_t second = img->ImageU32(at + 266);
      if (second != 0xFFFFFFFFu) ExpectUsable(second >> 24, second & 0xFFFFFF, "second location");
      for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t w = img->ImageU32(at + 10 + 4 * i);
        ExpectUsable((w >> 24) & 3, w & 0xFFFFFF, "system page");
      }
    }
  }

  // The code image, its parameter table naming the table block as the
  // parameter-table step puts it there.
  std::vector<uint8_t> Code() {
    auto code = disktest::ProductionImage({{0, 2048, 8}}, "Q27V1ABCDEF", 42);
    uint8_t* table = code.data() + 572;
    table[544] = img->tableChip;
    for (int k = 0; k < 4; ++k) table[545 + k] = static_cast<uint8_t>(img->tableBlock >> (8 * k));
    table[552] = static_cast<uint8_t>(port.eccMode);
    return code;
  }
  void WriteTables(const std::vector<uint8_t>& code) {
    img->BuildGoodBlockRuns(&port);
    ASSERT_EQ(port.pageOfBlock < 32 ? img->WriteBadTable(1, &port)
                                    : img->WriteBadTableLargeBlocks(&port, &sink),
              0);
    uint32_t sectors = 42;
    ASSERT_EQ(img->WriteSystemTables(&sink, &port, &sectors, code.data()), 0);
    EXPECT_EQ(port.tableError, 0);
  }

  // Re-plugged, the disk runs the code from its flash: what the record names.
  void ExpectBoots(const std::vector<uint8_t>& code) {
    ASSERT_TRUE(bench->Unplug(disk));
    ASSERT_TRUE(bench->Plug(disk, hub, 1));
    ASSERT_EQ(Disk().State(), emulator::ControllerState::kProdFlash);
    const uint32_t n = port.controllerType <= 2 ? 42 : img->tableImage[283];
    std::vector<uint8_t> ram(n * 512);
    ASSERT_TRUE(disktest::In(Disk(), disktest::Cdb(0xA3).Be32(2, 0).Le16(7, n), ram).Good());
    EXPECT_TRUE(std::equal(ram.begin(), ram.end(), code.begin()));
    EXPECT_EQ(Disk().Diagnostics().noBadBlockTable, 0u);
  }
  // Scan code again, to reach the flash.
  void ScanCodeAgain() {
    ASSERT_TRUE(disktest::Download(Disk(), disktest::ScanImage()));
    platform::Disks().Close(port.hDevice);
    port.hDevice = platform::Disks().OpenLetter(bench->LetterOf(disk));
  }

  std::unique_ptr<emulator::Bench> bench = std::make_unique<emulator::Bench>();
  emulator::DiskConfig config;
  int hub = 0, disk = 0;
  PortRecord port{};
  std::unique_ptr<Table> img;
  RecordingPortSink sink;
  std::vector<bool> good;        // blocks the scan left usable, chip after chip
  std::vector<uint8_t> listed;   // the page list of the model
  Table::CandidateLists lists;   // the model's own lists (paired layouts)
};

class EveryType : public SystemArea, public ::testing::WithParamInterface<Case> {};

TEST_P(EveryType, BootsFromTheSystemAreaItsLayoutPlaced) {
  const Case& c = GetParam();
  Plug(c);
  Scan(c);
  const int rc = img->BuildBadTable(&sink, &port);
  if (!c.placed) {
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(sink.Messages(WM_PORT_ERROR_TEXT).empty());
    return;
  }
  ASSERT_EQ(rc, 0);
  CheckPlaces(c);
  const auto code = Code();
  WriteTables(code);
  ExpectBoots(code);

  // The model copies alone: the paired layout's anchor block erased, the
  // boot ROM finds one of them further on.
  const uint32_t copies = img->tableImage[Table::kModelCopyCount];
  // Only the models with paired-page lists of their own place model copies.
  const bool pairedModel =
      c.model == 5 || c.model == 7 || c.model == 8 || c.model == 19 || c.model == 20;
  const bool modelArea = (c.cellGroup == 2 || c.cellGroup == 5) && pairedModel && c.type >= 5 &&
                         c.type != 9 && c.type != 10;
  EXPECT_EQ(copies, modelArea ? 3u : 0u);
  if (copies == 0) return;
  ScanCodeAgain();
  disktest::Erase(Disk(), img->tableImage[262], img->ImageU32(263));
  ExpectBoots(code);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EveryType, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return Name(info.param); });

// ---- failures of the system-area write -----------------------------------------

TEST_F(SystemArea, AFailedRecordOrCodePageFailsTheTableWrite) {
  struct Fail {
    const char* what;
    uint32_t cellGroup;
    bool codePage;  // else the boot record
    int result;
    int32_t tableError;
  } fails[] = {
      {"record, no model copies", 0, false, -3, Table::kTableErrorBootRecord},
      {"code page, no model copies", 0, true, -3, Table::kTableErrorCodePages},
      // The model copies stand in: the disk boots from them.
      {"record, model copies", 2, false, 0, 0},
      {"code page, model copies", 2, true, 0, 0},
  };
  for (const Fail& f : fails) {
    SCOPED_TRACE(f.what);
    Reset();
    const Case c{7, f.cellGroup, 5, 1, 128, 4};
    Plug(c);
    Scan(c);
    ASSERT_EQ(img->BuildBadTable(&sink, &port), 0);
    const auto code = Code();
    img->BuildGoodBlockRuns(&port);
    ASSERT_EQ(img->WriteBadTableLargeBlocks(&port, &sink), 0);
    const uint32_t word = f.codePage ? img->ImageU32(564) : img->ImageU32(267);
    emulator::Fault fault;
    fault.opcode = 0xB4;
    fault.address = word & 0x3FFFFFF;  // chip 0: the page alone
    Disk().InjectFault(fault);
    sink.Clear();
    uint32_t sectors = 42;
    EXPECT_EQ(img->WriteSystemTables(&sink, &port, &sectors, code.data()), f.result);
    EXPECT_EQ(port.tableError, f.tableError);
    Disk().ClearFaults();
    if (f.result != 0) {
      EXPECT_FALSE(sink.Messages(WM_PORT_ERROR_TEXT).empty());
      continue;
    }
    ExpectBoots(code);
  }
}

TEST_F(SystemArea, CodeCopyOverTwoBlocksErasesBoth) {
  // Type 4, blocks of 16 pages, page 3 of every block unused: the 14 code
  // pages go 2 apart over two blocks (Copies layout). The second block holds
  // an old page; written without its erase the copy would fail.
  const Case c{4, 0, 5, 1, 16, 4};
  Plug(c);
  img->SetModelFlag(1);
  ASSERT_EQ(img->LowLevelFormat(&port, nullptr, 1), 0);
  std::vector<uint8_t> map(256, 0xFF);
  std::fill(map.begin(), map.begin() + 16, 0);
  map[3] = 0xFF;
  ASSERT_EQ(img->BuildUsablePageList(nullptr, &port, map.data(), 0), 0);
  ASSERT_EQ(img->ComputeBlockLevels(nullptr, &port), 0);
  ASSERT_EQ(img->MarkGoodPages(nullptr, &port), 0);
  ASSERT_EQ(img->BuildBadTable(&sink, &port), 0);
  ASSERT_EQ(img->tableImage[282], 2);
  const uint32_t last = img->ImageU32(284 + 4 * 13);
  ASSERT_NE(last / 16, img->ImageU32(284) / 16);
  ASSERT_TRUE(disktest::WriteVerified(Disk(), 0, last, 0, std::vector<uint8_t>(512, 0x3C)));
  const auto code = Code();
  WriteTables(code);
  ExpectBoots(code);
}

}  // namespace
