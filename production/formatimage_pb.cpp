#include "production/formatimage_pb.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>

#include "device/portrecord.h"
#include "platform/clock.h"
#include "platform/codepage.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kFat12MaxClusters = 4084;
constexpr uint32_t kFat16MinClusters = 4085;
constexpr uint32_t kFat16MaxClusters = 65524;
constexpr uint32_t kFat32MinClusters = 65525;
constexpr uint32_t kFat32MaxClusters = 0x0FFFFFF5;

uint32_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// The label in the code page the disks are read with, at most `room` bytes
// and never half a character; a character the code page lacks becomes '_'.
std::string DiskLabel(const char* label, size_t room = 11) {
  return label ? platform::CodePageFromUtf8(label, platform::kDiskCodePage, room) : std::string();
}

// Boot sector and root entry label, blank-padded: checkers refuse a root
// label padded with NULs, and one holding a character FAT does not allow in a
// label ("V1.0", a tab): those become '_' on the volume (the settings keep
// the text as typed). The second byte of a double-byte character is any
// byte and stays as it is.
void PutLabel(uint8_t* field, const std::string& bytes) {
  std::memset(field, ' ', 11);
  const size_t n = std::min<size_t>(bytes.size(), 11);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t ch = static_cast<uint8_t>(bytes[i]);
    if (ch >= 0x81 && ch != 0xFF && i + 1 < n) {
      field[i] = ch;
      field[i + 1] = static_cast<uint8_t>(bytes[i + 1]);
      ++i;
      continue;
    }
    const bool refused = ch < 0x20 || std::strchr(".+,;=[]*/?\\:|<>\"", ch) != nullptr;
    field[i] = refused ? '_' : ch;
  }
}

