// The disk stage: areas selected in turn and given their file systems, the
// tool disk and the boot files.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/portmessages.h"
#include "platform/debuglog.h"
#include "platform/paths.h"
#include "production/opdisk_pb.h"

namespace {

// The casts of n to uint16_t in the transfer loops below stay in range because n is never more
// than this.
constexpr uint32_t kChunk = 128;  // sectors of one transfer (64 KB)
constexpr uint32_t kSector = 512;

// True for any rate except 0 and 1000; callers then format and fill a second data area besides the
// first.
bool MidRate(uint32_t rate) { return rate != 0 && rate != 1000; }

// The builder's image is freed on every way out of the stage.
struct ResetOnExit {
  CFormatImage_PB& image;
  // Runs on every return from PartitionAndFormat, including each return Fail(...), so the
  // builder's image never outlives the stage.
  ~ResetOnExit() { image.Reset(); }
};

}  // namespace

// Reboot type 0 gives mode 1, type 1 gives mode 2, and any other value gives 3; only the boot area
// passes this to Build, where the other areas pass 2.
uint32_t COpDisk_PB::MbrModeForReboot(uint32_t rebootType) {
  return rebootType == 0 ? 1 : rebootType == 1 ? 2 : 3;
}

// Reports the caller's source line for this port and hands the code back unchanged, so callers can
// write return Fail(...); record must not be null.
int COpDisk_PB::Fail(PortMessageSink* hwnd, const PortRecord* record, int code, int line) {
  ReportErrorLocation(hwnd, static_cast<int>(record->portIndex), kSourceName, line);
  return code;
}

// The area's start offset is set before the position change; the result is 0 or the code of
// whichever of the two steps failed. The area number is cut to a byte.
int COpDisk_PB::SelectArea(Handle h, uint32_t area) {
  if (!SetDiskOffset(h, static_cast<uint8_t>(area), GetAreaStart(area))) return kErrSetDiskOffset;
  if (!ChangeDiskPos(h, 0xFF, static_cast<uint8_t>(area))) return kErrChangeDiskPos;
  return 0;
}

int COpDisk_PB::PartitionAndFormat(PortMessageSink* hwnd, PortRecord* r) {
  if (!r) return kErrWriteFileSys;
  ResetOnExit reset{formatImage};
  // Both counters start at zero here and each area formatted below adds to them, so they describe
  // this run only.
  r->usedSectors = 0;
  // The image the builder starts from; it grows where a volume's system area
  // needs more, and only the sectors a volume uses are ever written.
  const uint32_t image =
      r->gradedCapacityMB != 0 ? r->gradedCapacityMB * 8 : ((r->totalSectors >> 8) & ~7u) + 128;
  formatImage.SetNewStyle(r->pageTidyStatus);
  r->logicalSectors = 0;

  const bool mid = MidRate(r->partRate);
  const PortPartition* e = r->partitions;
  // Normal and boot disks: area 0 with the type of PART1 (PART2 when the
  // rate gives it the whole disk) and area 1 with PART2.
  const PortPartition& firstType = r->partRate != 0 ? e[0] : e[1];
  // PART1's label is used when the rate is nonzero or PART1's capacity check is 1; otherwise
  // PART2's label is used.
  const PortPartition& firstLabel = r->partRate != 0 || r->part1CapacityCheck == 1 ? e[0] : e[1];
  int rc = 0;
  switch (r->diskType) {
    case 0:
      rc = FormatArea(hwnd, r, 0, firstType.fatType, firstLabel.label, image);
      if (!rc && (mid || r->part1CapacityCheck))
        rc = FormatArea(hwnd, r, 1, e[1].fatType, e[1].label, image);
      break;
    case 1:
      // The tool disk is made only when area 0 has sectors; areas 1 and 2 are formatted
      // regardless, and FormatArea treats an empty area as done.
      if (const uint32_t tool = GetAreaSectors(0)) {
        rc = SelectArea(r->hDevice, 0);
        if (rc) return Fail(hwnd, r, rc, __LINE__);
        if (!CreateToolDisk(hwnd, r->hDevice, r->portIndex, tool, &e[0]))
          return Fail(hwnd, r, kErrCreateToolDisk, __LINE__);
      }
      rc = FormatArea(hwnd, r, 1, e[1].fatType, e[1].label, image);
      if (!rc) rc = FormatArea(hwnd, r, 2, e[2].fatType, e[2].label, image);
      break;
    case 2:
      if (!WriteCdrom(hwnd, r)) return Fail(hwnd, r, kErrWriteCdrom, __LINE__);
      rc = FormatArea(hwnd, r, 1, e[1].fatType, e[1].label, image);
      if (!rc && (mid || r->part1CapacityCheck))
        rc = FormatArea(hwnd, r, 2, e[2].fatType, e[2].label, image);
      break;
    case 3:
      rc = FormatBootArea(hwnd, r, firstLabel.label, image);
      if (!rc && (mid || r->part1CapacityCheck))
        rc = FormatArea(hwnd, r, 1, e[1].fatType, e[1].label, image);
      break;
    default:
      break;  // no layout of its own: no area work
  }
  // Each FormatArea or FormatBootArea error has already been reported through Fail, so it is
  // passed on as it is.
  if (rc) return rc;
  rc = CopyFolders(hwnd, r);
  if (rc) return rc;

  // The folder copy can leave the device closed with kNoHandle, so the device is reopened before
  // the closing commands.
  if (r->hDevice == 0 || r->hDevice == kNoHandle) ReopenDevice(r);
  if (!DisableLogicReadWrite(r->hDevice)) return Fail(hwnd, r, kErrDisableLogicReadWrite, __LINE__);
  if (!FullWriteData(r->hDevice)) return Fail(hwnd, r, kErrFullWriteData, __LINE__);
  if (!DisableLogicReadWrite(r->hDevice)) return Fail(hwnd, r, kErrDisableLogicReadWrite, __LINE__);
  return kDiskDone;
}

