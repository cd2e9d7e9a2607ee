// The first family's disk writing: a FAT image for each area by disk type,
// the tool disk, the CD-ROM area, the boot files and the user's folders, and
// the small commands that end a run.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "device/diskidentity.h"
#include "device/runhandlewatcher.h"
#include "firstfamily/opdisk.h"
#include "platform/codepage.h"
#include "platform/drives.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace {

constexpr uint32_t kChunk = 128;  // sectors of one transfer (64 KB)
constexpr uint32_t kSector = 512;
// The ISO's second volume descriptor (ISO sector 17) and its volume name.
constexpr uint32_t kSecondDescriptorAt = 17 * 2048;
constexpr uint32_t kVolumeNameAt = kSecondDescriptorAt + 40, kVolumeNameBytes = 32;

bool MidRate(uint32_t rate) { return rate != 0 && rate != 1000; }

// The CD label over the name of a Joliet (supplementary) descriptor at ISO
// sector 17: big-endian 16-bit characters, blank-padded. Any other image keeps
// its bytes: on an El Torito image that sector is the boot record.
void PutCdLabel(const char* label, size_t labelBytes, uint8_t* chunk) {
  const uint8_t* d = chunk + kSecondDescriptorAt;
  if (labelBytes == 0 || d[0] != 2 || std::memcmp(d + 1, "CD001", 5) != 0) return;
  std::u16string wide;
  platform::WideFromMultiByte(std::string(label, std::min<size_t>(labelBytes, 20)), wide);
  const size_t chars = std::min<size_t>(wide.size(), kVolumeNameBytes / 2);
  uint8_t* field = chunk + kVolumeNameAt;
  for (uint32_t i = 0; i < kVolumeNameBytes; i += 2) {
    field[i] = 0x00;
    field[i + 1] = ' ';
  }
  for (size_t i = 0; i < chars; ++i) {
    field[2 * i] = static_cast<uint8_t>(wide[i] >> 8);
    field[2 * i + 1] = static_cast<uint8_t>(wide[i]);
  }
}

void TellHandle(const PortRecord* r) {
  // A Stop must reach the handle the run uses now, not the one it gave up.
  if (r->handleWatcher) r->handleWatcher->UseHandle(r, r->hDevice);
}

}  // namespace

uint32_t COpDisk::ImageSectorsFor(const PortRecord* r) {
  const uint64_t blocks = uint64_t{r->blockOfChips} * r->chipsNum;
  if (r->sectorsPerPage < 5 && blocks < 8193) {
    for (int e = 0; e < 3; ++e)
      if (r->partitions[e].fatType == CFormatImage::kFat32) return 8192;
    return 2048;
  }
  return 16384;
}

int COpDisk::OpenArea(Handle h, uint32_t area) {
  if (!SetDiskOffset(h, static_cast<uint8_t>(area), cfg.GetAreaStart(area)))
    return kErrSetDiskOffset;
  if (!ChangeDiskPos(h, 0xFF, static_cast<uint8_t>(area))) return kErrChangeDiskPos;
  return 0;
}

int COpDisk::FormatArea(PortMessageSink* hwnd, PortRecord* r, uint32_t area, uint32_t entry,
                        uint32_t imageSectors) {
  if (const int rc = OpenArea(r->hDevice, area)) return rc;
  const PortPartition& p = r->partitions[entry];
  const uint32_t size = cfg.GetAreaEnd(area);
  const uint32_t used = formatImage.Build(0, p.fatType, size, imageSectors, p.label, 0);
  // No image, nothing to write: the area would be left without a file system.
  if (used == 0) return kErrWriteFileSys;
  r->usedSectors += used;
  if (!WriteFileSys(hwnd, r->hDevice, r->portIndex, size)) return kErrWriteFileSys;
  r->logicalSectors += formatImage.GetVolumeSectors();
  return 0;
}

int COpDisk::CopyFilesTo(PortMessageSink* hwnd, PortRecord* r, uint32_t index) {
  // The user's files are part of the disk: a copy that fails fails it.
  return CopyPartitionFiles(hwnd, r->hDevice, index, r) ? 0 : kErrWriteFileSys;
}

