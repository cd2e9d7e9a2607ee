// The helpers of the page-model test: the retry with a lower ECC mode, the
// three-sector fallback, the paired-page and disturb checks, the final sample
// choice of cell groups 2 and 5, and the capacity measure and plan files that
// serve debugging.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "platform/tempfiles.h"
#include "scan/badtableimage_pb.h"

namespace {

// Upper bound on the entries of any sector list or sector map handled here.
constexpr uint32_t kMaxSectors = 16;
constexpr uint32_t kListFlag = 820;  // table image: a sector list is in use

// Sector count used for sample reads; when the halving rule holds, 8 becomes 4 and an odd 5
// becomes 2.
uint32_t SampleSectors(const PortRecord* port) {
  const uint32_t s = port->sectorsPerPage;
  return CBadTableImage_PB::HalvingRule(port) ? s / 2 : s;
}

// Worst score over the pages in use (flag 0) of a row decoded with key.
uint32_t WorstInUse(const uint8_t* row, const uint8_t* key, const uint8_t* flags,
                    uint32_t flagCount, uint32_t pages) {
  // Pages past the end of the flag list count as in use. Each byte is decoded by XOR with the key
  // byte of its page.
  uint32_t worst = 0;
  for (uint32_t p = 0; p < pages; ++p)
    if (p >= flagCount || flags[p] == 0) worst = std::max<uint32_t>(worst, row[p] ^ key[p]);
  return worst;
}

}  // namespace

// Returns -4 when the code does not load and -5 when the map is not accepted. The map is sent only
// after a successful load.
int CBadTableImage_PB::ReloadScanCodeWithMap(PortRecord* port, int threeSectors) {
  if (LoadScanCode(port, threeSectors) != 0) return -4;
  // The device takes the list as a map: 0 = sector used, 0xFF = not.
  uint8_t map[kMaxSectors];
  std::memset(map, 0xFF, sizeof map);
  const uint8_t* list = SectorList();
  // List entries of 16 or more are ignored, and a repeated sector simply clears the same map byte
  // again.
  for (uint32_t k = 0; k < std::min<uint32_t>(SectorListCount(), kMaxSectors); ++k)
    if (list[k] < kMaxSectors) map[list[k]] = 0;
  const uint32_t length = sizeof map;
  return SendShortBlockVerified(port->hDevice, map, &length) == 0 ? 0 : -5;
}

// When a lower ECC mode reaches the target, its sector map overwrites the caller's sectorMap
// before sectors are selected.
int CBadTableImage_PB::TakeSectorMap(PortMessageSink* hwnd, const uint32_t* sampleBlocks,
                                     uint32_t sampleCount, const uint8_t* pageFlags,
                                     uint8_t* sectorMap, uint32_t target, PortRecord* port) {
  uint8_t lower[kMaxSectors];
  if (RetryWithLowerEcc(hwnd, sampleBlocks, sampleCount, pageFlags, 256, sectorMap, target, port,
                        lower) == 0)
    std::memcpy(sectorMap, lower, sizeof lower);
  const int rc = SelectSectors(hwnd, pageFlags, sectorMap, kMaxSectors, port);
  if (rc != 0) return rc;
  // The scan code is reloaded with the map only when sector selection changed the firmware.
  return sectorFirmwareChanged ? ReloadScanCodeWithMap(port, 0) : 0;
}

// Last resort after the model test: a fixed model scanned with sector 0 only.
int CBadTableImage_PB::ThreeSectorFallback(PortMessageSink* hwnd, PortRecord* port) {
  if (!hwnd || !port) return -1;
  // Model 10 serves cell group 5 and every group not named below.
  uint8_t id = 10;
  switch (port->cellGroup) {
    case 1: id = 12; break;
    case 2: id = 6; break;
    case 3: id = 15; break;
    case 4: id = 17; break;
    default: break;
  }
  std::vector<MdRecord> md;
  // A successful read returns at least one record, so md.front() exists past this point.
  if (ReadMdFile("MTDATA.bin", &id, 1, md) != 0) return -2;
  ModelRecord model;
  MakeModelRecord(md.front(), model);

  // Sector 0 alone, on the three-sector firmware with ECC mode 3.
  std::memset(SectorList(), 0, kMaxSectors);
  SetSectorListCount(1);
  tableImage[kListFlag] = 1;
  port->sectorMapFirmware = 1;
  port->threeSectors = 1;
  port->sectorMapUsed = 1;
  port->eccMode = 3;
  // One sector fewer, but never none: a page of one sector stays one.
  if (port->sectorsPerPage > 1) --port->sectorsPerPage;
  // The model's own flag is not applied; the fallback always sets 0.
  SetModelFlag(0);
  const int rc = ReloadScanCodeWithMap(port, 1);
  if (rc != 0) return rc;
  port->scanPhase = 0;
  return ScanBlocks(hwnd, port, model.pageMap, sizeof model.pageMap, 0);
}

