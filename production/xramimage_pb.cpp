/*
 * Maps a port record, the settings and a controller type to the file of the scan image (kind 0) or
 * the code image (kind 1), then reads that file into the caller's buffer. ImagePath picks a
 * relative path in backslash form. Load resolves that path against the program folder and passes
 * it to ReadImageFile without cutting, so an oversized file fails. LoadFilePB and LoadFilePBEx
 * differ only in choosing the PB or the PBEx folder set, and both ignore their last argument.
 */
#include "production/xramimage_pb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "device/inifile.h"
#include "platform/paths.h"

namespace {

// Controller types 3, 4, 9 and 10 take the NORPAGES-family folders, and the other KR3302 types
// take the P variants; when the map is kept the two groups split differently again.
bool SecondModel(uint32_t type) { return type == 3 || type == 4 || type == 9 || type == 10; }

// The record's names are 64-byte fields that may lack a terminator.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

std::string CXRAMImage_PB::ImagePath(const PortRecord* record, CIniFile* settings, int kind,
                                     uint32_t controllerType, bool ex) {
  if (!record || !settings || (kind != 0 && kind != 1)) return "";
  char name[513] = {};
  settings->GetString("USER_CONFIG", kind == 0 ? "SCAN_FILE" : "CODE_FILE", "", name, 513);
  if (name[0] == 0) return "";
  // A name whose second character is ':' is drive-rooted and is returned as given, before the
  // controller type is checked, so it works for every type.
  if (name[1] == ':') return name;

  // The firmware flag keeps the map only for the code image; for the scan image, only the
  // scan-level-0 case with a reserved table and devSectorMap 1 keeps it.
  const bool mapKept = (record->scanLevel == 0 && record->reserveBadBlockTable != 0 &&
                        record->devSectorMap == 1) ||
                       (record->sectorMapFirmware == 1 && kind == 1);
  if (controllerType == 1 || controllerType == 2)
    return std::string("CFG\\KR3301\\") + (mapKept ? "SCTNORPAGES\\" : "") + name;
  if (controllerType < 3 || controllerType > 12) return "";

  // KR3302 ends the path with the record's own name; the settings name only had to be non-empty.
  const std::string own = kind == 0 ? Field(record->scanFile, sizeof record->scanFile)
                                    : Field(record->codeFile, sizeof record->codeFile);
  const char* set = ex ? "PBEx\\" : "PB\\";
  std::string folder;
  // With cell group 5 this folder is always under PB, whatever ex asks for.
  if (mapKept && !SecondModel(controllerType)) {
    folder = record->cellGroup == 5 ? "PB\\SCTSTPNORPAGES\\" : std::string(set) + "SCTPNORPAGES\\";
  } else if (mapKept) {
    if (record->threeSectors == 1)
      folder = "PB\\3SECTORS\\";
    else if (record->cellGroup != 5)
      folder = std::string(set) + "SCTNORPAGES\\";
    // cell group 5: the name follows CFG\KR3302\ directly
  } else if (record->sectorsPerPageCfg == 1) {
    folder = std::string(set) + "1SECTORS\\";
  } else if (record->sectorsPerPageCfg < 4) {
    return "";  // no firmware for 2 or 3 sectors per page
  } else if (record->pageOfBlock < 32) {
    folder = std::string(set) + "4PAGES\\";
  } else if (record->cellGroup == 5) {
    folder = std::string(set) + (SecondModel(controllerType) ? "STNORPAGES\\" : "STPNORPAGES\\");
  } else {
    folder = std::string(set) + (SecondModel(controllerType) ? "NORPAGES\\" : "PNORPAGES\\");
  }
  return "CFG\\KR3302\\" + folder + own;
}

uint32_t CXRAMImage_PB::ReadImageFile(const std::string& path, uint8_t* buffer, bool cut) {
  if (!buffer) return 0;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return 0;
  const uintmax_t length = std::filesystem::file_size(path, ec);
  if (ec) return 0;
  // Rounds up: 513 bytes give 2 sectors, and 26624 bytes give exactly 52.
  uint64_t sectors = (static_cast<uint64_t>(length) + 511) / 512;
  if (sectors > kMaxSectors) {
    if (!cut) return 0;
    sectors = kMaxSectors;
  }
  if (sectors == 0) return 0;
  std::FILE* f = nullptr;
  for (int attempt = 0; attempt < 10 && !f; ++attempt) f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  // Only the file's bytes are read, not a whole last sector, so the buffer past the file keeps its
  // contents; with cut, the read stops at kMaxSectors sectors.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(length, sectors * 512));
  const size_t got = std::fread(buffer, 1, want, f);
  std::fclose(f);
  if (got != want) return 0;
  return static_cast<uint32_t>(sectors);
}

uint32_t CXRAMImage_PB::Load(PortRecord* record, CIniFile* settings, uint8_t* buffer, int kind,
                             uint32_t controllerType, bool ex) {
  if (!buffer) return 0;
  const std::string name = ImagePath(record, settings, kind, controllerType, ex);
  if (name.empty()) return 0;
  // A file larger than the code area would be cut short and run truncated.
  return ReadImageFile(platform::Paths::Resolve(name), buffer, false);
}

uint32_t CXRAMImage_PB::LoadFilePB(PortRecord* record, CIniFile* settings, uint8_t* buffer,
                                   int kind, uint32_t controllerType, PortRecord*) {
  return Load(record, settings, buffer, kind, controllerType, false);
}

uint32_t CXRAMImage_PB::LoadFilePBEx(PortRecord* record, CIniFile* settings, uint8_t* buffer,
                                     int kind, uint32_t controllerType, PortRecord*) {
  return Load(record, settings, buffer, kind, controllerType, true);
}