int COpDisk::WriteDisks(PortMessageSink* hwnd, PortRecord* r) {
  r->usedSectors = 0;
  r->logicalSectors = 0;
  const uint32_t image = ImageSectorsFor(r);
  const bool mid = MidRate(r->partRate);
  const bool secondPart = mid || r->part1CapacityCheck;
  const PortPartition* e = r->partitions;
  int rc = 0;

  switch (r->diskType) {
    case 0:
    case 3: {
      if (cfg.GetAreaEnd(0) != 0) {
        if ((rc = OpenArea(r->hDevice, 0))) return rc;
        const uint32_t size = cfg.GetAreaEnd(0);
        const bool entry0Label = r->partRate != 0 || r->part1CapacityCheck == 1;
        const PortPartition& label = e[entry0Label ? 0 : 1];
        uint32_t used = 0;
        if (r->diskType == 0) {
          const uint32_t fat = e[r->partRate != 0 ? 0 : 1].fatType;
          used = formatImage.Build(0, fat, size, image, label.label, 0);
        } else {
          const uint32_t mode = r->rebootType == 0 ? 1 : r->rebootType == 1 ? 2 : 3;
          used = formatImage.Build(mode, CFormatImage::kFat16, size, image, label.label, 3);
        }
        if (used == 0) return kErrWriteFileSys;
        r->usedSectors += used;
        if (r->diskType == 3 && !CopyBootFile()) return kErrCopyBootFile;
        if (!WriteFileSys(hwnd, r->hDevice, r->portIndex, size)) return kErrWriteFileSys;
        r->logicalSectors += formatImage.GetVolumeSectors();
      }
      if (secondPart && cfg.GetAreaEnd(1) != 0 && (rc = FormatArea(hwnd, r, 1, 1, image)))
        return rc;
      if ((rc = CopyFilesTo(hwnd, r, r->partRate == 0 ? 1 : 0))) return rc;
      if (mid && cfg.GetAreaEnd(1) != 0 && (rc = CopyFilesTo(hwnd, r, 1))) return rc;
      break;
    }
    case 1: {
      if ((rc = OpenArea(r->hDevice, 0))) return rc;
      if (!CreateToolDisk(hwnd, r->hDevice, r->portIndex, cfg.GetAreaEnd(0), &e[0]))
        return kErrCreateToolDisk;
      // An area of size 0 is not there: the device could not present it and
      // no volume fits in it.
      for (uint32_t area = 1; area <= 2; ++area)
        if (cfg.GetAreaEnd(area) != 0 && (rc = FormatArea(hwnd, r, area, area, image))) return rc;
      if ((rc = CopyFilesTo(hwnd, r, r->partRate > 0 ? 1 : 2))) return rc;
      if (mid && cfg.GetAreaEnd(2) != 0 && (rc = CopyFilesTo(hwnd, r, 2))) return rc;
      break;
    }
    case 2:
      if (!WriteCDROM(hwnd, r)) return kErrWriteCDROM;
      if (cfg.GetAreaEnd(1) != 0 && (rc = FormatArea(hwnd, r, 1, 1, image))) return rc;
      if (secondPart && cfg.GetAreaEnd(2) != 0 && (rc = FormatArea(hwnd, r, 2, 2, image)))
        return rc;
      if ((rc = CopyFilesTo(hwnd, r, 1))) return rc;
      if (mid && cfg.GetAreaEnd(2) != 0 && (rc = CopyFilesTo(hwnd, r, 2))) return rc;
      break;
    default:
      break;
  }
  if (!FullWriteData(r->hDevice)) return kErrFullWriteData;
  FreeFormatImage();
  return kSucceeded;
}