// Lowers the ECC mode one step at a time until a sample scan's sector figure reaches target.
// Returns -1000 when nothing can be gained, -2 when a scan fails, and 0 with out filled on
// success.
int CBadTableImage_PB::RetryWithLowerEcc(PortMessageSink* hwnd, const uint32_t* blockList,
                                         uint32_t blockCount, const uint8_t* pageFlags,
                                         uint32_t flagCount, const uint8_t* sectorMap,
                                         uint32_t target, PortRecord* port, uint8_t* out) {
  if (!port || !blockList || blockCount == 0 || !pageFlags || flagCount == 0 || !sectorMap || !out)
    return -1;
  const uint32_t sectors = std::min(SampleSectors(port), kMaxSectors);
  if (std::none_of(sectorMap, sectorMap + sectors, [](uint8_t b) { return b != 0; }))
    return -1000;  // every sector is used already
  const uint32_t start = port->eccMode;
  const uint32_t floor = port->threeSectors == 1 ? 1 : 3;
  // Mode 5 starts from 4, so both 4 and 5 try mode 3 first. With the three-sector floor of 1, mode
  // 4 tries 3, then 2, then 1.
  uint32_t mode = start == 5 ? 4 : start;
  while (mode > floor) {
    port->eccMode = --mode;
    uint32_t a = 0, figure = 0, usable = 0, count = 0;
    uint8_t map[kMaxSectors], pageMap[256];
    if (ScanSampleBlocks(hwnd, port, blockList, blockCount, pageFlags, flagCount, &a, &figure,
                         &usable, map, &count, pageMap) != 0) {
      // On any failure the port's ECC mode goes back to where it started. On success it stays
      // lowered and the count is rescaled.
      port->eccMode = start;
      return -2;
    }
    if (figure >= target) {
      std::memcpy(out, map, sizeof map);
      RescaleThreshold(port, start, mode);
      return 0;
    }
  }
  port->eccMode = start;
  return -1000;
}

void CBadTableImage_PB::RescaleThreshold(PortRecord* port, uint32_t oldMode, uint32_t newMode) {
  if (!port) return;
  // Only moves down into mode 1 or 2 rescale; any other pair leaves eccCnt as it is.
  const bool applies = (oldMode == 2 && newMode == 1) ||
                       (oldMode >= 3 && oldMode <= 5 && (newMode == 1 || newMode == 2));
  if (!applies) return;
  static constexpr uint8_t kScaled[6][2] = {{0, 0}, {1, 2}, {2, 4}, {3, 6}, {4, 8}, {7, 14}};
  const uint32_t c = port->eccCnt;
  // eccCnt picks a band and newMode picks the column. An eccCnt of 10 gives row 3, which becomes 3
  // in mode 1 or 6 in mode 2.
  const uint32_t row = c == 0 ? 0 : c <= 3 ? 1 : c <= 7 ? 2 : c <= 11 ? 3 : c <= 15 ? 4 : 5;
  port->eccCnt = kScaled[row][newMode - 1];
}

// Passes value through only when fewer sectors are used than length. A map of length 8 with all
// eight bytes at 0 yields 0.
int CBadTableImage_PB::ShortPageGuard(const uint8_t* map, uint32_t length, uint32_t value,
                                      uint32_t* out) {
  if (!map || length == 0 || !out) return -1;
  const uint32_t n = std::min(length, kMaxSectors);
  const auto used = static_cast<uint32_t>(std::count(map, map + n, 0));
  *out = used < length ? value : 0;
  return 0;
}

