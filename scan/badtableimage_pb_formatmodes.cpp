// Format modes (SCAN_LEVEL) and the scan passes that stand beside the block
// scan: marker scan, quick scan, status scan, low-level format.
#include <algorithm>
#include <cstdio>

#include "device/portmessages.h"
#include "platform/paths.h"
#include "scan/badtableimage_pb.h"

namespace {

// Factory bad-block marker by gType: where the marker sits, how many bytes,
// which pages carry it and how a good block reads.
struct MarkerRule {
  // Unless columnFromZero is set, the byte column is sectorsPerPage x 512 plus this value. For
  // example, gType 2 on a 4-sector page reads column 2053.
  uint32_t columnExtra;   // added to sectorsPerPage x 512 (see fromZero)
  bool columnFromZero;    // the column is columnExtra itself
  uint16_t bytes;
  // Pages are counted from the block's first page. kLast is the block's first page plus
  // pageOfBlock - 1.
  enum Pages { kFirst, kLast, kFirstSecond, kFirstLast } pages;
  uint8_t value;
  // When true, every byte must equal value; when false, a single byte equal to value fails the
  // block.
  bool goodWhenAllEqual;  // else: good when no byte equals the value
};

// gTypes without a case (6, 7, 8, 12 and those above 13) read one byte at sectorsPerPage x 512 on
// the first and last pages, and the block is good only if that byte is 0x00.
MarkerRule RuleFor(uint32_t gType) {
  switch (gType) {
    case 0: return {0, false, 1, MarkerRule::kFirstSecond, 0xFF, true};
    case 1: return {0, false, 1, MarkerRule::kLast, 0xFF, true};
    case 2: return {5, false, 1, MarkerRule::kLast, 0x00, false};
    case 3: return {0, true, 1, MarkerRule::kFirstLast, 0xFF, true};
    case 4: return {0, false, 1, MarkerRule::kFirstLast, 0xFF, true};
    case 5: return {0, false, 217, MarkerRule::kFirst, 0xFF, true};
    case 9: return {0, false, 1, MarkerRule::kFirst, 0x00, false};
    case 10: return {0, false, 217, MarkerRule::kFirst, 0x00, false};
    case 11: return {5, false, 1, MarkerRule::kFirst, 0xFF, true};
    case 13: return {4096, true, 1, MarkerRule::kLast, 0xFF, true};
    default: return {0, false, 1, MarkerRule::kFirstLast, 0x00, true};
  }
}

// Stops at the first byte that breaks the rule. The 217-byte rules fit in MarkerScan's 256-byte
// buffer.
bool MarkerPasses(const MarkerRule& rule, const uint8_t* bytes) {
  for (uint16_t i = 0; i < rule.bytes; ++i) {
    const bool equal = bytes[i] == rule.value;
    if (rule.goodWhenAllEqual ? !equal : equal) return false;
  }
  return true;
}

}  // namespace

int CBadTableImage_PB::SetFlashParams(PortRecord* port, uint8_t eccByte, uint8_t cacheFlag,
                                      uint8_t testFlag, uint8_t busByte) {
  if (!port) return -1;
  // A block of 4 pages or a configured one-sector page forces ecc byte 1, whatever eccByte the
  // caller passed.
  const uint8_t ecc = (port->pageOfBlock == 4 || port->sectorsPerPageCfg == 1) ? 1 : eccByte;
  // The mode byte starts at 0x80, or 0x90 for the listed scan levels, takes its low bits from
  // levelOption and 0x20 from cacheFlag. For example, scanLevel 5, levelOption 2 and cacheFlag 1
  // give 0xB3.
  uint8_t mode = 0x80;
  switch (port->scanLevel) {
    case 4: case 5: case 7: case 8: case 9: case 10: case 13: mode = 0x90; break;
    default: break;
  }
  switch (port->levelOption) {
    case 0: if (port->cellGroup == 2) mode |= 1; break;
    case 1: mode |= 2; break;
    case 2: mode |= 3; break;
    case 3: mode |= testFlag != 0 ? 4 : 1; break;
    default: break;
  }
  if (cacheFlag == 1) mode |= 0x20;
  // The data-fix byte is sent only with levelOption 1; otherwise it is 0.
  const uint8_t fix = port->levelOption == 1 ? static_cast<uint8_t>(port->scanDataFix) : 0;
  // SetParamsEC places its third argument in byte 5 and its fourth and fifth
  // in bytes 3 and 4: CDB bytes 1..8 = ecc, fcCycle, fcRdSim, fcUerDatCnt, 0,
  // bus, mode, fix.
  return SetParamsEC(port->hDevice, ecc, static_cast<uint8_t>(port->fcCycle), 0,
                     static_cast<uint8_t>(port->fcRdSim), static_cast<uint8_t>(port->fcUerDatCnt),
                     busByte, mode, fix)
             ? 0
             : -2;
}