int COpDisk::WriteFileSys(PortMessageSink*, Handle h, uint32_t, uint32_t areaSectors) {
  uint8_t* data = formatImage.GetImageBuffer();
  if (!data) return 0;
  // Never past the area; a small area takes what it can hold, in a last
  // chunk of what is left.
  const uint32_t total = std::min(formatImage.GetImageSectors(), areaSectors);
  std::vector<uint8_t> back(kChunk * kSector);
  for (uint32_t s = 0; s < total; s += kChunk) {
    const uint32_t n = std::min(kChunk, total - s);
    const uint8_t* chunk = data + uint64_t{s} * kSector;
    if (!WriteLbaRangeBE(h, s, static_cast<uint16_t>(n), chunk)) return 0;
    if (!ReadLbaRange(h, s, static_cast<uint16_t>(n), back.data())) return 0;
    if (std::memcmp(back.data(), chunk, uint64_t{n} * kSector) != 0) return 0;
  }
  return FullWriteData(h) ? 1 : 0;
}

uint32_t COpDisk::ToolDiskImageSectors(uint32_t n) {
  uint32_t t = n / 256 / 2048 * 2048;
  t = std::max<uint32_t>(t, 8192);
  return std::min(t, n);
}

int COpDisk::CreateToolDisk(PortMessageSink*, Handle h, uint32_t, uint32_t n,
                            const PortPartition* label) {
  const uint32_t t = ToolDiskImageSectors(n);
  if (t == 0 ||
      formatImage.Build(0, CFormatImage::kFat16, n, t, label ? label->label : nullptr, 0) == 0)
    return 0;
  const std::string program = platform::Paths::Resolve("ENCRYPT\\PASSWORD.EXE");
  std::error_code ec;
  // A program folder without the tool makes a tool disk without it; one that
  // has it and cannot place it has failed.
  if (std::filesystem::is_regular_file(program, ec) &&
      !formatImage.AddFileFromDisk(program.c_str(), "PASSWORD.EXE"))
    return 0;
  // The image may have grown past t to hold its system area. On an area
  // that is not a multiple of 128 sectors the image ends in a shorter chunk:
  // leaving it out would cut the program's last clusters off the disk.
  const uint32_t total = std::min(formatImage.GetImageSectors(), n);
  const uint8_t* data = formatImage.GetImageBuffer();
  for (uint32_t s = 0; s < total; s += kChunk) {
    const uint32_t count = std::min(kChunk, total - s);
    if (!WriteLbaRangeBE(h, s, static_cast<uint16_t>(count), data + uint64_t{s} * kSector))
      return 0;
  }
  return FullWriteData(h) ? 1 : 0;
}

int COpDisk::WriteCDROM(PortMessageSink*, PortRecord* r) {
  if (!cfg.SetDiskArea0(r->hDevice)) return 0;
  const uint32_t iso = r->isoSectors;
  const uint32_t area = cfg.GetAreaEnd(0);
  if (iso == 0 || iso > area) return 0;
  const std::string path = platform::Paths::Resolve(r->partitions[0].filePath);
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  // An image shorter than the area was laid out for would leave its end unwritten.
  if (ec || size < uint64_t{iso} * kSector) return 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return 0;
  const char* label = r->partitions[0].label;
  const size_t labelBytes = strnlen(label, sizeof r->partitions[0].label);
  std::vector<uint8_t> buffer(kChunk * kSector);
  for (uint32_t s = 0; s < iso; s += kChunk) {
    // A whole chunk where the area has room, zeros past the image.
    const uint32_t n = std::min(kChunk, area - s);
    const uint64_t bytes = std::min<uint64_t>(uint64_t{n} * kSector, size - uint64_t{s} * kSector);
    std::fill(buffer.begin(), buffer.end(), 0);
    if (!file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(bytes)))
      return 0;
    if (s == 0 && n * kSector >= kVolumeNameAt + kVolumeNameBytes)
      PutCdLabel(label, labelBytes, buffer.data());
    if (!WriteLbaRangeBE(r->hDevice, s, static_cast<uint16_t>(n), buffer.data())) return 0;
  }
  return 1;
}