int CBadTableImage_PB::NeighbourBlockTest(PortRecord* port, const uint8_t* pageFlags,
                                          uint32_t flagCount, const uint32_t* blockList,
                                          uint32_t blockCount, uint32_t parity,
                                          uint32_t* result) {
  if (!port || !pageFlags || flagCount == 0 || !blockList || blockCount == 0 || !result) return -1;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t pages = port->pageOfBlock;
  const uint32_t blocks = port->blockOfChips;
  // Rejects geometry the row buffer or the per-chip tables cannot hold.
  if (pages == 0 || pages > rowPages || rowPages > kMaxPagesPerBlock || port->chipsNum == 0 ||
      port->chipsNum > kMaxChips)
    return -1;
  for (uint32_t i = 0; i < blockCount; ++i)
    if (blockList[i] >= blocks) return -1;
  *result = 0;
  if (SendScanKey(port, pageFlags, flagCount) != 0) return -2;
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 0, BusByte(port));
  const platform::DiskHandle h = port->hDevice;
  // Parity 0 examines odd blocks and parity 1 even ones; each examined block's neighbour is the
  // next block up.
  const uint32_t wanted = parity == 0 ? 1 : 0;
  uint32_t failures = 0;
  uint8_t row[kMaxPagesPerBlock];
  for (uint32_t c = 0; c < port->chipsNum && failures < 5; ++c)
    for (uint32_t i = 0; i < blockCount && failures < 5; ++i) {
      const uint32_t b = blockList[i];
      // Blocks of the other parity are skipped, so a sample of only one parity may test nothing.
      if ((b & 1) != wanted) continue;
      const uint32_t address = b * rowPages;
      const uint8_t chip = static_cast<uint8_t>(c);
      if (!ReadBytes(h, address, 1, chip, nullptr)) return -3;
      if (!WritePages(h, address, 1, nullptr, 0, chip, 0, 1, 0)) return -4;
      if (!ReadDataExact(h, address, static_cast<uint16_t>(pages), row, chip)) return -5;
      // Blocks already above the threshold are not examined further, and neither is the last
      // block, which has no neighbour.
      if (WorstInUse(row, scanKey, pageFlags, flagCount, pages) > port->eccCnt || b + 1 >= blocks)
        continue;
      // Erase the neighbour, then measure the block again.
      if (!ReadBytes(h, address + rowPages, 1, chip, nullptr)) return -6;
      if (!ReadDataExact(h, address, static_cast<uint16_t>(pages), row, chip)) return -6;
      if (WorstInUse(row, scanKey, pageFlags, flagCount, pages) > kMaxLevel) ++failures;
    }
  *result = failures >= 5 ? 1 : 0;
  return 0;
}

int CBadTableImage_PB::DisturbTest(PortMessageSink* hwnd, PortRecord* port,
                                   const uint32_t* blockList, uint32_t blockCount,
                                   const uint8_t* pageFlags, uint32_t flagCount,
                                   uint32_t* result) {
  if (!port || !blockList || blockCount == 0 || !pageFlags || flagCount == 0 || !result) return -1;
  *result = 0;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t pages = port->pageOfBlock;
  const uint32_t sectors = SampleSectors(port);
  if (pages == 0 || pages > rowPages || rowPages > kMaxPagesPerBlock || sectors == 0 ||
      sectors > kMaxSectors || port->chipsNum == 0 || port->chipsNum > kMaxChips)
    return -1;
  for (uint32_t i = 0; i < blockCount; ++i)
    if (blockList[i] >= port->blockOfChips) return -1;
  const platform::DiskHandle h = port->hDevice;

  // A failed step is reported, and its line number becomes the return value.
  if (!SendGeometry(port, static_cast<uint8_t>(port->sectorsPerPage))) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 0, BusByte(port));
  for (uint32_t i = 0; i < blockCount; ++i)
    if (!ReadBytes(h, blockList[i] * rowPages, 1, kAllChips, nullptr)) {
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
    }
  const int keyResult = SendScanKey(port, pageFlags, flagCount);
  if (keyResult != 0) return keyResult;

  // A page disturbs an earlier one when programming it moves that page's
  // error by more than 4 to above the threshold. The count only grows, so the
  // test ends as soon as it passes its limit.
  const uint32_t limit = (pages / 3) / 2;
  uint32_t disturbers = 0;
  // Holds the last decoded reading of each page, one byte per sector.
  std::vector<uint8_t> before(static_cast<size_t>(pages) * sectors);
  uint8_t now[kMaxSectors];
  const uint32_t total = blockCount * port->chipsNum;
  for (uint32_t c = 0; c < port->chipsNum; ++c)
    for (uint32_t i = 0; i < blockCount; ++i) {
      const uint32_t first = blockList[i] * rowPages;
      const uint8_t chip = static_cast<uint8_t>(c);
      for (uint32_t p = 0; p < pages; ++p) {
        if (!WritePagesCA(h, first + p, chip, nullptr, 0, chip, 0, 1, 0)) return -2;
        // After page p is programmed, every page up to p is read again.
        for (uint32_t q = 0; q <= p; ++q) {
          if (!ReadDataC9(h, first + q, static_cast<uint16_t>(sectors), now, chip)) return -3;
          uint8_t* was = before.data() + static_cast<size_t>(q) * sectors;
          bool disturbed = false;
          for (uint32_t s = 0; s < sectors; ++s) {
            now[s] ^= scanKey[q];
            // Only pages before p can count as disturbed. Reading p itself just stores its
            // baseline, so each comparison is against the reading taken after the previous
            // program.
            if (q < p && now[s] > port->eccCnt && std::abs(int(now[s]) - int(was[s])) > 4)
              disturbed = true;
          }
          if (disturbed) ++disturbers;
          std::memcpy(was, now, sectors);
        }
        // Progress moves per block, from 0 toward 80. With 2 chips and 4 blocks, chip 1 block 2
        // reports 6 × 80 / 8 = 60.
        SendProgress(hwnd, port, static_cast<int>((c * blockCount + i) * 80 / total));
        if (disturbers > limit) {
          *result = 1;
          return 0;
        }
      }
    }
  return 0;
}

