// The device-side block scan: the host drives the scan firmware block by
// block and reads back one error byte per page, hidden on the wire by a
// per-page key.
#include <algorithm>
#include <cstdlib>

#include "scan/badtableimage_pb.h"

namespace {

// The scan firmware's pattern tables, kept whole as the firmware keeps them:
// 64 seed lanes, then 64 step lanes, each a little-endian u64 of the 512-byte
// pattern sector. Only the first eight lanes of each table are known; the
// other lanes stay 0 here, so the stream sent differs from the one the
// firmware expects in lanes 8..63 (the README's list of what the tool does
// not do says so).
constexpr uint64_t kPatternTables[2][64] = {
    {
        0x0ULL,
        0x11ULL,
        0x0000001100000110ULL,
        0x0000020F00001001ULL,
        0x00002EE20000F020ULL,
        0x0003AF5E000E11F1ULL,
        0x0045587300D30D30ULL,
        0x04E33BED0C5DC5E1ULL,
    },
    {
        0x200ULL,
        0x0000020000001E00ULL,
        0x00003C000001C200ULL,
        0x00054600001A5E00ULL,
        0x00697800018B8200ULL,
        0x07B98A00172C9E00ULL,
        0x8B0BB4015B9D4200ULL,
        0x814CCE145E36DE00ULL,
    },
};
const auto& kPatternSeed = kPatternTables[0];
const auto& kPatternStep = kPatternTables[1];

bool ValidHandle(platform::DiskHandle h) { return h != 0 && h != platform::kNoDisk; }

}  // namespace

int CBadTableImage_PB::ScanBlocks(PortMessageSink* hwnd, PortRecord* port,
                                  const uint8_t* pageFlags, uint32_t flagCount, int oneSector) {
  if (!hwnd || !port || !pageFlags || flagCount == 0) return -1;
  std::memset(levelCounts, 0, sizeof levelCounts);
  if (!TablesFit(port)) return -1;
  const uint32_t blocks = port->blockOfChips;
  const uint32_t rowPages = port->realPageOfBlock;
  const platform::DiskHandle h = port->hDevice;
  // The passes read one flag per page of a block; pages past the caller's
  // count are in use, as the key (zero there) tells the device.
  uint8_t flags[kMaxPagesPerBlock] = {};
  std::memcpy(flags, pageFlags, std::min<uint32_t>(flagCount, sizeof flags));

  if (!SendGeometry(port, oneSector ? 1 : static_cast<uint8_t>(port->sectorsPerPage))) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 1, BusByte(port));

  // Pass 1: erase each block on every chip; a block whose erase status reads
  // 0xF1 gets no test write. Flags of an earlier scan (every second block is
  // left out when alternateBlocks is set) must not carry over.
  std::fill(skipFlags.begin(), skipFlags.end(), 0);
  uint8_t status[256];
  for (uint32_t b = 0; b < blocks; ++b) {
    std::memset(status, 0, sizeof status);
    if (!ReadBytes(h, b * rowPages, 1, kAllChips, status)) {
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
    }
    if (status[0] == 0xF1) skipFlags[b] = 1;
    SendProgress(hwnd, port, static_cast<int>(b * 5 / blocks));
  }

  const int keyResult = SendScanKey(port, pageFlags, flagCount);
  if (keyResult != 0) return keyResult;

  // Pass 2: the test writes.
  if (port->levelOption == 3) {
    const int r = WritePatternPass(hwnd, flags, port);
    if (r != 0) return r;
  } else if (port->levelOption == 4) {
    if (ReadPagePass(hwnd, flags, port) != 0) return -2;
  } else {
    const uint32_t step = port->alternateBlocks == 1 ? 2 : 1;
    int last = -1;
    for (uint32_t b = 0; b < blocks; b += step) {
      if (skipFlags[b] == 1) {
        skipFlags[b] = 0;
      } else if (!WritePages(h, b * rowPages, 1, nullptr, 0, kAllChips, 0, 1, 0)) {
        ReportFailure(hwnd, port, __LINE__);
        return __LINE__;
      }
      const int percent = static_cast<int>(5 + static_cast<uint64_t>(b) * 35 / blocks);
      if (percent > last) {
        SendProgress(hwnd, port, percent);
        last = percent;
      }
    }
  }

  // Pass 3: the per-page results of every chip; pass 4: closing erase.
  int r = ReadResultPass(hwnd, port);
  if (r != 0) return r;
  r = ClosingErasePass(hwnd, port);
  if (r != 0) return r;

  ApplySectorCount(port);
  if (port->scanLevel == 5) TuneThresholdFromHistogram(flags, port);
  return 0;
}