int CBadTableImage_PB::RunScan(PortMessageSink* hwnd, PortRecord* port) {
  if (!hwnd || !port) return -1;
  // The threshold is tuned with the eccMode from before this scan; the one-sector override below
  // changes eccMode only afterwards.
  TuneThresholdForScan(port);

  port->scanPhase = 0;
  port->pageModelId = -1;
  SetModelFlag(1);
  port->sectorMapUsed = 0;
  port->sectorLayoutRebuilt = 0;
  port->sectorMapFirmware = 0;
  port->tableError = 0;
  port->alternateBlocks = 0;
  port->sector0Bad = 0;
  port->onePageSector = 0;
  if (port->sectorsPerPage == 1) {
    port->eccMode = 1;
    port->onePageSector = 1;
  }
  // Only a level-0 scan that keeps the old table, on a device with a sector map, takes its sector
  // count from the device geometry.
  if (port->scanLevel == 0 && port->reserveBadBlockTable && port->devSectorMap == 1)
    port->sectorsPerPage = port->devGeometrySectors;

  const uint32_t level = port->scanLevel;
  // Levels 3 and 6 onward are sent to FormatByMode without setting geometry here; LowLevelFormat
  // sets up its own.
  if (level != 0 && level != 1 && level != 2 && level != 4 && level != 5)
    return FormatByMode(hwnd, port);

  // Level 4 skips geometry and flash parameters and goes straight to TestPageModels, as level 5
  // does after setup.
  if (level != 4) {
    if (!SendGeometry(port, static_cast<uint8_t>(port->sectorsPerPage))) {
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
    }
    SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 1, BusByte(port));
  }

  switch (level) {
    case 0:
    case 1:
      // When the old table is kept, levels 0 and 1 both reload it and then run QuickScan. Without
      // it, level 0 runs the marker scan and level 1 the quick scan.
      if (port->reserveBadBlockTable) {
        const int r = LoadExistingBadTable(port, hwnd);
        if (r != 0) return r;
        return QuickScan(hwnd, port);
      }
      return level == 0 ? MarkerScan(hwnd, port) : QuickScan(hwnd, port);
    case 2:
      return StatusScan(port, hwnd);
    default:  // 4, 5
      port->scanPhase = 1;
      return TestPageModels(hwnd, port);
  }
}

int CBadTableImage_PB::FormatByMode(PortMessageSink* hwnd, PortRecord* port) {
  if (!hwnd || !port) return -1;
  // Level 6 differs from 3 only by forcing page model 5. Levels 11, 13 and any unlisted level
  // return -1.
  switch (port->scanLevel) {
    case 3:
    case 6:
      if (port->scanLevel == 6) port->pageModelId = 5;
      if (port->reserveBadBlockTable) {
        const int r = LoadExistingBadTable(port, hwnd);
        if (r != 0) return r;
      }
      return LowLevelFormat(port, hwnd, 1);
    case 7: case 8: case 9: case 10:
      return LoadModelsAndScan(hwnd, port);
    case 12:
      return ScanWithTestModel(hwnd, port);
    default:
      return -1;
  }
}