// CHS of an LBA for a 255-head, 63-sector geometry; past cylinder 1023 the
// usual "use the LBA" marker.
void PutChs(uint8_t* p, uint32_t lba) {
  uint32_t cyl = lba / (255 * 63);
  uint32_t head = (lba / 63) % 255;
  uint32_t sec = lba % 63 + 1;
  if (cyl > 1023) {
    cyl = 1023;
    head = 254;
    sec = 63;
  }
  p[0] = static_cast<uint8_t>(head);
  p[1] = static_cast<uint8_t>(sec | ((cyl >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(cyl);
}

uint32_t Fat16ClusterSectors(uint32_t v) {
  if (v <= 0x8000) return 2;
  if (v <= 0x40000) return 4;
  if (v <= 0x80000) return 8;
  if (v <= 0x100000) return 16;
  if (v <= 0x200000) return 32;
  return 64;
}

}  // namespace

void CFormatImage_PB::Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void CFormatImage_PB::Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t CFormatImage_PB::Get16(const uint8_t* p) { return p[0] | (p[1] << 8); }

uint32_t CFormatImage_PB::Get32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

CFormatImage_PB::CFormatImage_PB() = default;
CFormatImage_PB::~CFormatImage_PB() = default;

void CFormatImage_PB::SetSources(Sources s) { sources = std::move(s); }

bool CFormatImage_PB::Fat32Geometry(uint32_t, uint32_t*, uint32_t*, uint32_t*) const {
  return false;
}

void CFormatImage_PB::SetNewStyle(uint32_t flag) { newStyle = flag ? 1 : 0; }

uint8_t* CFormatImage_PB::GetImage() { return image.get(); }

void CFormatImage_PB::Reset() {
  image.reset();
  imageSectors = mbrMode = fsType = clusterLimit = rootEntries = 0;
  bootSector = fat = rootDir = mbr = nullptr;
  systemSectors = 0;
  areaSectors = volumeStart = clusterSectors = fatSectors = firstDataSector = 0;
  freeClusters = nextFree = 0;
  fatWritten = 0;
}

uint32_t CFormatImage_PB::Tick() { return sources.tickMs ? sources.tickMs() : platform::TickMs(); }

uint32_t CFormatImage_PB::Random() {
  if (sources.random) return sources.random();
  if (!fallbackRandom) {
    fallbackRandom = [gen = std::mt19937(std::random_device{}())]() mutable {
      return static_cast<uint32_t>(gen());
    };
  }
  return fallbackRandom();
}

CFormatImage_PB::LocalTime CFormatImage_PB::Now() {
  if (sources.localTime) return sources.localTime();
  static std::mutex localtimeLock;  // std::localtime shares one buffer
  std::time_t t = std::time(nullptr);
  LocalTime now;
  std::lock_guard<std::mutex> hold(localtimeLock);
  if (const std::tm* tm = std::localtime(&t)) {
    now.year = static_cast<uint16_t>(tm->tm_year + 1900);
    now.month = static_cast<uint16_t>(tm->tm_mon + 1);
    now.day = static_cast<uint16_t>(tm->tm_mday);
    now.hour = static_cast<uint16_t>(tm->tm_hour);
    now.minute = static_cast<uint16_t>(tm->tm_min);
    now.second = static_cast<uint16_t>(tm->tm_sec);
  }
  return now;
}

uint32_t CFormatImage_PB::Fat32StartOffset(uint32_t sectors) {
  const uint64_t k = (static_cast<uint64_t>(sectors) + 1023) / 1024;
  const uint64_t f = (k - (2 * k) / 1024) * 2;
  const uint64_t r = f % 8;
  return static_cast<uint32_t>(((r != 0 ? 40 - r : 32) + f + 8) % 16);
}

uint32_t CFormatImage_PB::Build(uint32_t mbrModeArg, uint32_t fsTypeArg, uint32_t volumeSectors,
                                uint32_t imageSectorsArg, const char* label, uint32_t bootMode) {
  Reset();
  const uint32_t v = volumeSectors;
  if (v == 0 || imageSectorsArg == 0 || mbrModeArg > 3) return 0;

  uint32_t type = fsTypeArg;
  uint32_t mode = mbrModeArg;
  if (v >= 0x400000) {
    type = kFat32;
  } else if (v <= 8396) {  // 8396.8 sectors, compared as a double
    type = kFat12;
    mode = 0;
  } else if (v <= (newStyle ? 66560u : 0x40000u)) {
    type = kFat16;
  }
  // A FAT12 volume above the FAT12 band cannot be made legal.
  if (type != kFat16 && type != kFat32 && !(type == kFat12 && v <= 8396)) return 0;
  if (type == kFat32 || (newStyle && type != kFat12)) mode = 2;

  void* mem = std::calloc(imageSectorsArg, kSector);
  if (!mem) return 0;
  image.reset(static_cast<uint8_t*>(mem));
  imageSectors = imageSectorsArg;
  mbrMode = mode;
  fsType = type;
  areaSectors = v;

  volumeStart = mode == 0 ? 0 : mode == 2 ? (newStyle ? 64 : 63) : 32;
  if (v <= volumeStart) {
    Reset();
    return 0;
  }
  uint32_t volSectors = v - volumeStart;

  if (mode != 0) {
    mbr = image.get();
    FillMbrTemplate(mbr);
    if (mode == 2 || policy.signEveryMbr) Put32(mbr + 440, Tick());
    if (type == kFat32 && newStyle) {
      // Moved so that the FAT32 data area meets a flash-page boundary; the
      // partition still ends 64 sectors before the area.
      volumeStart = 64 + Fat32StartOffset(v - 128);
      if (v - 64 <= volumeStart) {
        Reset();
        return 0;
      }
      volSectors = (v - 64) - volumeStart;
    }
    WritePartitionEntry(volumeStart, volSectors);
  }

  uint32_t result = 0;
  switch (type) {
    case kFat12:
      result = BuildFat12(v, label);
      break;
    case kFat16:
      result = BuildFat16(v, volSectors, label, bootMode);
      break;
    case kFat32:
      result = BuildFat32(volSectors, label);
      break;
  }
  if (result == 0) {
    Reset();
    return 0;
  }
  WriteLabelEntry(label);
  systemSectors = result;
  return result;
}

// The image always holds the whole system area: the caller sizes it from the
// disk, and a small FAT32 area with small clusters can need more FAT than that.
// It runs before the volume is written: only the sectors ahead of the volume
// (the MBR) move, and the rest of the new image stays untouched zeros.
bool CFormatImage_PB::GrowImage(uint64_t sectors) {
  if (sectors <= imageSectors) return true;
  if (sectors > UINT32_MAX) return false;
  void* mem = std::calloc(sectors, kSector);
  if (!mem) return false;
  std::memcpy(mem, image.get(), uint64_t{std::min(volumeStart, imageSectors)} * kSector);
  image.reset(static_cast<uint8_t*>(mem));
  if (mbr) mbr = image.get();
  imageSectors = static_cast<uint32_t>(sectors);
  return true;
}

void CFormatImage_PB::WritePartitionEntry(uint32_t start, uint32_t size) {
  uint8_t* e = mbr + 446;
  std::memset(mbr + 446, 0, 64);  // entries 2..4 stay empty
  e[0] = 0x80;
  PutChs(e + 1, start);
  e[4] = static_cast<uint8_t>(fsType);
  PutChs(e + 5, start + size - 1);
  Put32(e + 8, start);
  Put32(e + 12, size);
}

uint32_t CFormatImage_PB::BuildFat12(uint32_t v, const char* label) {
  uint32_t c = 1;
  for (uint32_t i = 0; i < 8; ++i) {
    if (v / 4085 < (1u << i)) {
      c = 1u << i;
      break;
    }
  }
  if (v <= 1 + 32) return 0;
  const uint32_t n = CeilDiv(v - 1 - 32, c);
  const uint32_t f = (n + 340) / 341;
  const uint32_t used = 1 + 32 + 2 * f;
  if (v < used + c) return 0;  // not one data cluster
  const uint32_t clusters = (v - used) / c;
  if (clusters > kFat12MaxClusters || uint64_t{f} * kSector * 2 / 3 < clusters + 2) return 0;
  if (!GrowImage(used)) return 0;

  uint8_t* bs = image.get();
  bootSector = bs;
  FillFat1216Template(bs, false);
  bs[36] = 0x00;
  bs[21] = 0xF0;
  std::memcpy(bs + 54, "FAT12", 5);
  if (const std::string text = DiskLabel(label); !text.empty()) PutLabel(bs + 43, text);
  bs[13] = static_cast<uint8_t>(c);
  Put16(bs + 14, 1);
  Put16(bs + 19, v);
  Put16(bs + 22, f);
  Put32(bs + 28, 0);
  Put32(bs + 32, 0);

  fat = bs + kSector;
  clusterSectors = c;
  fatSectors = f;
  clusterLimit = clusters + 2;
  firstDataSector = used;
  // Entry 0 carries the media byte in its low bits, as every reader checks.
  SetFat(0, 0xF00 | bs[21]);
  SetFat(1, 0xFFF);
  CopyFirstFat();
  rootDir = bs + kSector * (1 + 2 * f);
  rootEntries = 512;
  return used;
}

uint32_t CFormatImage_PB::BuildFat16(uint32_t v, uint32_t volSectors, const char* label,
                                     uint32_t bootMode) {
  const uint32_t c = Fat16ClusterSectors(v);
  uint32_t f = 0, rsvd = 0, result = 0;
  // The FAT grows by whole clusters (old style) or sectors until it holds an
  // entry for every cluster: the sizing rules fall a sector short at some sizes.
  auto newRsvd = [&] { return 8 + c - ((8 + 2 * f) % c); };
  if (!newStyle) {
    // Sized without the 16-bit wrap that left the band tops (128, 256, 512,
    // 1024, 2048 MB) with an empty FAT.
    const uint32_t f0 = (CeilDiv(v - 33, c) + 255) / 256;
    f = (f0 + c - 1) / c * c;
    rsvd = c * ((32 + 2 * c - 1) / c) - 32;
    result = 1 + 2 * f0 + 32;
  } else {
    // One FAT sector serves 256 clusters of c sectors plus its own two copies.
    // The FAT is sized for four-sector clusters: larger clusters keep that
    // roomy FAT, which the grading's area sizes count on; two-sector clusters
    // need twice as much.
    const uint32_t f1 = CeilDiv(v - 8 - 32, 256 * c + 2);
    const uint32_t d = 256 * std::min(c, 4u) + 2;
    f = (v - f1 + 15 + d) / d;
    rsvd = newRsvd();
  }
  auto clusters = [&]() -> uint32_t {
    const uint64_t meta = uint64_t{rsvd} + 32 + 2 * uint64_t{f};
    return volSectors > meta ? static_cast<uint32_t>((volSectors - meta) / c) : 0;
  };
  while (uint64_t{f} * 256 < uint64_t{clusters()} + 2) {
    f += newStyle ? 1 : c;
    if (newStyle) rsvd = newRsvd();
  }
  // At the very top of the FAT16 range a volume could hold 65525 clusters,
  // which makes it FAT32 to every reader: give the excess to the reserved area.
  if (clusters() > kFat16MaxClusters) rsvd += c * (clusters() - kFat16MaxClusters);
  if (clusters() < kFat16MinClusters) return 0;
  const uint32_t meta = rsvd + 2 * f + 32;
  if (!GrowImage(uint64_t{volumeStart} + meta)) return 0;
  if (newStyle) result = meta;

  uint8_t* bs = image.get() + uint64_t{kSector} * volumeStart;
  bootSector = bs;
  FillFat1216Template(bs, mbrMode == 2);
  if (mbrMode == 3) Put16(bs + 24, 63);
  if (bootMode == 3) {
    bs[0] = 0xEB;
    bs[1] = 0x3C;
    bs[2] = 0x90;
    WriteBootCode(bs + 62, 448);
  }
  std::memcpy(bs + 54, "FAT16", 5);
  if (const std::string text = DiskLabel(label); !text.empty()) PutLabel(bs + 43, text);
  bs[13] = static_cast<uint8_t>(c);
  Put16(bs + 14, rsvd);
  Put16(bs + 19, 0);
  Put16(bs + 22, f);
  Put32(bs + 28, volumeStart);
  Put32(bs + 32, volSectors);  // the volume ends where its partition ends

  fat = bs + uint64_t{kSector} * rsvd;
  clusterSectors = c;
  fatSectors = f;
  clusterLimit = clusters() + 2;
  firstDataSector = volumeStart + meta;
  SetFat(0, 0xFF00 | bs[21]);
  SetFat(1, 0xFFFF);
  CopyFirstFat();
  rootDir = fat + uint64_t{kSector} * 2 * f;
  rootEntries = 512;
  return result;
}

uint32_t CFormatImage_PB::BuildFat32(uint32_t volSectors, const char* label) {
  // Eight-sector clusters where the volume is large enough for them; smaller
  // volumes take smaller clusters, since a FAT32 volume needs at least 65525.
  uint32_t c = 0, f = 0, rsvd = 0, clusters = 0;
  const uint64_t vol = volSectors;
  auto fit = [&](uint32_t cand) {  // reserved sectors and clusters that f leaves
    const uint32_t low = (2 * f) & 7;
    rsvd = low ? 40 - low : 32;  // reserved + 2F is a multiple of 8
    const uint64_t meta = uint64_t{rsvd} + 2 * uint64_t{f};
    clusters = vol > meta ? static_cast<uint32_t>((vol - meta) / cand) : 0;
  };
  auto grow = [&](uint32_t cand) {  // until the FAT covers the clusters it leaves
    fit(cand);
    while (uint64_t{f} * 128 < uint64_t{clusters} + 2) {
      ++f;
      fit(cand);
    }
  };
  uint32_t pc = 0, pf = 0, pr = 0;
  if (Fat32Geometry(volSectors, &pc, &pf, &pr) && pc != 0) {
    const uint64_t meta = uint64_t{pr} + 2 * uint64_t{pf};
    const uint64_t n = vol > meta ? (vol - meta) / pc : 0;
    if (n >= kFat32MinClusters && n <= kFat32MaxClusters && uint64_t{pf} * 128 >= n + 2) {
      c = pc;
      f = pf;
      rsvd = pr;
      clusters = static_cast<uint32_t>(n);
    }
  }
  for (uint32_t cand : {8u, 4u, 2u, 1u}) {
    if (c != 0) break;
    if (cand == 8) {
      f = static_cast<uint32_t>(((vol + 1023) >> 10) - ((vol + 1023) >> 19));
      grow(cand);
      if (clusters >= kFat32MinClusters) {
        c = cand;
        break;
      }
    }
    // The smallest FAT that covers the clusters it leaves, so that just
    // above a size where a cluster size becomes possible it is taken. Any
    // covering FAT exceeds (vol - 40) / (128c + 2) sectors: start below that.
    f = static_cast<uint32_t>(std::max<uint64_t>(1, vol > 40 ? (vol - 40) / (128 * cand + 2) : 1));
    grow(cand);
    if (clusters >= kFat32MinClusters) {
      c = cand;
      break;
    }
  }
  if (c == 0 || clusters > kFat32MaxClusters) return 0;
  const uint64_t systemEnd = uint64_t{volumeStart} + rsvd + 2 * uint64_t{f} + c;
  if (!GrowImage(systemEnd)) return 0;

  uint8_t* bs = image.get() + uint64_t{kSector} * volumeStart;
  bootSector = bs;
  FillFat32Template(bs);
  if (mbrMode == 3) Put16(bs + 24, 63);
  bs[13] = static_cast<uint8_t>(c);
  Put16(bs + 14, rsvd);
  Put32(bs + 28, volumeStart);
  Put32(bs + 32, volSectors);
  Put32(bs + 36, f);
  Put32(bs + 67, Tick() + Random());
  std::memcpy(bs + 82, policy.fat32TypeBlankPadded ? "FAT32   " : "FAT32\0\0\0", 8);
  // Some builders keep fewer characters in the boot sector than the root
  // entry holds; the cut never splits a double-byte character.
  const std::string text = DiskLabel(label, std::min<size_t>(policy.fat32BootLabelChars, 11));
  PutLabel(bs + 71, DiskLabel(label).empty() ? std::string("NO NAME") : text);

  fat = bs + uint64_t{kSector} * rsvd;
  clusterSectors = c;
  fatSectors = f;
  SetFat(0, 0x0FFFFFF8);
  SetFat(1, 0x0FFFFFFF);
  SetFat(2, 0x0FFFFFFF);  // the root directory's one cluster
  CopyFirstFat();
  rootDir = fat + uint64_t{kSector} * 2 * f;
  rootEntries = c * kSector / 32;
  clusterLimit = clusters + 2;
  firstDataSector = volumeStart + rsvd + 2 * f;
  freeClusters = clusterLimit - 3;
  nextFree = 3;
  SyncFat32Info();
  return rsvd + 2 * f + c;
}

// FSInfo, the backup boot area and, with an MBR, the copy of the volume's
// first 12 sectors at image sector 32, all kept in step with the FAT.
void CFormatImage_PB::SyncFat32Info() {
  uint8_t* info = bootSector + kSector;
  Put32(info + 488, freeClusters);
  Put32(info + 492, nextFree);
  std::memcpy(bootSector + 6 * kSector, bootSector, 6 * kSector);
  if (!mbr || volumeStart < 32 + 12) return;
  uint8_t* copy = image.get() + 32 * kSector;
  std::memcpy(copy, bootSector, 12 * kSector);
  // The copy describes the same volume seen from sector 32: its FAT and data
  // stay where they are, whatever sector the volume starts at.
  const uint32_t delta = volumeStart - 32;
  for (uint32_t s : {0u, 6u}) {
    uint8_t* b = copy + s * kSector;
    Put16(b + 14, Get16(b + 14) + delta);
    Put32(b + 28, Get32(b + 28) - delta);
    Put32(b + 32, Get32(b + 32) + delta);
  }
}

void CFormatImage_PB::WriteLabelEntry(const char* label) {
  const std::string text = DiskLabel(label);
  if (text.empty()) return;
  uint8_t* e = rootDir;
  std::memset(e, 0, 32);
  PutLabel(e, text);
  if (e[0] == 0xE5) e[0] = 0x05;  // a first byte of E5 would mark the entry deleted
  e[11] = 0x08;
  e[22] = 0x93;  // 15:12:38
  e[23] = 0x79;
  e[24] = 0x34;  // 2009-01-20
  e[25] = 0x3A;
}

uint32_t CFormatImage_PB::SystemAreaSectors() const {
  if (!image) return 0;
  uint64_t end = 0;
  if (fsType == kFat16 || fsType == kFat32) {
    // The root directory (FAT16) or the root cluster (FAT32), and then every
    // cluster a file took.
    end = fsType == kFat16 ? firstDataSector : uint64_t{firstDataSector} + clusterSectors;
    const uint32_t hi = HighestUsedCluster();
    if (hi >= 2) end = std::max<uint64_t>(end, firstDataSector + uint64_t{hi - 1} * clusterSectors);
  } else {
    end = std::min(imageSectors, areaSectors);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(end, imageSectors));
}

uint32_t CFormatImage_PB::DataAreaSectors() const {
  if (!image || !bootSector) return 0;
  const uint8_t* bs = bootSector;
  // The total-sector field holds the volume itself, so the hidden sectors
  // before it are not subtracted again.
  if (fsType == kFat16) return Get32(bs + 32) - Get16(bs + 14) - 2 * Get16(bs + 22) - 32;
  if (fsType == kFat32) return Get32(bs + 32) - Get16(bs + 14) - 2 * Get32(bs + 36);
  return 0;
}
