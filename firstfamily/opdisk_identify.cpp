// Which controller and which firmware a disk runs, from its 0xA1 block.
#include <algorithm>
#include <cstring>
#include <vector>

#include "device/byteorder.h"
#include "firstfamily/opdisk.h"

namespace {

// One leading text of the 0xA1 block, with the type and ROM flag it stands for; romDownload marks
// the entry whose type is settled only after the scan image runs and the block is read again.
struct Signature {
  const char* text;  // compared over its own length
  uint32_t type;
  uint32_t romFlag;
  bool romDownload = false;  // version 2 or 3: the scan image tells
};

// In order; the first match decides.
constexpr Signature kSignatures[] = {
    {"ABCDEFGHJ 20080630v1", 1, 0},
    {"Varnholme 20090420 UBCODE", 1, 0},
    {"ABCDEFGHJ 20090501v1.00", 3, 1},
    {"ABCDEFGHJ 20090501v0.98", 3, 1},
    {"ABCDEFGUP 20091115v1.00", 5, 0},
    {"ABCDEFGUP 2010", 7, 0, true},
    {"ABCDEFGHJ 201003", 9, 0},
    {"HGFEDCBAKR3301V1", 1, 0},
    {"HGFEDCBAKR3302V1", 3, 0},
    {"HGFEDCBAKR3302V2", 9, 0},
    {"HGFEDCBAKR3308V1", 5, 0},
    {"HGFEDCBAKR3308V2", 7, 0},
    {"HGFEDCBAKR3308V3", 11, 0},
    {"KR3302V1COE", 4, 0},
    {"KR3302V2COE", 10, 0},
    {"KR3308V1COE", 6, 0},
    {"KR3308V2COE", 8, 0},
    {"KR3301V1COE", 2, 0},
    {"Q27V1ABCDEF", 12, 0},
    {"HGFEDCBA", 4, 0},
    {"ABCDEFGUP00", 6, 0},
    {"Varnholme00", 2, 0},
    {"ABCDEFGUP50", 8, 0},
    {"STUVWXYZ000", 10, 0},
};

// Matched against the second read after the scan image runs; it upgrades a romDownload match to
// type 11.
constexpr const char* kV3Signature = "HGFEDCBAKR3308V3";

// Compares only strlen(text) bytes, so a short text matches every block it begins; that is why
// "HGFEDCBA" sits after the longer texts that start with it.
bool StartsWith(const uint8_t* block, const char* text) {
  return std::memcmp(block, text, std::strlen(text)) == 0;
}

// The production firmware's variant (block bytes 11..15), without regard to case.
bool KnownVariant(const uint8_t* block) {
  for (const char* v : {"A1000", "302V1"}) {
    bool same = true;
    for (int i = 0; i < 5 && same; ++i)
      same = ToUpperAscii(static_cast<int8_t>(block[11 + i])) == v[i];
    if (same) return true;
  }
  return false;
}

}  // namespace

uint32_t COpDisk::IdentifyFirmware(Handle h, uint8_t* idOut, uint32_t idLength,
                                   uint32_t* romFlagOut) {
  uint8_t block[kIdBytes] = {};
  // A failed read leaves a zeroed block, which no signature text begins, so the type stays 0;
  // idOut still receives that block.
  if (!ReadFirmwareInfo(h, block)) std::memset(block, 0, sizeof block);
  if (idOut) std::memcpy(idOut, block, std::min(idLength, kIdBytes));
  if (romFlagOut) *romFlagOut = 0;

  uint32_t type = 0;
  bool romDownload = false;
  for (const Signature& s : kSignatures) {
    if (!StartsWith(block, s.text)) continue;
    type = s.type;
    romDownload = s.romDownload;
    if (romFlagOut) *romFlagOut = s.romFlag;
    break;
  }

  if (romDownload) {
    // A KR3308 boot ROM of 2010: version 3 parts report themselves once the
    // scan image runs.
    std::vector<uint8_t> image(kWorkBytes, 0);
    uint32_t sectors = 0;
    // Any failure to load or download the scan image gives 0 at once, dropping the type found so
    // far.
    if (LoadScanBin(image.data(), kWorkBytes, &sectors) != 0) return 0;
    if (!DownloadScanCode(h, image.data(), sectors, 0)) return 0;
    uint8_t again[kIdBytes] = {};
    if (!ReadFirmwareInfo(h, again)) std::memset(again, 0, sizeof again);
    if (StartsWith(again, kV3Signature)) type = 11;
  }

  // Unless USER_CUSTOM A1_01 is 1, types 5 through 8 are refused and become 0.
  int32_t a1 = 0;
  settings.GetInt("USER_CUSTOM", "A1_01", 0, a1);
  if (a1 != 1 && type >= 5 && type <= 8) type = 0;

  // Even types are taken as production firmware and stand only if bytes 11..15 of the first block
  // read spell A1000 or 302V1.
  const bool production = type != 0 && type % 2 == 0;
  if (production && !KnownVariant(block)) type = 0;
  return type;
}

// Returns kScanBinPath only for the first matching entry, and only when that entry needs the scan
// image; every other block gives nullptr.
const char* COpDisk::ScanImageToTell(const uint8_t* block) {
  if (!block) return nullptr;
  for (const Signature& s : kSignatures)
    if (StartsWith(block, s.text)) return s.romDownload ? kScanBinPath : nullptr;
  return nullptr;
}

int COpDisk::IsKnownFirmwareId(Handle h, uint32_t length) {
  char block[kIdBytes + 1] = {};
  if (!ReadFirmwareInfo(h, reinterpret_cast<uint8_t*>(block))) std::memset(block, 0, sizeof block);
  const size_t n = std::min(length, kIdBytes);
  // Only the first comparison uses the requested length; the other three compare fixed prefixes
  // whatever length is given.
  return std::strncmp(block, "Varnholme 20070501  ", n) == 0 ||
         std::strncmp(block, "ABCDEFGHJ", 9) == 0 || std::strncmp(block, "HGFEDCBA", 8) == 0 ||
         std::strncmp(block, "ABCDEFGUP 20091115v1.00", 23) == 0;
}