int CBadTableImage_PB::LowLevelFormat(PortRecord* port, PortMessageSink* hwnd, int finalPass) {
  if (!port) return -1;
  if (!TablesFit(port)) return -1;
  const uint32_t blocks = port->blockOfChips;
  const uint32_t rowPages = port->realPageOfBlock;
  const platform::DiskHandle h = port->hDevice;

  if (!SendGeometry(port, static_cast<uint8_t>(port->sectorsPerPage))) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 1, BusByte(port));

  // The same zeroed 256 bytes serve as the scan key and as the page flags for the pattern and read
  // passes.
  static const uint8_t kNoFlags[256] = {};
  const int keyResult = SendScanKey(port, kNoFlags, sizeof kNoFlags);
  if (keyResult != 0) return keyResult;
  std::memset(levelCounts, 0, sizeof levelCounts);

  for (uint32_t b = 0; b < blocks; ++b) {
    if (!ReadBytes(h, b * rowPages, 1, kAllChips, nullptr)) {
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
    }
    SendProgress(hwnd, port, static_cast<int>(b * 5 / blocks));
  }

  // levelOption 3 writes a pattern and 4 only reads; any other value writes the first page of each
  // block on all chips.
  if (port->levelOption == 3) {
    const int r = WritePatternPass(hwnd, kNoFlags, port);
    if (r != 0) return r;
  } else if (port->levelOption == 4) {
    if (ReadPagePass(hwnd, kNoFlags, port) != 0) return -2;
  } else {
    int last = -1;
    for (uint32_t b = 0; b < blocks; ++b) {
      if (!WritePages(h, b * rowPages, 1, nullptr, 0, kAllChips, 0, 1, 0)) return __LINE__;
      // The write loop covers progress 5..39. For example, block 500 of 1000 gives 5 + 17500 /
      // 1000 = 22.
      const int percent = static_cast<int>(5 + static_cast<uint64_t>(b) * 35 / blocks);
      if (percent > last) {
        SendProgress(hwnd, port, percent);
        last = percent;
      }
    }
  }

  const int r = ReadResultPass(hwnd, port);
  if (r != 0) return r;
  // ScanAndCount passes finalPass 0, so it skips the closing erase and scores the blocks itself.
  return finalPass ? ClosingErasePass(hwnd, port) : 0;
}

int CBadTableImage_PB::MarkerScan(PortMessageSink* hwnd, PortRecord* port) {
  if (!port) return -1;
  if (!TablesFit(port)) return -1;
  const uint32_t blocks = port->blockOfChips;
  const uint32_t rowPages = port->realPageOfBlock;
  const MarkerRule rule = RuleFor(port->gType);
  const uint32_t column =
      rule.columnFromZero ? rule.columnExtra : port->sectorsPerPage * 512 + rule.columnExtra;

  std::memset(levelCounts, 0, sizeof levelCounts);
  const uint64_t total = static_cast<uint64_t>(port->chipsNum) * blocks;
  uint32_t good = 0;
  int last = -1;
  uint8_t bytes[256];
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < blocks; ++b) {
      // Each block counts as taken unless every page it reads passes the marker rule; a read error
      // aborts the whole scan instead.
      blockStatus[d][b] = kStatusTaken;
      const uint32_t firstPage = b * rowPages;
      // The block's base page steps by realPageOfBlock, but its last page is found with
      // pageOfBlock.
      const uint32_t lastPage = firstPage + port->pageOfBlock - 1;
      uint32_t pages[2] = {firstPage, 0};
      int count = 1;
      switch (rule.pages) {
        case MarkerRule::kFirst: break;
        case MarkerRule::kLast: pages[0] = lastPage; break;
        case MarkerRule::kFirstSecond: pages[1] = firstPage + 1; count = 2; break;
        case MarkerRule::kFirstLast: pages[1] = lastPage; count = 2; break;
      }
      bool passed = true;
      // The second page is read only if the first one passed.
      for (int i = 0; i < count && passed; ++i) {
        std::memset(bytes, 0, sizeof bytes);
        if (!ReadAF(port->hDevice, pages[i], column, rule.bytes, bytes, static_cast<uint8_t>(d))) {
          ReportFailure(hwnd, port, __LINE__);
          return __LINE__;
        }
        passed = MarkerPasses(rule, bytes);
      }
      if (passed) {
        blockStatus[d][b] = 0;
        ++good;
      }
      // levelCounts collects only 0 or kStatusTaken here, since those are the only two states the
      // marker scan sets.
      AddLevels(levelCounts, blockStatus[d][b]);
      // The marker pass covers progress 0..79 over all dies and blocks. For example, die 1, block
      // 10 of 100 blocks on 2 dies gives 110 x 80 / 200 = 44.
      const int percent = static_cast<int>((static_cast<uint64_t>(d) * blocks + b) * 80 / total);
      if (percent > last) {
        SendProgress(hwnd, port, percent);
        last = percent;
      }
    }

  // The follow-up pass over all chips runs only when at least ten blocks read good, and fills
  // progress 80..89.
  if (good >= 10) {
    for (uint32_t b = 0; b < blocks; ++b) {
      if (!ReadBytes(port->hDevice, b * rowPages, 1, kAllChips, nullptr)) {
        ReportFailure(hwnd, port, __LINE__);
        return __LINE__;
      }
      const int percent = static_cast<int>(80 + static_cast<uint64_t>(b) * 10 / blocks);
      if (percent > last) {
        SendProgress(hwnd, port, percent);
        last = percent;
      }
    }
  }
  port->badBlockCount = CountAtThreshold(port);
  // Taking the max with 0 keeps an empty device from sending -1 as its final progress.
  SendProgress(hwnd, port, std::max(last, 0));
  return 0;
}