int CBadTableImage_PB::ModelTestFinal(PortMessageSink* hwnd, const uint32_t* blockList,
                                      uint32_t blockCount, PortRecord* port, uint32_t* result) {
  if (!port || !blockList || blockCount == 0 || !result) return -1;
  *result = 0;
  uint32_t disturbed = 0;
  // The disturb test uses at most the first 8 sample blocks, while the sample scan below uses them
  // all.
  if (DisturbTest(hwnd, port, blockList, std::min<uint32_t>(blockCount, 8), modelPageMap,
                  sizeof modelPageMap, &disturbed) != 0)
    return -1;
  // A disturbed flash ends here with no scan run; the caller then tries the models.
  if (disturbed) {
    *result = 1;
    return 0;
  }
  // The sample's choice starts from nothing usable.
  uint8_t sectorMap[kMaxSectors], pageMap[256];
  std::memset(sectorMap, 0xFF, sizeof sectorMap);
  std::memset(pageMap, 0xFF, sizeof pageMap);
  uint32_t pagesFigure = 0, sectorFigure = 0, usable = 0, count = 0;
  if (ScanSampleBlocks(hwnd, port, blockList, blockCount, modelPageMap, sizeof modelPageMap,
                       &pagesFigure, &sectorFigure, &usable, sectorMap, &count, pageMap) != 0)
    return -2;
  uint32_t figure = 0;
  if (sectorFigure > 0 && ShortPageGuard(sectorMap, sampleSectors, sectorFigure, &figure) != 0)
    return -3;
  // 100 good pages at 4 sectors each give 400. A sector figure of 420 takes the sector map with a
  // target of 400.
  const uint64_t wholePages = static_cast<uint64_t>(pagesFigure) * port->sectorsPerPage;
  if (figure > wholePages) {
    const int rc = TakeSectorMap(hwnd, blockList, blockCount, modelPageMap, sectorMap,
                                 static_cast<uint32_t>(std::min<uint64_t>(wholePages, UINT32_MAX)),
                                 port);
    if (rc != 0) return rc;
  }
  port->scanPhase = 0;
  return ScanBlocks(hwnd, port, modelPageMap, sizeof modelPageMap, 0);
}

int CBadTableImage_PB::CompareWithModel5(const PortRecord* port,
                                         const std::vector<ModelRecord>& list, uint32_t* out) {
  if (!port || !out || list.empty()) return -1;
  const auto five = std::find_if(list.begin(), list.end(), [](const ModelRecord& m) { return m.id == 5; });
  if (five == list.end()) return -1;
  // The model-5 figure doubles for ECC modes above 3 on controller types other than 1 and 2.
  uint64_t product = static_cast<uint64_t>(five->scoreA) * port->sectorsPerPage;
  if (port->controllerType != 1 && port->controllerType != 2 && port->eccMode > 3) product *= 2;
  const uint64_t figure = list.front().scoreB;
  // -2 means the front record's figure is no larger; -3 means it is larger by more than 8% of
  // itself. With a product of 1000, a figure of 1050 gains about 4.8% and passes, while 1100 gains
  // about 9.1% and fails.
  if (figure <= product) return -2;
  if (static_cast<double>(figure - product) / static_cast<double>(figure) * 100.0 > 8.0) return -3;
  *out = 0;
  return 0;
}