int CBadTableImage_PB::ReadResultPass(PortMessageSink* hwnd, PortRecord* port) {
  const uint32_t blocks = port->blockOfChips;
  const uint32_t rowPages = port->realPageOfBlock;
  const platform::DiskHandle h = port->hDevice;
  const uint64_t total = static_cast<uint64_t>(port->chipsNum) * blocks;
  int last = -1;
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t b = 0; b < blocks; ++b) {
      if (!ReadDataExact(h, b * rowPages, static_cast<uint16_t>(port->pageOfBlock), scores[c][b],
                         static_cast<uint8_t>(c))) {
        ReportFailure(hwnd, port, __LINE__);
        return __LINE__;
      }
      const int percent = static_cast<int>(40 + (static_cast<uint64_t>(c) * blocks + b) * 35 / total);
      if (percent > last) {
        SendProgress(hwnd, port, percent);
        last = percent;
      }
    }
  DecodeScanResults(port);
  return 0;
}

int CBadTableImage_PB::ClosingErasePass(PortMessageSink* hwnd, PortRecord* port) {
  return ErasePass(hwnd, port, 75);
}

int CBadTableImage_PB::ErasePass(PortMessageSink* hwnd, PortRecord* port, int firstPercent) {
  const uint32_t blocks = port->blockOfChips;
  const uint32_t rowPages = port->realPageOfBlock;
  for (uint32_t b = 0; b < blocks; ++b) {
    if (!ReadBytes(port->hDevice, b * rowPages, 1, kAllChips, nullptr)) {
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
    }
    SendProgress(hwnd, port, static_cast<int>(firstPercent + b * 5 / blocks));
  }
  return 0;
}

int CBadTableImage_PB::SendScanKey(PortRecord* port, const uint8_t* pageFlags,
                                   uint32_t flagCount) {
  // The key holds one byte per page of a block: more flags than that would
  // write past it.
  if (!port || !pageFlags || flagCount == 0 || flagCount > sizeof scanKey) return -1;
  std::memset(scanKey, 0, sizeof scanKey);
  for (uint32_t p = 0; p < flagCount; ++p)
    scanKey[p] = static_cast<uint8_t>((std::rand() & 127) + (pageFlags[p] != 0 ? 128 : 0));
  uint8_t block[512] = {};
  std::memcpy(block, scanKey, flagCount);
  // The first controller model always takes a whole 512-byte block.
  const uint32_t length =
      (port->controllerType == 1 || port->controllerType == 2) ? 512 : flagCount;
  return SendBlockVerified(port->hDevice, block, &length);
}

int CBadTableImage_PB::DecodeScanResults(PortRecord* port) {
  if (!port) return -1;
  if (!TablesFit(port)) return __LINE__;
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < port->blockOfChips; ++b) {
      uint8_t* row = scores[d][b];
      for (uint32_t p = 0; p < port->pageOfBlock; ++p) row[p] ^= scanKey[p];
    }
  return 0;
}