int COpDisk_PB::FormatArea(PortMessageSink* hwnd, PortRecord* r, uint32_t area, uint32_t fatType,
                           const char* label, uint32_t imageSectors) {
  const uint32_t sectors = GetAreaSectors(area);
  // An area the layout gave no sectors counts as success, with nothing selected or written.
  if (sectors == 0) return 0;
  if (const int rc = SelectArea(r->hDevice, area)) return Fail(hwnd, r, rc, __LINE__);
  // No volume can be made for the area: that is its failure, never an area
  // written from an empty image.
  const uint32_t system = formatImage.Build(2, fatType, sectors, imageSectors, label, 0);
  if (system == 0) return Fail(hwnd, r, kErrWriteFileSys, __LINE__);
  // usedSectors counts the system-area sectors that Build reports, while logicalSectors below adds
  // the volume's data area.
  r->usedSectors += system;
  if (!WriteImageWithRetry(hwnd, r)) return Fail(hwnd, r, kErrWriteFileSys, __LINE__);
  r->logicalSectors += formatImage.DataAreaSectors();
  return 0;
}

int COpDisk_PB::FormatBootArea(PortMessageSink* hwnd, PortRecord* r, const char* label,
                               uint32_t imageSectors) {
  const uint32_t sectors = GetAreaSectors(0);
  if (sectors == 0) return 0;
  if (const int rc = SelectArea(r->hDevice, 0)) return Fail(hwnd, r, rc, __LINE__);
  // Unlike a data area, the boot volume is always FAT16, takes its MBR mode from the reboot type
  // and passes 3 as the last argument.
  const uint32_t system = formatImage.Build(
      MbrModeForReboot(r->rebootType), CFormatImage_PB::kFat16, sectors, imageSectors, label, 3);
  if (system == 0) return Fail(hwnd, r, kErrWriteFileSys, __LINE__);
  r->usedSectors += system;
  // The boot files go into the image after Build and before the write, so they reach the disk in
  // the same write as the file system.
  if (!CopyBootFiles()) return Fail(hwnd, r, kErrCopyBootFile, __LINE__);
  if (!WriteImageWithRetry(hwnd, r)) return Fail(hwnd, r, kErrWriteFileSys, __LINE__);
  r->logicalSectors += formatImage.DataAreaSectors();
  return 0;
}

bool COpDisk_PB::WriteImageWithRetry(PortMessageSink* hwnd, PortRecord* r) {
  // A failed first attempt is redone in full, write and read-back together; the second attempt's
  // result is final.
  return WriteFileSystemImage(hwnd, r->hDevice, r->portIndex, r) ||
         WriteFileSystemImage(hwnd, r->hDevice, r->portIndex, r);
}