int COpDisk::CopyBootFile() {
  static const char* const kFiles[][2] = {{"CFG\\BOOT\\IO.SYS", "IO.SYS"},
                                          {"CFG\\BOOT\\COMMAND.COM", "COMMAND.COM"},
                                          {"CFG\\BOOT\\MSDOS.SYS", "MSDOS.SYS"}};
  for (const auto& f : kFiles) {
    const std::string path = platform::Paths::Resolve(f[0]);
    if (!formatImage.AddFileFromDisk(path.c_str(), f[1])) return 0;
  }
  return 1;
}

bool COpDisk::ReopenDevice(PortRecord* r) {
  // A disk pulled and another plugged before the window saw the removal
  // takes the same letter: only the run's own disk is opened again.
  const bool same = ReopenPlacedDisk(*this, r);
  TellHandle(r);
  return same;
}

int COpDisk::CopyPartitionFiles(PortMessageSink*, Handle h, uint32_t i, PortRecord* r) {
  if (!FullWriteData(h) || i > 3) return 0;
  const std::string destination = std::string(1, r->driveLetter) + ":\\";
  const PortPartition& p = r->partitions[i];
  if (p.fileCheck == 0) return 1;
  const std::string folder = p.filePath;

  // Whenever the disk is taken up by its letter again it must be the run's
  // own: otherwise the copy fails and nothing is sent. A stopped run waits
  // no more and ends at its next step.
  if (!ReopenDevice(r) || !RunWait(r, 500)) return 0;
  uint8_t area = 0;
  if (r->diskType == 1 || r->diskType == 2)
    area = static_cast<uint8_t>(i);
  else if (r->diskType == 0 || r->diskType == 3)
    area = r->partRate > 0 ? static_cast<uint8_t>(i) : 0;
  if (!ChangeDiskPosUnchecked(r->hDevice, 0, area, 1)) return 0;
  const bool switched = RunWait(r, 2000);
  CloseDrive(r->hDevice);
  r->hDevice = kNoHandle;
  TellHandle(r);
  if (!switched || !RunWait(r, 200)) return 0;

  copiedBytes = 0;
  const int copied = CopyFolderOnto(folder, destination, r);
  // The device comes back for the rest of the run whether the copy went or
  // not, if it is still the run's disk and the run goes on.
  const bool waited = RunWait(r, 500);
  const bool same = waited && ReopenDevice(r);
  return copied && same ? 1 : 0;
}

int COpDisk::CopyFolder(const std::string& source, const std::string& destination) {
  return CopyFolderOnto(source, destination, nullptr);
}

int COpDisk::CopyFolderOnto(const std::string& source, const std::string& destination,
                            PortRecord* r) {
  namespace fs = std::filesystem;
  const fs::path from = platform::Paths::Resolve(source);
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return 0;
  std::vector<fs::path> entries;
  for (const auto& item : fs::directory_iterator(from, ec)) entries.push_back(item.path());
  if (ec) return 0;
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    // A folder goes with everything in it; its files count as copied bytes.
    uint64_t bytes = 0;
    if (fs::is_directory(entry, ec)) {
      for (const auto& f : fs::recursive_directory_iterator(entry, ec))
        if (f.is_regular_file(ec)) bytes += f.file_size(ec);
    } else {
      bytes = fs::file_size(entry, ec);
    }
    if (ec) return 0;
    // The shell writes through the letter: another disk behind it now gets
    // nothing, nor does the disk of a stopped run. Its handle is the run's
    // for a Stop while it copies.
    if (r) {
      const bool copied =
          platform::TheShell().CopyFilesOnto(entry.string(), destination, ShellCopyCheck(r));
      TellHandle(r);
      if (!copied) return 0;
    } else if (!platform::TheShell().CopyFiles(entry.string(), destination)) {
      return 0;
    }
    copiedBytes += static_cast<uint32_t>(bytes);
  }
  return 1;
}

bool COpDisk::RunRemoveDrive(int8_t letterOrNumber, CIniFile*) {
  // The system's removal of the disk stands in for the external eject program.
  return platform::TheDrives().RemoveDisk(static_cast<unsigned char>(letterOrNumber));
}
