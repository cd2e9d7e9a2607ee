#pragma once
// What a finished disk must show after a re-plug: its own production code
// booted from the flash, the user space mounted from its table with nothing
// the firmware had to guess, every area checked by outside tools, the
// parameter table as the production wrote it, and detection reading back what
// the production recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator/tests/disk_testutil.h"
#include "emulator/virtualdisk.h"
#include "platform/tests/outsidetools.h"
#include "production/opdisk_pb.h"

namespace productiontest {

namespace fs = std::filesystem;

inline uint32_t Le32At(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Where the FAT volume of an exported area starts: behind its partition
// table as sfdisk reads it, or at sector 0.
inline uint64_t VolumeStart(const fs::path& area, const outside::Scratch& scratch) {
  const std::vector<uint8_t> head = outside::ReadFile(area);
  if (head.size() < 512 || head[0] == 0xEB || head[0] == 0xE9) return 0;
  const auto sf = outside::Exec("sfdisk --json " + outside::Q(area), scratch);
  EXPECT_EQ(sf.rc, 0) << sf.out;
  return std::stoull("0" + outside::JsonField(sf.out, "start"));
}

// The FAT volume of an exported area checked by fsck.fat; mdir's listing of
// it, "" when there is none.
inline std::string CheckFatVolume(const fs::path& area, const outside::Scratch& scratch) {
  const std::vector<uint8_t> image = outside::ReadFile(area);
  if (image.size() < 512 || image[510] != 0x55 || image[511] != 0xAA) {
    ADD_FAILURE() << area << ": no boot sector or partition table";
    return "";
  }
  const uint64_t start = VolumeStart(area, scratch);
  if (image.size() < (start + 1) * 512) {
    ADD_FAILURE() << area << ": volume past the area";
    return "";
  }
  const uint8_t* bs = image.data() + start * 512;
  const uint32_t small = bs[19] | bs[20] << 8;
  const uint64_t sectors = small ? small : Le32At(bs + 32);
  EXPECT_LE(start + sectors, image.size() / 512) << area << ": volume past the area";
  const fs::path cut = scratch / "volume.img";
  outside::CutSparse(area, start, sectors, cut);
  const auto fsck = outside::Exec("fsck.fat -n " + outside::Q(cut), scratch);
  EXPECT_EQ(fsck.rc, 0) << area << "\n" << fsck.out;
  const std::string at = outside::Q(area.string() + "@@" + std::to_string(start * 512));
  const auto dir = outside::Exec("mdir -i " + at + " ::", scratch);
  EXPECT_EQ(dir.rc, 0) << dir.out;
  return dir.out;
}

// What one area of a produced disk holds.
enum class AreaKind { kNone, kFat, kTool, kCdrom, kBoot };

struct AreaWant {
  AreaKind kind = AreaKind::kNone;
  const char* label = "";  // FAT label or CD volume id
};

// The areas a disk type presents with the rig's partition settings.
inline std::vector<AreaWant> AreasOf(uint32_t diskType, uint32_t partRate) {
  const bool two = partRate != 0 && partRate != 1000;
  switch (diskType) {
    case 1:
      return {{AreaKind::kTool},
              {two ? AreaKind::kFat : AreaKind::kNone, "SECOND"},
              {AreaKind::kFat, "DUPLER"}};
    case 2:
      return {{AreaKind::kCdrom, "DUPLERCD"},
              {AreaKind::kFat, "DUPLER"},
              {two ? AreaKind::kFat : AreaKind::kNone, "SECOND"}};
    case 3:
      return {{AreaKind::kBoot, "DUPLER"}, {two ? AreaKind::kFat : AreaKind::kNone, "SECOND"}};
    default:
      return {{AreaKind::kFat, "DUPLER"}, {two ? AreaKind::kFat : AreaKind::kNone, "SECOND"}};
  }
}

// Every area the disk presents, exported and read by the outside tools.
inline void CheckAreas(emulator::VirtualDisk& disk, const std::vector<AreaWant>& want,
                       const outside::Scratch& scratch) {
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("area " + std::to_string(i));
    const AreaWant& w = want[i];
    if (w.kind == AreaKind::kNone) continue;
    ASSERT_GT(disk.AreaSectors(int(i)), 0u);
    const fs::path image = disk.ExportArea(int(i));
    ASSERT_FALSE(image.empty());
    if (w.kind == AreaKind::kCdrom) {
      const auto info = outside::Exec("isoinfo -d -i " + outside::Q(image), scratch);
      EXPECT_EQ(info.rc, 0) << info.out;
      EXPECT_NE(info.out.find("Volume id: " + std::string(w.label) + "\n"), std::string::npos)
          << info.out;
      continue;
    }
    const std::string listing = CheckFatVolume(image, scratch);
    if (*w.label) {
      EXPECT_NE(listing.find("Volume in drive : is " + std::string(w.label)), std::string::npos)
          << listing;
    }
    if (w.kind == AreaKind::kTool) {
      EXPECT_NE(listing.find("PASSWORD EXE"), std::string::npos) << listing;
    }
    if (w.kind == AreaKind::kBoot) {
      for (const char* file : {"IO       SYS", "MSDOS    SYS", "COMMAND  COM"})
        EXPECT_NE(listing.find(file), std::string::npos) << listing;
    }
  }
}

// The firmware booted from the flash holds the code image the production
// wrote: geometry and parameter table read back (three sectors at 561) as
// the production built them; the read-only marks, cleared in the copy that
// ran from RAM, are those of the area map.
inline void CheckTableReadBack(platform::DiskHandle h, const std::vector<uint8_t>& code,
                               const uint8_t* readOnly) {
  COpDisk_PB reader;
  std::vector<uint8_t> back(3 * 512);
  ASSERT_EQ(reader.ReadDeviceMemory(h, back.data(), 3, CCfgImage_PB::kGeometryAt), 1);
  ASSERT_GE(code.size(), CCfgImage_PB::kGeometryAt + back.size());
  const uint8_t* built = code.data() + CCfgImage_PB::kGeometryAt;
  for (size_t i = 0; i < back.size(); ++i) {
    const size_t t = i - (CCfgImage_PB::kTableAt - CCfgImage_PB::kGeometryAt);
    if (i >= 11 && t >= 89 && t < 93) {
      EXPECT_EQ(back[i], readOnly[t - 89]) << "read-only mark of area " << t - 89;
      continue;
    }
    if (back[i] != built[i]) {
      ADD_FAILURE() << "byte " << CCfgImage_PB::kGeometryAt + i << " reads " << int(back[i])
                    << ", the production built " << int(built[i]);
      return;
    }
  }
}

// Detection after the re-plug reads back what the production recorded.
inline void CheckDetectedAgain(const PortRecord& detected, const PortRecord& produced,
                               COpDisk_PB& flow) {
  EXPECT_EQ(detected.controllerType % 2, 0u) << "production firmware";
  EXPECT_EQ(detected.controllerType, (produced.controllerType + 1) & ~1u)
      << "of the same controller";
  EXPECT_EQ(detected.deviceInfoRead, 1u);
  EXPECT_EQ(detected.passwordSector, produced.passwordSector);
  EXPECT_EQ(detected.keptParam543, produced.keptParam543);
  uint8_t chip = 0;
  uint32_t block = 0;
  flow.GetTableLocation(&chip, &block);
  EXPECT_EQ(detected.badTableChip, chip);
  EXPECT_EQ(detected.badTableBlock, block);
  EXPECT_EQ(detected.devSectorMap, flow.tableImage[838]);
  if (detected.devSectorMap == 1) {
    EXPECT_EQ(detected.devGeometrySectors, produced.sectorsPerPage);
    EXPECT_EQ(detected.devSectorCount, flow.tableImage[837]);
    EXPECT_EQ(std::memcmp(detected.devSectorList, flow.tableImage + 821, 16), 0);
  }
  if (detected.reserveBadBlockTable) {
    EXPECT_EQ(detected.optimizeOption, produced.optimizeOption);
  }
  EXPECT_EQ(detected.threeSectors, produced.threeSectors);
  EXPECT_EQ(detected.lastEccMode, produced.eccMode);
  EXPECT_EQ(detected.lastScanMode, produced.lastScanMode);
  EXPECT_EQ(detected.lastEcc, produced.lastEcc);
  EXPECT_EQ(detected.lastOptimize, produced.lastOptimize);
  EXPECT_EQ(detected.lastPriority, produced.lastPriority);
  EXPECT_EQ(detected.lastBadBlockCount, produced.badBlockCount);
  EXPECT_EQ(std::string(detected.usbSerial, 16), std::string(produced.usbSerial, 16));
  EXPECT_EQ(std::string(detected.firmwareVersion, 8), std::string(produced.toolVersion, 8));
}

}  // namespace productiontest
