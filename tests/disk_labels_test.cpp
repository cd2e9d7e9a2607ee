// A Chinese label typed in the settings (UTF-8) reads back as typed on the
// produced disk of either family, in the code page the disks are read with
// (936): mdir under a code-page-936 mtools configuration shows it, and the
// boot sector and root entry hold its code-page bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "device/portmessages.h"
#include "platform/tests/outsidetools.h"
#include "tests/production_checks.h"
#include "tests/production_rig.h"

namespace {

using productiontest::ProductionRig;

TEST(DiskLabels, AChineseLabelReadsBackInCodePage936) {
  for (bool firstFamily : {false, true}) {
    SCOPED_TRACE(firstFamily ? "first family" : "second family");
    ProductionRig rig;
    outside::Scratch scratch;
    rig.Setting("USER_CONFIG", "PART1_LABEL", "优盘");
    rig.Setting("USER_CONFIG", "PART_RATE", "1000");
    rig.Setting("USER_CONFIG", "CREATE_SN_TYPE", "1");
    rig.Setting("USER_CONFIG", "USB_SN_FIXED", "DISKLABELS000026");
    if (firstFamily) {
      rig.Setting("USER_CONFIG", "SCAN_LEVEL", "0");
      rig.Setting("USER_CONFIG", "RESERVE_BAD_BLOCK_TABLE", "1");
    }
    const int d = rig.AddDisk(firstFamily ? 1 : 9, 0, 1, 5);
    const int slot = rig.Detect(d);
    ASSERT_GE(slot, 0);
    if (firstFamily) {
      CBusinessLogic::SetMainWindow(&rig.Sink());
      CBusinessLogic logic;
      logic.RunNonPB(&rig.ports[slot]);
      CBusinessLogic::SetMainWindow(nullptr);
      const auto results = rig.Sink().Messages(WM_PORT_RESULT);
      ASSERT_FALSE(results.empty());
      ASSERT_EQ(results.back().result, 4000);
    } else {
      ASSERT_EQ(rig.Run(slot), 4000);
    }
    rig.Replug(d);

    const std::string image = rig.Disk(d).ExportArea(0);
    ASSERT_FALSE(image.empty());
    const uint64_t start = productiontest::VolumeStart(image, scratch);
    const std::vector<uint8_t> area = outside::ReadFile(image);
    ASSERT_GE(area.size(), (start + 1) * 512);
    const uint8_t* bs = area.data() + start * 512;
    // 优 D3 C5, 盘 C5 CC (iconv -t CP936), blank-padded.
    const std::string bytes = "\xD3\xC5\xC5\xCC       ";
    const bool fat32 = bs[22] == 0 && bs[23] == 0;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bs) + (fat32 ? 71 : 43), 11), bytes);

    const auto rc = scratch / "mtoolsrc";
    std::ofstream(rc) << "DEFAULT_CODEPAGE=936\n";
    const std::string at = outside::Q(image + "@@" + std::to_string(start * 512));
    const auto dir =
        outside::Exec("MTOOLSRC=" + outside::Q(rc) + " mdir -i " + at + " ::", scratch);
    EXPECT_EQ(dir.rc, 0) << dir.out;
    EXPECT_NE(dir.out.find(" Volume in drive : is 优盘 "), std::string::npos) << dir.out;
  }
}

}  // namespace