int CBadTableImage_PB::QuickScan(PortMessageSink* hwnd, PortRecord* port) {
  if (!port) return -1;
  if (!TablesFit(port)) return -1;
  // Blocks past kMaxBlocks are neither read nor counted.
  const uint32_t blocks = std::min<uint32_t>(port->blockOfChips, kMaxBlocks);
  const uint32_t rowPages = port->realPageOfBlock;
  // Only level 1 reads pages back; other levels only issue the block command and count the status
  // already in blockStatus, for example a table just reloaded.
  const bool readBack = port->scanLevel == 1;
  // The sector count is cast to 16 bits for ReadSectors, so it must lie in 1..0xFFFF.
  if (readBack && (port->sectorsPerPage == 0 || port->sectorsPerPage > 0xFFFF)) return -1;
  // The read takes the whole page, however many sectors the channels give it.
  std::vector<uint8_t> pageData(readBack ? size_t{port->sectorsPerPage} * 512 : 0);
  // After a reload of the old table its grown bad blocks must survive the
  // fresh erase test: keep the worse of both.
  const bool keepLoaded = readBack && port->reserveBadBlockTable;

  std::memset(levelCounts, 0, sizeof levelCounts);
  const uint64_t total = static_cast<uint64_t>(port->chipsNum) * blocks;
  int last = -1;
  uint8_t status[256];
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint32_t page = b * rowPages;
      if (!ReadBytes(port->hDevice, page, 1, static_cast<uint8_t>(d), status)) {
        ReportFailure(hwnd, port, __LINE__);
        return __LINE__;
      }
      if (readBack) {
        // Zeros first: only bytes the device sent can read as erased. The chip
        // travels in the top byte of the address (CDB byte 2).
        std::fill(pageData.begin(), pageData.end(), 0);
        // A block that failed its erase (bit 0 of the status) may not read at
        // all: it is a bad block, not a failed scan.
        const bool read = ReadSectors(port->hDevice, (d << 24) | page, pageData.data(),
                                      static_cast<uint16_t>(port->sectorsPerPage), 0,
                                      static_cast<uint8_t>(d), 0, 0) != 0;
        // A failed read with status bit 0 clear ends the whole scan with -2.
        if (!read && !(status[0] & 1)) return -2;
        const bool erased = read && std::all_of(pageData.begin(), pageData.end(),
                                                [](uint8_t v) { return v == 0xFF; });
        // A block counts as fresh-good only if every byte read back is 0xFF.
        const uint8_t fresh = erased ? 0 : kStatusBad;
        blockStatus[d][b] = keepLoaded ? std::max(blockStatus[d][b], fresh) : fresh;
      }
      AddLevels(levelCounts, blockStatus[d][b]);
      // The quick scan covers progress 0..89; 90 and above are left for later steps.
      const int percent = static_cast<int>((static_cast<uint64_t>(d) * blocks + b) * 90 / total);
      if (percent > last) {
        SendProgress(hwnd, port, percent);
        last = percent;
      }
    }
  // At level 13 the new count is added to the previous badBlockCount less 4, floored at 0. For
  // example, 3 previous and 5 new give 4.
  if (port->scanLevel == 13) {
    const uint64_t sum = static_cast<uint64_t>(port->badBlockCount) + CountAtThreshold(port);
    port->badBlockCount = sum > 4 ? static_cast<uint32_t>(sum - 4) : 0;
  } else {
    port->badBlockCount = CountAtThreshold(port);
  }
  SendProgress(hwnd, port, std::max(last, 0));
  return 0;
}

