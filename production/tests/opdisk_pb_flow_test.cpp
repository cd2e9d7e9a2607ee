// The small steps of the production flow on their own: the model file of
// format mode 12, the capacity a page model gives, the controller reset of a
// type-4 disk, and the disk's removal after an ejection.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/bench.h"
#include "emulator/tests/bench_testutil.h"
#include "emulator/usebench.h"
#include "platform/clock.h"
#include "platform/scripteddisks.h"
#include "production/opdisk_pb.h"
#include "production/tests/cfgimage_testutil.h"

namespace {

TEST(OpDiskTestModel, ReadsUpTo256BytesOverZerosAndNeedsOne) {
  cfgtest::ProgramFolder folder;
  COpDisk_PB op;
  uint8_t model[256];
  std::memset(model, 0x77, sizeof model);
  EXPECT_EQ(op.LoadTestModel(nullptr, model), -2) << "no file";

  folder.Put("c/TestModel.mod", {});
  EXPECT_EQ(op.LoadTestModel(nullptr, model), -2) << "an empty file";

  folder.Put("c/TestModel.mod", {0, 0xFF, 0, 0xFF});
  ASSERT_EQ(op.LoadTestModel("ignored", model), 0);
  EXPECT_EQ(model[1], 0xFF);
  EXPECT_EQ(model[3], 0xFF);
  for (int p = 4; p < 256; ++p) ASSERT_EQ(model[p], 0) << "page " << p << " is used";

  std::vector<uint8_t> longer(300, 0xFF);
  longer[255] = 0;
  folder.Put("c/TestModel.mod", longer);
  ASSERT_EQ(op.LoadTestModel(nullptr, model), 0);
  EXPECT_EQ(model[0], 0xFF);
  EXPECT_EQ(model[255], 0);
}

TEST(OpDiskModelCapacity, UsedPagesTimesSectorsTimesBlocksNotBad) {
  COpDisk_PB op;
  PortRecord r{};
  r.pageOfBlock = 64;
  r.sectorsPerPage = 8;
  r.chipsNum = 2;
  r.blockOfChips = 4096;
  uint8_t map[256] = {};
  for (int p = 1; p < 64; p += 2) map[p] = 0xFF;  // the upper pages: 32 used of 64
  map[100] = 0xFF;                                // past the block: no matter
  uint32_t capacity = 0;
  ASSERT_EQ(op.ModelCapacity(map, &r, 192, &capacity), 0);
  EXPECT_EQ(capacity, 32u * 8 * (2 * 4096 - 192));

  // A block of 512 pages keeps its map in the first 256 bytes.
  r.pageOfBlock = 512;
  ASSERT_EQ(op.ModelCapacity(map, &r, 0, &capacity), 0);
  EXPECT_EQ(capacity, (256u - 33) * 8 * 2 * 4096);
  // More bad blocks than the flash has: nothing left, not a wrap-around.
  ASSERT_EQ(op.ModelCapacity(map, &r, 9000, &capacity), 0);
  EXPECT_EQ(capacity, 0u);
  // Past 32 bits: the most a score holds.
  r.chipsNum = 4;
  r.blockOfChips = 1u << 22;
  r.sectorsPerPage = 16;
  ASSERT_EQ(op.ModelCapacity(map, &r, 0, &capacity), 0);
  EXPECT_EQ(capacity, 0xFFFFFFFFu);
  EXPECT_EQ(op.ModelCapacity(nullptr, &r, 0, &capacity), -1);
}

// Controller type 4 is reset before its run only when it keeps its table or
// its serial: 0xA4 with bytes 8 and 14 zero, then 550 ms.
TEST(OpDiskRestart, ResetsOnlyWhenTheTableOrTheSerialIsKept) {
  platform::SetWaitScale(0);
  platform::ScriptedDisks disks;
  platform::ScopedDisks scoped(disks);
  disks.AddLetter('E');
  COpDisk_PB op;
  PortRecord r{};
  r.hDevice = disks.OpenLetter('E');
  EXPECT_EQ(op.RestartAndReadDeviceInfo(&r), 1);
  EXPECT_TRUE(disks.Log().empty());

  for (int keep = 0; keep < 2; ++keep) {
    disks.ClearLog();
    r.reserveBadBlockTable = keep == 0;
    r.createSnType = keep == 0 ? 0 : 3;
    EXPECT_EQ(op.RestartAndReadDeviceInfo(&r), 1);
    const auto sent = disks.Log();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<uint8_t> reset(16, 0);
    reset[0] = 0xA4;
    EXPECT_EQ(sent[0].cdb, reset);
    EXPECT_EQ(sent[0].dataLen, 0u);
  }
  disks.Queue(platform::ScriptedDisks::Sense(5, 0x24, 0));
  EXPECT_EQ(op.RestartAndReadDeviceInfo(&r), 0) << "a refused reset";
  platform::SetWaitScale(1.0);
}

// The removal after an ejection reaches the disk behind a drive letter or a
// physical drive number, and no other.
TEST(OpDiskRemoveDrive, TakesTheDiskOfTheKeyOffTheHost) {
  platform::SetWaitScale(0);
  emulator::Bench bench;
  const int hub = bench.AddRootHub(4);
  const int first = bench.AddDisk(benchtest::SmallDisk("KR3302", 9, "first"));
  const int second = bench.AddDisk(benchtest::SmallDisk("KR3302", 9, "second"));
  ASSERT_TRUE(bench.Plug(first, hub, 1));
  ASSERT_TRUE(bench.Plug(second, hub, 2));
  platform::UseBench(bench);
  COpDisk_PB op;
  EXPECT_TRUE(op.RunRemoveDrive(static_cast<int8_t>(bench.LetterOf(second)), nullptr));
  EXPECT_FALSE(bench.IsPlugged(second));
  EXPECT_TRUE(bench.IsPlugged(first));
  EXPECT_TRUE(op.RunRemoveDrive(static_cast<int8_t>(bench.PhysicalOf(first)), nullptr));
  EXPECT_FALSE(bench.IsPlugged(first));
  EXPECT_FALSE(op.RunRemoveDrive('E', nullptr)) << "no disk left to remove";
  platform::UseSystem();
  platform::SetWaitScale(1.0);
}

}  // namespace
