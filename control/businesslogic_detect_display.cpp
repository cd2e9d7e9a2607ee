// The lines detection shows for a placed or removed disk, and the capacity of
// the FAT volume a disk presents.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "control/businesslogic.h"
#include "device/byteorder.h"
#include "device/progressmsg.h"
#include "production/opdisk_pb.h"

namespace {

// With 512-byte sectors, 2048 of them make one MB, so every sector count in this file is divided
// by this to give MB; for example, 4,194,304 sectors give 2048 MB.
constexpr uint32_t kSectorsPerMB = 2048;
constexpr uint32_t kVersionAt = 16;  // tool version in the identification block
constexpr uint32_t kVersionChars = 8;

// Little-endian reads: Le32 joins two 16-bit halves, so the bytes 00 00 40 00 give 0x400000.
uint32_t Le16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

// Only the field is upper-cased, so `text` must already be upper case, and only strlen(text) bytes
// of the field are compared: "fat16   " matches "FAT16".
bool StartsWithNoCase(const uint8_t* field, const char* text) {
  for (size_t i = 0; text[i]; ++i)
    if (ToUpperAscii(static_cast<int8_t>(field[i])) != text[i]) return false;
  return true;
}

// The message is a local, so its address is valid only while Send runs.
void SendReady(const std::string& text, int slot) {
  PortMessageSink* window = CBusinessLogic::MainWindow();
  if (!window) return;
  ProgressMsg msg;
  msg.text = text;
  msg.slot = slot;
  msg.percent = 0;
  window->Send(WM_PORT_READY, reinterpret_cast<uintptr_t>(&msg), 0);
}

}  // namespace

// The first parameter is ignored. A missing boot sector, a missing signature or an unknown file
// system type each give 0.
uint32_t CBusinessLogic::GetFatCapacityMB(int, Handle handle) {
  uint8_t sector[512] = {};
  auto production = std::make_unique<COpDisk_PB>();
  if (!production->FindBootSector(handle, sector)) return 0;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return 0;
  // The volume's total-sector field holds the volume alone (its partition
  // ends where it ends), so the hidden sectors before it are not subtracted.
  // A volume that gives its size elsewhere, or a field that makes no sense,
  // counts as no capacity rather than wrapping round.
  const uint64_t total = Le32(sector + 32);
  const uint64_t reserved = Le16(sector + 14);
  uint64_t system = 0;
  if (StartsWithNoCase(sector + 54, "FAT16")) {
    // For FAT16 the total is the reserved sectors, plus two FAT copies of the size read at offset
    // 22, plus a fixed 32 root-directory sectors. For example, 4 reserved sectors and a FAT of 250
    // give 4 + 500 + 32 = 536.
    system = reserved + 2 * uint64_t{Le16(sector + 22)} + 32;
  } else if (StartsWithNoCase(sector + 82, "FAT32")) {
    // FAT32 keeps its root directory in the data area, so only the reserved sectors and the two
    // FATs (size at offset 36) count.
    system = reserved + 2 * uint64_t{Le32(sector + 36)};
  } else {
    return 0;
  }
  // The division truncates: 8,388,608 total sectors less 8,000 system sectors gives 8,380,608 /
  // 2048 = 4092 MB.
  return total > system ? static_cast<uint32_t>((total - system) / kSectorsPerMB) : 0;
}

