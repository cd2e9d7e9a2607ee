// The sample scan of the page-model test: a short list of blocks is scanned
// sector by sector, and the threshold, page map and sector map that give the
// most usable sectors are searched on the result.
#include <algorithm>
#include <new>

#include "scan/badtableimage_pb.h"

namespace {

constexpr uint32_t kMaxSectors = 16;

size_t SectorBufferBytes(const PortRecord* port, uint32_t sampleCount, uint32_t sectors) {
  return static_cast<size_t>(port->chipsNum) * sampleCount * port->realPageOfBlock * sectors;
}

}  // namespace

int CBadTableImage_PB::ScanSampleBlocks(PortMessageSink* hwnd, PortRecord* port,
                                        const uint32_t* blockList, uint32_t blockCount,
                                        const uint8_t* pageFlags, uint32_t flagCount,
                                        uint32_t* outA, uint32_t* outB, uint32_t* usablePages,
                                        uint8_t* sectorList, uint32_t* sectorCount,
                                        uint8_t* bestMap) {
  if (!hwnd || !port || !blockList || blockCount == 0 || !pageFlags || flagCount == 0) return -1;
  if (!outA || !outB || !usablePages || !sectorList || !sectorCount || !bestMap) return -1;
  std::memset(levelCounts, 0, sizeof levelCounts);
  // Sample rows are indexed by sample number: the list must fit the rows.
  if (!TablesFit(port) || blockCount > port->blockOfChips) return -1;
  for (uint32_t i = 0; i < blockCount; ++i)
    if (blockList[i] >= port->blockOfChips) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  const platform::DiskHandle h = port->hDevice;

  if (!SendGeometry(port, static_cast<uint8_t>(port->sectorsPerPage))) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 0, BusByte(port));

  for (uint32_t i = 0; i < blockCount; ++i) {
    if (!ReadBytes(h, blockList[i] * rowPages, 1, kAllChips, nullptr)) {
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
    }
    SendProgress(hwnd, port, static_cast<int>(i * 5 / blockCount));
  }

  const int keyResult = SendScanKey(port, pageFlags, flagCount);
  if (keyResult != 0) return keyResult;

  const uint32_t step = port->alternateBlocks == 1 ? 2 : 1;
  int last = -1;
  for (uint32_t i = 0; i < blockCount; i += step) {
    if (!WritePages(h, blockList[i] * rowPages, 1, nullptr, 0, kAllChips, 0, 1, 0)) {
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
    }
    const int percent = static_cast<int>(5 + i * 35 / blockCount);
    if (percent > last) {
      SendProgress(hwnd, port, percent);
      last = percent;
    }
  }

  uint32_t sectors = port->sectorsPerPage;
  if (HalvingRule(port)) sectors /= 2;
  sampleSectors = sectors;
  if (sectors == 0 || sectors > kMaxSectors) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(SectorBufferBytes(port, blockCount, sectors), 0xFF);
  } catch (const std::bad_alloc&) {
    return __LINE__;
  }
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 1, 1, BusByte(port));

  const uint32_t readLength = sectors * port->pageOfBlock;
  const uint64_t total = static_cast<uint64_t>(port->chipsNum) * blockCount;
  last = -1;
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t i = 0; i < blockCount; ++i) {
      uint8_t* at = buffer.data() + (static_cast<size_t>(c) * blockCount + i) * rowPages * sectors;
      if (!ReadDataExact(h, blockList[i] * rowPages, static_cast<uint16_t>(readLength), at,
                         static_cast<uint8_t>(c))) {
        ReportFailure(hwnd, port, __LINE__);
        return __LINE__;
      }
      const int percent =
          static_cast<int>(40 + (static_cast<uint64_t>(c) * blockCount + i) * 35 / total);
      if (percent > last) {
        SendProgress(hwnd, port, percent);
        last = percent;
      }
    }

  DecodeSectorScores(port, blockCount, sectors, buffer.data());
  return EvaluateSample(port, blockCount, buffer.data(), sectors, pageFlags, outA, outB,
                        usablePages, sectorList, sectorCount, bestMap);
}

int CBadTableImage_PB::DecodeSectorScores(PortRecord* port, uint32_t sampleCount,
                                          uint32_t sectors, uint8_t* buffer) {
  if (!port || !buffer || sampleCount == 0 || sectors == 0) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t pages = std::min(port->pageOfBlock, rowPages);
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t i = 0; i < sampleCount; ++i) {
      uint8_t* row = buffer + (static_cast<size_t>(c) * sampleCount + i) * rowPages * sectors;
      for (uint32_t p = 0; p < pages; ++p)
        for (uint32_t s = 0; s < sectors; ++s) row[p * sectors + s] ^= scanKey[p];
    }
  return 0;
}

int CBadTableImage_PB::ScoresFromSectors(PortRecord* port, uint32_t sampleCount,
                                         const uint8_t* pageFlags, const uint8_t* buffer,
                                         uint32_t sectors) {
  if (!port || !pageFlags || !buffer || sampleCount == 0 || sectors == 0) return -1;
  if (!TablesFit(port) || sampleCount > port->blockOfChips) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t i = 0; i < sampleCount; ++i) {
      uint8_t* row = scores[c][i];
      std::memset(row, 0xFF, rowPages);
      const uint8_t* src = buffer + (static_cast<size_t>(c) * sampleCount + i) * rowPages * sectors;
      for (uint32_t p = 0; p < port->pageOfBlock; ++p) {
        if (pageFlags[p] != 0) continue;
        uint8_t worst = 0;
        for (uint32_t s = 0; s < sectors; ++s) worst = std::max(worst, src[p * sectors + s]);
        row[p] = worst;
      }
    }
  return 0;
}