bool COpDisk_PB::WriteFileSystemImage(PortMessageSink* hwnd, Handle h, uint32_t port,
                                      PortRecord* record) {
  const uint8_t* image = formatImage.GetImage();
  // Exactly the volume's system area and the clusters its files occupy:
  // never past the image, never past the area.
  const uint32_t total = formatImage.SystemAreaSectors();
  if (!image || total == 0 || !record) return false;
  // A partial last chunk is written as it is: a total of 300 sectors goes out as 128, 128 and 44.
  for (uint32_t s = 0; s < total; s += kChunk) {
    const uint32_t n = std::min(kChunk, total - s);
    if (!WriteLbaRange(h, s, static_cast<uint16_t>(n), image + uint64_t{s} * kSector)) {
      platform::DebugPrintf("2A Write failed!   Total Sector = %d\r\n", static_cast<int>(total));
      return false;
    }
  }
  std::vector<uint8_t> back(kChunk * kSector);
  for (uint32_t s = 0; s < total; s += kChunk) {
    const uint32_t n = std::min(kChunk, total - s);
    std::fill(back.begin(), back.end(), 0);
    // The read buffer is zeroed for each chunk and only the n sectors read are compared with the
    // image.
    if (!ReadLbaRange(h, s, static_cast<uint16_t>(n), back.data()) ||
        std::memcmp(back.data(), image + uint64_t{s} * kSector, size_t{n} * kSector) != 0) {
      ReportErrorLocation(hwnd, static_cast<int>(port), kSourceName, __LINE__);
      return false;
    }
    // With formatCompare 1, only the first chunk is verified.
    if (record->formatCompare == 1) break;
  }
  return true;
}

bool COpDisk_PB::CreateToolDisk(PortMessageSink* hwnd, Handle h, uint32_t port,
                                uint32_t areaSectors, const PortPartition* entry) {
  if (!entry || areaSectors == 0) return false;
  // One 256th of the area, rounded down to a multiple of 2048 and kept between 8192 and the area's
  // size. For example, 1,000,000 sectors gives 3906, then 2048, then 8192; 4,194,304 sectors gives
  // 16384.
  uint32_t image = (areaSectors >> 8) & ~0x7FFu;
  image = std::min(std::max(image, 8192u), areaSectors);
  if (formatImage.Build(2, CFormatImage_PB::kFat16, areaSectors, image, entry->label, 0) == 0)
    return false;
  // Without its program the tool disk is no tool disk.
  const std::string program = platform::Paths::Resolve("ENCRYPT\\PASSWORD.EXE");
  if (!formatImage.AddFileFromDisk(program.c_str(), "PASSWORD.EXE")) return false;
  const uint8_t* data = formatImage.GetImage();
  // The whole image, its last partial chunk too, inside the area.
  const uint32_t total = std::min(formatImage.ImageSectors(), areaSectors);
  std::vector<uint8_t> back(kChunk * kSector);
  for (uint32_t s = 0; s < total; s += kChunk) {
    const uint32_t n = std::min(kChunk, total - s);
    const uint8_t* chunk = data + uint64_t{s} * kSector;
    std::fill(back.begin(), back.end(), 0);
    // Unlike WriteFileSystemImage, each chunk is read back and compared before the next is
    // written, and the whole image is written rather than only its system area.
    if (!WriteLbaRangeBE(h, s, static_cast<uint16_t>(n), chunk) ||
        !ReadLbaRange(h, s, static_cast<uint16_t>(n), back.data()) ||
        std::memcmp(back.data(), chunk, size_t{n} * kSector) != 0) {
      ReportErrorLocation(hwnd, static_cast<int>(port), kSourceName, __LINE__);
      return false;
    }
  }
  return FullWriteData(h) != 0;
}

bool COpDisk_PB::CopyBootFiles() {
  // Each pair holds a path resolved through Paths::Resolve and the file's name inside the image;
  // the copy stops at the first file that cannot be added.
  static const char* const kFiles[][2] = {{"CFG\\BOOT\\IO.SYS", "IO.SYS"},
                                          {"CFG\\BOOT\\MSDOS.SYS", "MSDOS.SYS"},
                                          {"CFG\\BOOT\\COMMAND.COM", "COMMAND.COM"}};
  for (const auto& f : kFiles) {
    const std::string path = platform::Paths::Resolve(f[0]);
    if (!formatImage.AddFileFromDisk(path.c_str(), f[1])) return false;
  }
  return true;
}