int CBadTableImage_PB::ReadPlanFile(const char* path, uint8_t* buffer, uint32_t size) {
  if (!path || !buffer || size == 0) return -1;
  std::FILE* f = std::fopen(platform::Paths::Resolve(path).c_str(), "rb");
  if (!f) return -2;
  uint8_t plan[256] = {};
  const size_t got = std::fread(plan, 1, sizeof plan, f);
  std::fclose(f);
  (void)got;  // a short plan leaves the rest of the pages in use
  // A buffer larger than 256 bytes keeps its bytes past 256 as they were.
  std::memcpy(buffer, plan, std::min<uint32_t>(size, sizeof plan));
  return 0;
}

int CBadTableImage_PB::MeasureCapacities(PortRecord* port, uint32_t* capacity1,
                                         uint32_t* capacity2) {
  if (!port || !capacity1 || !capacity2 || !TablesFit(port)) return -1;
  // The scores wait in a file of this port's own while each pass blanks half
  // of them; the file goes on every path.
  const std::string path = platform::TempFiles::Create("BadPageTable");
  if (path.empty()) return -1;
  struct Remove {
    const std::string& path;
    ~Remove() { platform::TempFiles::Remove(path); }
  } remove{path};
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return -1;
  const bool saved = std::fwrite(scoreStore_.data(), 1, scoreStore_.size(), f) == scoreStore_.size();
  if (std::fclose(f) != 0 || !saved) return -1;
  auto restore = [&] {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    const bool ok = std::fread(scoreStore_.data(), 1, scoreStore_.size(), in) == scoreStore_.size();
    std::fclose(in);
    return ok;
  };
  // Capacity is good blocks × map pages × sectors per page, shifted right by 11. For example, 1000
  // × 128 × 4 = 512000 gives 250. The value is written even when the pass fails.
  auto capacity = [&](uint32_t mode, uint32_t* out) {
    uint32_t goodBlocks = 0, goodPages = 0, mapPages = 0;
    const int rc = CapacityPass(port, mode, &goodBlocks, &goodPages, &mapPages);
    *out = static_cast<uint32_t>((static_cast<uint64_t>(goodBlocks) * mapPages *
                                  port->sectorsPerPage) >> 11);
    return rc;
  };
  // The scores are restored after each pass before its result is checked. A failed first pass
  // skips the second, and a failed restore returns -2 whatever the pass returned.
  int rc = capacity(1, capacity1);
  if (!restore()) return -2;
  if (rc != 0) return rc;
  rc = capacity(2, capacity2);
  if (!restore()) return -2;
  return rc;
}

int CBadTableImage_PB::CapacityPass(PortRecord* port, uint32_t mode, uint32_t* goodBlocks,
                                    uint32_t* goodPages, uint32_t* mapPages) {
  if (!port || !goodBlocks || !goodPages || !mapPages || (mode != 1 && mode != 2)) return -1;
  if (!TablesFit(port)) return -1;
  // Blocks numbered over all chips: mode 1 leaves the even ones out, mode 2
  // the odd ones.
  const uint32_t blanked = mode == 1 ? 0 : 1;
  // The parity counts blocks across chips. With 1001 blocks per chip, chip 1's block 0 is number
  // 1001, an odd one.
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < port->blockOfChips; ++b)
      if ((d * port->blockOfChips + b) % 2 == blanked)
        std::memset(scores[d][b], 0xFF, port->realPageOfBlock);
  std::vector<PageMapRecord> records;
  int rc = SelectPageMaps(nullptr, port, port->blockOfChips, nullptr, records);
  if (rc != 0) return rc;
  uint8_t map[256];
  // Only the first page map record that SelectPageMaps returns is used.
  std::memcpy(map, records.front().map, sizeof map);
  uint8_t record[kGDataRecordBytes];
  rc = ReadGDataRecord(&port->cellGroup, record);
  if (rc != 0) return rc;
  // Only cell group 2 has its page pairs applied from the GDATA record, in place on the map.
  if (port->cellGroup == 2) ApplyPagePairs(record, map, sizeof map, port->eccCnt, map, sizeof map);
  return CountGoodWithMap(port, map, sizeof map, goodBlocks, goodPages, mapPages);
}