int CBadTableImage_PB::WritePatternPass(PortMessageSink* hwnd, const uint8_t* pageFlags,
                                        PortRecord* port) {
  if (!port || !pageFlags) return -1;
  const uint32_t spp = port->sectorsPerPage;
  if (spp == 0) return -1;
  const uint32_t perWrite = std::min<uint32_t>(128 / spp * spp, 128);
  if (perWrite == 0) return -1;  // pages of more than 128 sectors
  const uint32_t pages = std::min<uint32_t>(port->pageOfBlock, kMaxPagesPerBlock);
  uint64_t usedPages = 0;
  for (uint32_t p = 0; p < pages; ++p)
    if (pageFlags[p] == 0) ++usedPages;
  const uint64_t total = static_cast<uint64_t>(port->blockOfChips) * usedPages * spp;

  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 1, BusByte(port));

  uint64_t lane[64];
  std::copy(std::begin(kPatternSeed), std::end(kPatternSeed), lane);
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t written = 0;
  int last = -1;
  while (written < total) {
    for (uint32_t s = 0; s < perWrite; ++s) {
      uint8_t* sector = buffer.data() + s * 512;
      for (int i = 0; i < 64; ++i) {
        for (int k = 0; k < 8; ++k) sector[i * 8 + k] = static_cast<uint8_t>(lane[i] >> (8 * k));
        lane[i] += kPatternStep[i];
      }
    }
    if (!WriteSectorsB1(port->hDevice, 0, buffer.data(), static_cast<uint16_t>(perWrite), 1, 1,
                        kAllChips, 0))
      return __LINE__;
    written += perWrite;
    const int percent = static_cast<int>(5 + std::min(written, total) * 35 / total);
    if (percent > last) {
      SendProgress(hwnd, port, percent);
      last = percent;
    }
  }
  return 0;
}

int CBadTableImage_PB::ReadPagePass(PortMessageSink* hwnd, const uint8_t* pageFlags,
                                    PortRecord* port) {
  if (!hwnd || !pageFlags || !port || !ValidHandle(port->hDevice)) return -1;
  std::memset(levelCounts, 0, sizeof levelCounts);
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 16, 1, BusByte(port));
  const uint32_t blocks = port->blockOfChips;
  const uint32_t pages = port->pageOfBlock;
  if (blocks == 0 || pages == 0) return -1;
  const uint64_t total = static_cast<uint64_t>(blocks) * pages;
  uint8_t unit[512];
  int last = -1;
  for (uint32_t p = 0; p < pages; ++p)
    for (uint32_t b = 0; b < blocks; ++b) {
      if (!ReadPagesSeeded(port->hDevice, b * port->realPageOfBlock + p, 0, unit, 1, kAllChips, 0))
        return -2;
      const int percent = static_cast<int>(5 + (static_cast<uint64_t>(p) * blocks + b) * 35 / total);
      if (percent > last) {
        SendProgress(hwnd, port, percent);
        last = percent;
      }
    }
  return 0;
}

int CBadTableImage_PB::TuneThresholdFromHistogram(const uint8_t* pageFlags, PortRecord* port) {
  if (!pageFlags || !port) return -1;
  if (!TablesFit(port)) return __LINE__;
  std::memset(levelCounts, 0, sizeof levelCounts);
  const uint32_t pages = std::min<uint32_t>(port->pageOfBlock, kMaxPagesPerBlock);
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < port->blockOfChips; ++b) {
      const uint8_t* row = scores[d][b];
      uint32_t worst = 0;
      for (uint32_t p = 0; p < pages; ++p)
        if (pageFlags[p] == 0) worst = std::max<uint32_t>(worst, row[p]);
      AddLevels(levelCounts, worst);
    }
  port->eccLimit = port->eccCnt;
  port->eccCnt = LimitSearch(port);
  return 0;
}

// The slope search shared by the tuning after a level-5 scan and GetErrorLimit:
// the last level whose drop in bad blocks reaches eccSlope.
uint32_t CBadTableImage_PB::LimitSearch(const PortRecord* port) const {
  int64_t limit = static_cast<int64_t>(port->eccStep) + port->eccCnt;
  if ((port->eccMode == 2 || port->eccMode == 4) && limit > 14) limit = 14;
  if ((port->eccMode == 3 || port->eccMode == 5) && limit > 23) limit = 23;
  // levelCounts[l + 1] must stay inside the counts for every mode.
  if (limit > static_cast<int64_t>(kMaxLevel)) limit = kMaxLevel;
  uint32_t result = port->eccCnt;
  for (int64_t l = 0; l < limit; ++l)
    if (levelCounts[l] - levelCounts[l + 1] >= port->eccSlope)
      result = static_cast<uint32_t>(port->eccUlpSwitch == 1 ? l + 1 : l);
  return result;
}

