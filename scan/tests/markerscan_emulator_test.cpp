// The factory-marker scan on emulated disks whose blocks have fewer pages in
// use (12) than they hold (16): the scan reads the last page the host uses,
// b x R + P - 1, not the block's physical last page. One disk marks only the
// physical last page, one only page P - 1.
#include <gtest/gtest.h>

#include "device/portmessages.h"
#include "scan/tests/sector_test_support.h"

namespace {

constexpr uint32_t kR = 16, kP = 12;

class MarkerScanEmulator : public sectortest::EmulatorState {
 protected:
  // Factory-bad blocks 5 on chip 0 and 9 on chip 1, marked on their first,
  // second and `lastPage` pages (0: the physical last page); gType 1 reads
  // the last page only.
  void Scan(uint32_t lastPage) {
    auto config = disktest::SmallConfig();
    config.gType = 1;
    config.factoryLastPage = lastPage;
    config.errors.factoryBadBlocks = {0u << 24 | 5, 1u << 24 | 9};
    Boot(config);
    Make(config.chips, config.blocksPerChip, kP, config.sectorsPerPage, kR);
    port.gType = 1;
    port.scanLevel = 0;
    ASSERT_EQ(img->RunScan(&sink, &port), 0);
  }
  RecordingPortSink sink;
};

TEST_F(MarkerScanEmulator, ReadsTheLastPageInUse) {
  Scan(kP - 1);
  EXPECT_EQ(port.badBlockCount, 2u);
  EXPECT_NE(img->blockStatus[0][5], 0);
  EXPECT_NE(img->blockStatus[1][9], 0);
  EXPECT_EQ(img->blockStatus[0][9], 0);
}

TEST_F(MarkerScanEmulator, DoesNotReadThePhysicalLastPage) {
  Scan(0);
  EXPECT_EQ(port.badBlockCount, 0u);
  EXPECT_EQ(img->blockStatus[0][5], 0);
}

}  // namespace