// A block whose status has bit 0 set raises all 24 histogram levels, so the count at level at
// equals the number of such blocks.
int CBadTableImage_PB::StatusScan(PortRecord* port, PortMessageSink* hwnd) {
  if (!port) return -1;
  if (!TablesFit(port)) return -1;
  const uint32_t blocks = port->blockOfChips;
  port->badBlockCount = 0;
  EccReport histogram;
  const uint32_t at = std::min<uint32_t>(port->eccCnt, kMaxLevel);
  const uint64_t total = static_cast<uint64_t>(port->chipsNum) * blocks;
  int last = -1;
  uint8_t status[256];
  // Builds a "*" plus count text with the current count at the threshold level; nothing is sent
  // without a window.
  auto send = [&](int percent) {
    if (!hwnd) return;
    char text[16];
    std::snprintf(text, sizeof text, "*%u", histogram.counts[at]);
    ProgressMsg msg;
    msg.text = text;
    msg.slot = static_cast<int32_t>(port->portIndex);
    msg.percent = percent;
    hwnd->Send(WM_PORT_PROGRESS, reinterpret_cast<uintptr_t>(&msg), 0);
  };
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < blocks; ++b) {
      if (!ReadBytes(port->hDevice, b * port->realPageOfBlock, 1, static_cast<uint8_t>(d),
                     status)) {
        ReportFailure(hwnd, port, __LINE__);
        return __LINE__;
      }
      if (status[0] & 1)
        for (uint32_t l = 0; l < 24; ++l) ++histogram.counts[l];
      // Counted from 1 so that the last block shows 100.
      const int percent = static_cast<int>((static_cast<uint64_t>(d) * blocks + b + 1) * 100 / total);
      // The count and message go out only when the percentage grows, so at most about 100 messages
      // are sent.
      if (percent > last) {
        port->badBlockCount = histogram.counts[at];
        send(percent);
        last = percent;
      }
    }
  port->badBlockCount = histogram.counts[at];
  if (hwnd) {
    send(std::max(last, 0));
    // The histogram goes to the window by address, with the port index as the first argument.
    hwnd->Send(WM_PORT_ECC, port->portIndex, reinterpret_cast<intptr_t>(&histogram));
  }
  return 0;
}

int CBadTableImage_PB::ScanAndCount(PortMessageSink* hwnd, PortRecord* port) {
  if (!port) return -1;
  const int r = LowLevelFormat(port, hwnd, 0);
  if (r != 0) return r;
  std::memset(levelCounts, 0, sizeof levelCounts);
  const uint32_t blocks = port->blockOfChips;
  const uint64_t total = static_cast<uint64_t>(port->chipsNum) * blocks;
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint8_t* row = scores[d][b];
      // A block's level is its worst score over its first pageOfBlock pages.
      const uint32_t worst = *std::max_element(row, row + port->pageOfBlock);
      // Only blocks within eccCnt get the block command; worse blocks are just counted.
      if (worst <= port->eccCnt &&
          !ReadBytes(port->hDevice, b * port->realPageOfBlock, 1, static_cast<uint8_t>(d),
                     nullptr)) {
        ReportFailure(hwnd, port, __LINE__);
        return __LINE__;
      }
      // levelCounts was cleared above, so the report holds only these worst-page levels.
      AddLevels(levelCounts, worst);
      // This loop covers progress 80..99 after the format's passes.
      SendProgress(hwnd, port,
                   static_cast<int>(80 + (static_cast<uint64_t>(d) * blocks + b) * 20 / total));
    }
  port->badBlockCount = CountAtThreshold(port);
  if (hwnd) {
    EccReport report;
    std::memcpy(report.counts, levelCounts, sizeof report.counts);
    hwnd->Send(WM_PORT_ECC, port->portIndex, reinterpret_cast<intptr_t>(&report));
  }
  return 0;
}

int CBadTableImage_PB::ScanWithTestModel(PortMessageSink* hwnd, PortRecord* port) {
  if (!port) return -1;
  // A short file leaves the remaining pages in use, never undefined flags.
  uint8_t flags[256] = {};
  const std::string path = platform::Paths::Resolve("c:\\TestModel.mod");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return __LINE__;
  const size_t got = std::fread(flags, 1, sizeof flags, f);
  std::fclose(f);
  // A missing or empty file returns this line number. The flags always go out as the full 256
  // bytes.
  if (got == 0) return __LINE__;
  return ScanBlocks(hwnd, port, flags, sizeof flags, 0);
}