int CBusinessLogic::ShowCapacityInfo(PortRecord* record, int slot) {
  const uint32_t mb =
      GetFatCapacityMB(static_cast<unsigned char>(record->driveLetter), record->hDevice);
  // The block total is widened to 64 bits before multiplying, so a large chip count cannot
  // overflow.
  const unsigned long long blocks = uint64_t{record->blockOfChips} * record->chipsNum;
  char text[512];
  if (mb == 0) {
    // With no FAT volume, the raw size is shown instead: 8192 blocks × 128 pages × 8 sectors /
    // 2048 = 4096 MB.
    const unsigned long long physicalMB =
        blocks * record->pageOfBlock * record->sectorsPerPage / kSectorsPerMB;
    std::snprintf(text, sizeof text, "%s  ID:%s  Chips:%u  0/%llu  PHY=%lluMB", record->flashName,
                  record->flashIdText, record->chipsNum, blocks, physicalMB);
  } else {
    std::snprintf(text, sizeof text, "%s  ID:%s  Chips:%u  %u/%llu  LOG=%uMB", record->flashName,
                  record->flashIdText, record->chipsNum, record->lastBadBlockCount, blocks, mb);
  }
  // ShowCount later builds the banner from logicalSectors, so both fields are set even when mb is
  // 0.
  record->fatCapacityMB = mb;
  record->logicalSectors = mb * kSectorsPerMB;
  // The reset goes to the window before the ready text, so the slot is cleared first and then
  // filled.
  if (PortMessageSink* window = MainWindow())
    window->Send(WM_PORT_RESET, static_cast<uintptr_t>(slot),
                 static_cast<unsigned char>(record->driveLetter));
  SendReady(text, slot);
  return 1;
}

int CBusinessLogic::GetScanModeText(const PortRecord* record, std::string* modeText,
                                    std::string* eccText) {
  // The codes the parameter table records for the last production's mode.
  switch (record->lastScanMode) {
    case -5:
      *modeText = "快格+保留坏块";
      break;
    case -4:
      *modeText = "快格";
      break;
    case -3:
      *modeText = "高格+保留坏块";
      break;
    case -2:
      *modeText = "高格";
      break;
    case -1:
      *modeText = "擦除";
      break;
    default:
      *modeText = "低格" + std::to_string(record->lastScanMode);
      break;
  }
  *eccText = "ECC: " + std::to_string(record->lastEcc);
  return 0;
}

int CBusinessLogic::ShowVersionInfo(const uint8_t* idBlock, PortRecord* record, int slot) {
  const char* v = reinterpret_cast<const char*>(idBlock + kVersionAt);
  // The version stops at the first NUL or after 8 bytes. The dot count below scans all 8 bytes
  // regardless, so "1.1.3" passes and "1.13" does not.
  const std::string version(v, strnlen(v, kVersionChars));
  std::string text;
  if (std::count(v, v + kVersionChars, '.') < 2) {
    text = "Unknow version";
  } else {
    std::string mode, ecc;
    GetScanModeText(record, &mode, &ecc);
    text = "V" + version + "   " + mode + "   " + ecc;
  }
  SendReady(text, slot);
  return 1;
}

int CBusinessLogic::ShowCount(PortRecord* record, int) {
  // The capacity is the graded value when fixed capacity is on. Otherwise it is the unused sectors
  // in MB, or 0 when used sectors are not below the total.
  const uint32_t capacity = record->fixCapEnable ? record->gradedCapacityMB
                            : record->totalSectors > record->usedSectors
                                ? (record->totalSectors - record->usedSectors) / kSectorsPerMB
                                : 0;
  const std::string text =
      record->scanLevel == 2 ? "0" : std::to_string(record->logicalSectors / kSectorsPerMB);
  // A non-zero capacity uses up the counters. A zero capacity clears the FAT capacity instead.
  if (capacity != 0) {
    record->totalSectors = 0;
    record->usedSectors = 0;
    record->gradedCapacityMB = 0;
  } else {
    record->fatCapacityMB = 0;
  }
  if (PortMessageSink* window = MainWindow())
    window->Send(WM_BANNER_TEXT, 0, reinterpret_cast<intptr_t>(text.c_str()));
  return 1;
}

int CBusinessLogic::ResetProgress(PortRecord*, int slot) {
  // An out-of-range slot is the only case that returns 0; a missing window still counts as done.
  if (slot < 0 || slot >= kSlotCount) return 0;
  PortMessageSink* window = MainWindow();
  if (!window) return 1;
  ProgressMsg msg;
  msg.text = "0";
  msg.slot = slot;
  msg.percent = 0;
  window->Send(WM_PORT_PROGRESS, reinterpret_cast<uintptr_t>(&msg), 0);
  return 1;
}