int CBadTableImage_PB::ApplySectorCount(PortRecord* port) {
  if (!port) return -1;
  if (port->sectorMapUsed != 1) return 0;
  uint32_t count = SectorListCount();
  // The list holds at most 16 sectors; an empty or broken count leaves the
  // page as it is rather than a page of no sectors.
  if (count == 0 || count > 16) return 0;
  if (port->controllerType != 1 && port->controllerType != 2 && port->eccMode >= 4) count *= 2;
  port->sectorsPerPage = count;
  return 0;
}

int CBadTableImage_PB::ClearReservedMarks(PortRecord* port) {
  if (!port) return -1;
  if (!TablesFit(port)) return __LINE__;
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < port->blockOfChips; ++b) {
      uint8_t& s = blockStatus[d][b];
      if (s == kStatusTaken || s == kStatusSystem || s == kStatusReservedList) s = 0;
    }
  return 0;
}

int CBadTableImage_PB::CountGoodWithMap(PortRecord* port, const uint8_t* pageMap,
                                        uint32_t mapLength, uint32_t* goodBlocks,
                                        uint32_t* goodPages, uint32_t* mapPages) {
  if (!pageMap || mapLength == 0) return -1;
  if (!port || !goodBlocks || !goodPages || !mapPages) return -1;
  if (!TablesFit(port)) return __LINE__;
  const uint32_t pages = std::min(port->pageOfBlock, mapLength);
  uint32_t used = 0;
  for (uint32_t p = 0; p < pages; ++p)
    if (pageMap[p] == 0) ++used;
  uint32_t blocksGood = 0, pagesGood = 0;
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < port->blockOfChips; ++b) {
      const uint8_t* row = scores[d][b];
      uint32_t worst = 0;
      for (uint32_t p = 0; p < pages; ++p) {
        if (pageMap[p] != 0) continue;
        if (row[p] <= port->eccCnt) ++pagesGood;
        worst = std::max<uint32_t>(worst, row[p]);
      }
      if (worst <= port->eccCnt) ++blocksGood;
    }
  *goodBlocks = blocksGood;
  *goodPages = pagesGood;
  *mapPages = used;
  return 0;
}

int CBadTableImage_PB::ApplyPagePairs(const uint8_t* record, const uint8_t* map,
                                      uint32_t mapLength, uint32_t threshold, uint8_t* out,
                                      uint32_t outLength) {
  if (mapLength < 1 || mapLength > 256 || outLength < 1 || outLength > 256) return -1;
  if (!record || !map || !out) return -1;
  // The record's list length comes from a data file: at most its 64 entries.
  const uint32_t listLength = std::min<uint32_t>(record[193], 64);
  uint8_t zeros[64] = {};
  const bool paired = record[0] == 2;
  const uint8_t* first = paired ? record + 65 : zeros;
  const uint8_t* partner = paired ? record + 129 : zeros;
  uint8_t copy[256] = {};
  std::memcpy(copy, map, mapLength);
  ApplyPagePairMap(first, partner, listLength, map, mapLength, threshold, copy, sizeof copy);
  std::memcpy(out, copy, outLength);
  return 0;
}

int CBadTableImage_PB::ApplyPagePairMap(const uint8_t* first, const uint8_t* partner,
                                        uint32_t listLength, const uint8_t* map,
                                        uint32_t mapLength, uint32_t threshold, uint8_t* copy,
                                        uint32_t copyLength) {
  if (!first || !partner || !map || !copy) return -1;
  for (uint32_t p = 0; p < mapLength; ++p) {
    if (map[p] <= threshold) continue;
    for (uint32_t j = 0; j < listLength; ++j)
      if (first[j] == p) {
        if (partner[j] < copyLength) copy[partner[j]] = 255;
        break;
      }
  }
  return 0;
}