int CBadTableImage_PB::EvaluateSample(PortRecord* port, uint32_t sampleCount,
                                      const uint8_t* sectorBuffer, uint32_t sectors,
                                      const uint8_t* pageFlags, uint32_t* outA, uint32_t* outB,
                                      uint32_t* usablePages, uint8_t* sectorList,
                                      uint32_t* sectorCount, uint8_t* bestMap) {
  if (!port || !outA || !outB) return -1;
  *outA = *outB = 0;  // a failed evaluation reports nothing usable
  int rc = ScoresFromSectors(port, sampleCount, pageFlags, sectorBuffer, sectors);
  if (rc != 0) return rc;
  const uint32_t kept = port->eccCnt;
  uint32_t threshold = 0;
  rc = FindBestThreshold(port, sampleCount, sectorBuffer, sectors, pageFlags, &threshold);
  if (rc != 0) {
    *outA = *outB = 0;
    return rc;
  }
  port->eccCnt = threshold;
  rc = EvaluateSampleAt(port, sampleCount, sectorBuffer, sectors, pageFlags, outA, outB,
                        usablePages, sectorList, sectorCount, bestMap);
  // The sample only chooses; the production's threshold stays as it was.
  port->eccCnt = kept;
  if (rc != 0) {
    *outA = *outB = 0;
    return rc;
  }
  return 0;
}

// The threshold search gives what evaluating every level from 0 to the limit
// and taking the first with the most usable sectors gives, with two shortcuts:
// - levels between two error values present in the sample evaluate alike, so
//   only the lowest level of each such range is evaluated;
// - ranges are visited from the top, and one whose figure cannot reach the
//   best found above it is skipped (SampleFigureMayReach decides that, far
//   more cheaply than an evaluation where the sample's patterns are many).
int CBadTableImage_PB::FindBestThreshold(PortRecord* port, uint32_t sampleCount,
                                         const uint8_t* sectorBuffer, uint32_t sectors,
                                         const uint8_t* pageFlags, uint32_t* threshold) {
  if (!port || !threshold) return -1;
  int64_t limit = static_cast<int64_t>(port->eccStep) + port->eccCnt;
  if ((port->eccMode == 2 || port->eccMode == 4) && limit > 14) limit = 14;
  if ((port->eccMode == 3 || port->eccMode == 5) && limit >= 24) limit = 23;
  const uint32_t kept = port->eccCnt;

  // Error values of the pages in use (a broken buffer description finds no
  // values and evaluates once, which reports it).
  bool present[256] = {};
  const bool described = sectorBuffer && pageFlags && sampleCount != 0 && sectors != 0 &&
                         sectors <= kMaxSectors && TablesFit(port) &&
                         sampleCount <= port->blockOfChips;
  const uint32_t rowPages = described ? port->realPageOfBlock : 0;
  const uint32_t pages = described ? std::min(port->pageOfBlock, rowPages) : 0;
  const uint32_t units = described ? port->chipsNum * sampleCount : 0;
  for (uint32_t u = 0; u < units; ++u)
    for (uint32_t p = 0; p < pages; ++p) {
      if (pageFlags[p] != 0) continue;
      const uint8_t* src = sectorBuffer + (static_cast<size_t>(u) * rowPages + p) * sectors;
      for (uint32_t s = 0; s < sectors; ++s) present[src[s]] = true;
    }
  // Lowest level that evaluates as t does: the highest value present at or below t.
  auto lowestAlike = [&](uint32_t t) {
    while (t > 0 && !present[t]) --t;
    return t;
  };

  bool found = false;
  uint32_t best = 0;
  uint64_t bestFigure = 0;
  // Every level from 255 up evaluates as 255 does.
  int64_t t = std::min<int64_t>(limit, 255);
  while (t >= 0) {
    const uint32_t level = lowestAlike(static_cast<uint32_t>(t));
    port->eccCnt = level;
    if (!found ||
        SampleFigureMayReach(port, sampleCount, sectorBuffer, sectors, pageFlags, bestFigure)) {
      uint32_t a = 0, b = 0, usable = 0, count = 0;
      uint8_t list[16];
      uint8_t map[256];
      // The figure is the sector pattern's; the page scores and page maps of
      // a whole evaluation do not depend on the level and do not change it.
      // The first level is evaluated whole, which reports a broken sample.
      const int rc = !found ? EvaluateSampleAt(port, sampleCount, sectorBuffer, sectors, pageFlags,
                                               &a, &b, &usable, list, &count, map)
                            : SelectSectorPattern(port, sampleCount, sectorBuffer, sectors,
                                                  pageFlags, list, &count, &b, map);
      if (rc != 0) {
        port->eccCnt = kept;
        return -2;
      }
      if (!found || b >= bestFigure) {  // a tie goes to the lower level
        found = true;
        best = level;
        bestFigure = b;
      }
    }
    t = static_cast<int64_t>(level) - 1;
  }
  port->eccCnt = kept;
  *threshold = best;
  return 0;
}
