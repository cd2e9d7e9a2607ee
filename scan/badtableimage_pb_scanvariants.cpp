// Variants of the block scan that no production step takes: read tests in
// place of test writes, and keys from two page plans for debugging.
#include "scan/badtableimage_pb.h"

int CBadTableImage_PB::ScanBlocksReadOnly(PortMessageSink* hwnd, PortRecord* port,
                                          const uint8_t* pageFlags, uint32_t flagCount) {
  if (!hwnd || !port || !pageFlags || flagCount == 0) return -1;
  std::memset(levelCounts, 0, sizeof levelCounts);
  if (!TablesFit(port)) return -1;
  uint8_t flags[kMaxPagesPerBlock] = {};
  std::memcpy(flags, pageFlags, std::min<uint32_t>(flagCount, sizeof flags));
  // The geometry the device holds already; only the scan options go first.
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 1, BusByte(port));
  const int erased = ErasePass(hwnd, port, 0);
  if (erased != 0) return erased;
  const int keyResult = SendScanKey(port, pageFlags, flagCount);
  if (keyResult != 0) return keyResult;
  if (ReadPagePass(hwnd, flags, port) != 0) return -2;
  const int r = ReadResultPass(hwnd, port);
  return r != 0 ? r : ClosingErasePass(hwnd, port);
}

int CBadTableImage_PB::ScanWithPlans(PortMessageSink* hwnd, PortRecord* port) {
  if (!hwnd) return -1;
  if (!port || !TablesFit(port)) return -1;
  // A missing plan leaves every page in use.
  uint8_t plans[2][256] = {};
  ReadPlanFile("c:\\Plan0.mod", plans[0], sizeof plans[0]);
  ReadPlanFile("c:\\Plan1.mod", plans[1], sizeof plans[1]);
  std::memset(levelCounts, 0, sizeof levelCounts);
  const uint32_t blocks = port->blockOfChips;
  const uint32_t rowPages = port->realPageOfBlock;
  const platform::DiskHandle h = port->hDevice;

  if (!SendGeometry(port, static_cast<uint8_t>(port->sectorsPerPage))) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 1, BusByte(port));
  const int erased = ErasePass(hwnd, port, 0);
  if (erased != 0) return erased;

  // Each block is tested under the plan of its parity.
  const uint32_t step = port->alternateBlocks == 1 ? 2 : 1;
  int last = -1;
  for (uint32_t b = 0; b < blocks; b += step) {
    const int keyResult = SendScanKey(port, plans[b & 1], sizeof plans[0]);
    if (keyResult != 0) return keyResult;
    if (!WritePages(h, b * rowPages, 1, nullptr, 0, kAllChips, 0, 1, 0)) {
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
    }
    const int percent = static_cast<int>(5 + static_cast<uint64_t>(b) * 35 / blocks);
    if (percent > last) {
      SendProgress(hwnd, port, percent);
      last = percent;
    }
  }

  // Results under the same plans, a block counter over every chip choosing
  // the plan; each row is decoded with the key it was read under.
  const uint64_t total = static_cast<uint64_t>(port->chipsNum) * blocks;
  uint32_t counter = 0;
  last = -1;
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t b = 0; b < blocks; ++b, ++counter) {
      const int keyResult = SendScanKey(port, plans[counter & 1], sizeof plans[0]);
      if (keyResult != 0) return keyResult;
      uint8_t* row = scores[c][b];
      if (!ReadDataExact(h, b * rowPages, static_cast<uint16_t>(port->pageOfBlock), row,
                         static_cast<uint8_t>(c))) {
        ReportFailure(hwnd, port, __LINE__);
        return __LINE__;
      }
      for (uint32_t p = 0; p < port->pageOfBlock; ++p) row[p] ^= scanKey[p];
      const int percent = static_cast<int>(40 + (static_cast<uint64_t>(c) * blocks + b) * 35 / total);
      if (percent > last) {
        SendProgress(hwnd, port, percent);
        last = percent;
      }
    }
  const int r = ClosingErasePass(hwnd, port);
  if (r != 0) return r;
  ApplySectorCount(port);
  return 0;
}
