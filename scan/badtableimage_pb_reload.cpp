// Reload of the bad-block table an earlier production left on the device: the
// table block named by the parameter table, or, in format mode 13, the one the
// old boot record's code names. Everything read is checked before it is used.
#include <algorithm>
#include <vector>

#include "device/byteorder.h"
#include "platform/clock.h"
#include "scan/badtableimage_pb.h"

namespace {

constexpr uint32_t kStatusBlockWords = 844;
constexpr uint32_t kSectorMapFlag = 820;
constexpr uint8_t kSignature[8] = {0x8A, 0xE3, 0x9C, 0x3B, 0x20, 0x07, 0x05, 0x01};
constexpr uint32_t kParamTableAt = 572;   // device parameter table inside the code
constexpr uint32_t kParamTableBytes = 565;
constexpr uint32_t kResetWaitMs = 550;

uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

uint32_t Be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ToBE32(v);
}

}  // namespace

int CBadTableImage_PB::SendDeviceSectorMap(PortRecord* port) {
  if (!port || port->hDevice == 0 || port->hDevice == platform::kNoDisk) return -1;
  if (port->scanLevel != 0 || !port->reserveBadBlockTable || port->devSectorMap != 1) return 0;
  uint8_t map[16];
  std::memset(map, 0xFF, sizeof map);
  const uint32_t count = std::min<uint32_t>(port->devSectorCount, 16);
  uint32_t k = 0;
  for (uint32_t j = 0; j < 16 && k < count; ++j)
    if (port->devSectorList[k] == j) {
      map[j] = 0;
      ++k;
    }
  const uint32_t length = sizeof map;
  return SendShortBlockVerified(port->hDevice, map, &length) == 0 ? 0 : -2;
}

int CBadTableImage_PB::ReadTableArea(PortMessageSink* hwnd, PortRecord* port, uint32_t chip,
                                     uint32_t block, uint32_t firstIndex) {
  if (!port || !TablesFit(port)) return -1;
  const uint32_t n = pageListLength;
  const uint32_t pageBytes = PageBytes(port);
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t area = port->chipsNum * port->blockOfChips;
  if (n == 0 || n > 256 || pageBytes == 0 || chip >= port->chipsNum ||
      block >= port->blockOfChips || firstIndex >= n) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  const uint32_t pages = CeilDiv(area, pageBytes);
  const uint8_t flag = port->scanLevel == 13 ? 1 : 0;
  // Blocks of fewer than 32 pages spread the status copy over the blocks
  // listed from image word 844 on, the first of which is the one given.
  const bool spread = ImageU32(kStatusBlockWords) == PackLocation(chip, block) && firstIndex == 0;
  std::vector<uint8_t> buffer(static_cast<size_t>(pages) * pageBytes, 0);
  for (uint32_t i = 0; i < pages; ++i) {
    const uint32_t q = firstIndex + i;
    uint32_t c = chip, b = block;
    if (q >= n) {
      const uint32_t word = spread && q / n < kStatusCopyWords
                                ? ImageU32(kStatusBlockWords + 4 * (q / n))
                                : 0xFFFFFFFFu;
      c = LocationChip(word);
      b = LocationValue(word);
      if (c >= port->chipsNum || b >= port->blockOfChips) {
        ReportFailure(hwnd, port, __LINE__);
        return __LINE__;
      }
    }
    if (!ReadC8(port->hDevice, b * rowPages + pageList[q % n], buffer.data() + i * pageBytes,
                static_cast<uint16_t>(port->sectorsPerPage), flag, static_cast<uint8_t>(c), 0, 0)) {
      ReportFailure(hwnd, port, __LINE__);
      return __LINE__;
    }
  }
  // The writers pad the copy with 0x55: a page that holds something else is
  // not the status copy.
  if (std::any_of(buffer.begin() + area, buffer.end(), [](uint8_t v) { return v != 0x55; })) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    std::memcpy(blockStatus[d], buffer.data() + static_cast<size_t>(d) * port->blockOfChips,
                port->blockOfChips);
  return 0;
}

int CBadTableImage_PB::LoadExistingBadTable(PortRecord* port, PortMessageSink* hwnd) {
  if (!port) return -1;
  if (port->badTableBlock == 0xFFFFFFFFu || !TablesFit(port)) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  const platform::DiskHandle h = port->hDevice;
  if (!SendGeometry(port, static_cast<uint8_t>(port->sectorsPerPage))) {
    ReportFailure(hwnd, port, __LINE__);
    return __LINE__;
  }
  if (SendDeviceSectorMap(port) != 0) return -1;
  SetFlashParams(port, static_cast<uint8_t>(port->eccMode), 0, 1, BusByte(port));

  // An unreadable table ends the run here and changes nothing.
  auto unreadable = [&](int line) {
    ReportFailure(hwnd, port, line);
    return line;
  };
  const uint32_t pageBytes = PageBytes(port);
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t chip = port->badTableChip;
  const uint32_t page = port->badTableBlock;
  if (pageBytes == 0 || chip >= port->chipsNum || page / rowPages >= port->blockOfChips)
    return unreadable(__LINE__);
  const uint8_t flag = port->scanLevel == 13 ? 1 : 0;
  const uint32_t imagePages = CeilDiv(kTableImageBytes, pageBytes);
  std::vector<uint8_t> image(static_cast<size_t>(imagePages) * pageBytes, 0);
  auto readPage = [&](uint32_t at, uint32_t i) {
    return ReadC8(h, at, image.data() + static_cast<size_t>(i) * pageBytes,
                  static_cast<uint16_t>(port->sectorsPerPage), flag, static_cast<uint8_t>(chip),
                  0, 0) != 0;
  };
  if (!readPage(page, 0)) return unreadable(__LINE__);
  uint32_t version;
  std::memcpy(&version, image.data(), 4);
  if (version != kTableVersion) return unreadable(__LINE__);
  // The first page holds the count and the page list (bytes 4..261); the
  // image's further pages follow at the next listed pages of the block.
  uint32_t n = image[4] | image[5] << 8;
  if (n == 0 && port->pageOfBlock == 256) n = 256;
  if (n == 0 || n > 256 || n > port->pageOfBlock) return unreadable(__LINE__);
  const uint8_t* list = image.data() + 6;
  for (uint32_t k = 0; k < n; ++k)
    if (list[k] >= port->pageOfBlock) return unreadable(__LINE__);
  const uint32_t blockFirst = page - page % rowPages;
  const uint32_t at = static_cast<uint32_t>(std::find(list, list + n, page % rowPages) - list);
  if (at + imagePages > n) return unreadable(__LINE__);
  uint8_t listCopy[256];
  std::memcpy(listCopy, list, 256);
  for (uint32_t i = 1; i < imagePages; ++i)
    if (!readPage(blockFirst + listCopy[at + i], i)) return unreadable(__LINE__);

  const uint32_t location = image[544] | image[545] << 8 | image[546] << 16 |
                            static_cast<uint32_t>(image[547]) << 24;
  const uint32_t statusChip = LocationChip(location);
  const uint32_t position = LocationValue(location);
  if (statusChip >= port->chipsNum || position / n >= port->blockOfChips)
    return unreadable(__LINE__);

  // Take the table over; ReadTableArea needs its page list and status-block
  // words. A failing area read puts everything back.
  uint8_t imageBefore[kTableImageBytes];
  uint8_t listBefore[256];
  std::memcpy(imageBefore, tableImage, sizeof imageBefore);
  std::memcpy(listBefore, pageList, sizeof listBefore);
  const uint16_t lengthBefore = pageListLength;
  std::memcpy(tableImage, image.data(), kTableImageBytes);
  std::memcpy(pageList, listCopy, sizeof pageList);
  pageListLength = static_cast<uint16_t>(n);
  const int rc = ReadTableArea(hwnd, port, statusChip, position / n, position % n);
  if (rc != 0) {
    std::memcpy(tableImage, imageBefore, sizeof imageBefore);
    std::memcpy(pageList, listBefore, sizeof listBefore);
    pageListLength = lengthBefore;
    return rc;
  }
  tableBlock = tableCopyBlock = page;
  tableChip = tableCopyChip = static_cast<uint8_t>(chip);
  port->sectorMapUsed = tableImage[kSectorMapFlag] == 1 ? 1 : 0;
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < port->blockOfChips; ++b)
      if (blockStatus[d][b] == kStatusReservedList || blockStatus[d][b] == kStatusSystem)
        blockStatus[d][b] = 0;
  return 0;
}

namespace {

// Where a piece of the old code lies: sectors at a byte column of a page.
struct CodePiece {
  uint32_t chip, page, column, sectors;
};

// A boot record found at a candidate, with what its format needs to read its
// code back.
struct OldRecord {
  uint8_t bytes[512];
  uint32_t chip = 0;      // where the record was found
  uint32_t stride = 556;  // sector stride of its code pages
};

bool RecordChecks(const uint8_t* r, uint32_t size) {
  if (std::memcmp(r, kSignature, 8) != 0 || r[17] == 0) return false;
  if (size == CBadTableImage_PB::kBootRecordBytes) return r[51] == 1 && r[52] == XorSum8(r, 52);
  if (size == CBadTableImage_PB::kSectorBootRecordBytes)
    return r[199] == 1 && r[200] == XorSum8(r, 200) && r[18] <= 44;
  return r[51] == 1 && r[324] == XorSum8(r, 324) && r[34] <= 64;
}

}  // namespace

int CBadTableImage_PB::LoadTableFromOldConfig(PortMessageSink* hwnd, PortRecord* port) {
  if (!hwnd || !port || !TablesFit(port)) return -1;
  const platform::DiskHandle h = port->hDevice;
  if (!SendGeometry(port, static_cast<uint8_t>(port->sectorsPerPage)) || !RunDeviceCode(h, 0)) {
    ReportFailure(hwnd, port, __LINE__);
    return -3;
  }
  platform::SleepMs(kResetWaitMs);
  SetFlashParams(port, port->onePageSector == 1 ? 1 : 3, 0, 1, 1);

  // The record is searched where this type's boot ROM looks for it.
  const uint32_t type = port->controllerType;
  const uint32_t rowPages = port->realPageOfBlock;
  const uint32_t blocks = port->blockOfChips;
  const uint32_t chipPages = blocks * rowPages;
  const uint32_t spp = std::min<uint32_t>(port->sectorsPerPage, 16);
  const bool sectorSeries = type == 9 || type == 10;
  const uint32_t recordBytes = type <= 4 ? kBootRecordBytes
                               : sectorSeries ? kSectorBootRecordBytes
                                              : kLargeBootRecordBytes;
  std::vector<uint32_t> candidates;
  if (sectorSeries) {
    candidates.resize(SectorSeriesCandidates(nullptr));
    SectorSeriesCandidates(candidates.data());
  } else {
    candidates.resize(kAnchorCandidates);
    if (MakeAnchorCandidates(type, candidates.data(), kAnchorCandidates) != 0) candidates.clear();
  }
  const bool thirds = type == 7 || type == 8 || type == 11 || type == 12;
  OldRecord record;
  bool found = false;
  for (uint32_t c = 0; c < (sectorSeries ? 1 : port->chipsNum) && !found; ++c)
    for (uint32_t i = 0; i < candidates.size() && !found; ++i) {
      const uint32_t a = candidates[i];
      uint32_t chip = c, page = (a / rowPages) % blocks * rowPages + a % rowPages;
      uint32_t sector = 0, last = 0, stride = 556;
      if (sectorSeries) {
        chip = a / chipPages;
        if (chip >= port->chipsNum) break;
        page = a % chipPages;
        // Before number 16 the record may sit at any sector up to 14.
        sector = SectorSeriesSector(i);
        last = i % kSectorSeriesLength < 16 ? 14 : sector;
        stride = (i / kSectorSeriesLength) & 1 ? 528 : 556;
      } else if (thirds) {
        sector = last = i % 3;
      }
      for (; sector <= std::min(last, spp - 1) && !found; ++sector) {
        if (!ReadSectors(h, PackLocation(chip, page), record.bytes, 1, 0, 0, 0, sector * stride) ||
            !RecordChecks(record.bytes, recordBytes))
          continue;
        record.chip = chip;
        record.stride = stride;
        found = true;
      }
    }
  if (!found) {
    ReportFailure(hwnd, port, __LINE__);
    return -4;
  }

  // The code the record names, read back and held to its XOR.
  const uint8_t* r = record.bytes;
  const uint32_t n = r[17];
  std::vector<uint8_t> code(static_cast<size_t>(n) * 512, 0);
  std::vector<uint8_t> page(16 * 512);
  auto readPiece = [&](const CodePiece& p, uint32_t at) {
    if (p.chip >= port->chipsNum || p.page >= chipPages || p.sectors == 0 || p.sectors > spp)
      return false;
    if (!ReadSectors(h, PackLocation(p.chip, p.page), page.data(),
                     static_cast<uint16_t>(p.sectors), 0, 0, 0, p.column))
      return false;
    std::memcpy(code.data() + at, page.data(), std::min<size_t>(p.sectors * 512, code.size() - at));
    return true;
  };
  auto readPieces = [&](const std::vector<CodePiece>& pieces) {
    size_t at = 0;
    for (size_t k = 0; k < pieces.size() && at < code.size(); at += pieces[k++].sectors * 512)
      if (!readPiece(pieces[k], static_cast<uint32_t>(at))) return false;
    return at >= code.size() && XorSum8(code.data(), n * 512) == (sectorSeries ? r[198] : r[50]);
  };
  bool loaded = false;
  if (n <= 64 && type <= 2) {
    // Groups of consecutive pages on chip 0, position j from the first group
    // whose page reads.
    const uint32_t S = r[35], groups = std::min<uint32_t>(std::max<uint32_t>(r[36], 1), 4);
    loaded = S != 0;
    for (uint32_t j = 0; loaded && j * S < n; ++j) {
      bool got = false;
      for (uint32_t g = 0; g < groups && !got; ++g) {
        const uint32_t first = Be32(r + 18 + 4 * g);
        got = first != 0xFFFFFFFFu && readPiece({0, first + j, 0, S}, j * S * 512);
      }
      loaded = got;
    }
    loaded = loaded && XorSum8(code.data(), n * 512) == r[50];
  } else if (n <= 64 && type <= 4) {
    // Pages `step` apart; the record names no chip: the anchor's first.
    const uint32_t first = Be32(r + 18), step = std::max<uint32_t>(r[36], 1);
    for (uint32_t k = 0; k < port->chipsNum && !loaded; ++k) {
      const uint32_t chip = k == 0 ? record.chip : (k <= record.chip ? k - 1 : k);
      std::vector<CodePiece> pieces;
      for (uint32_t i = 0; i < r[34]; ++i) pieces.push_back({chip, first + i * step, 0, r[35]});
      loaded = readPieces(pieces);
    }
  } else if (n <= 64) {
    std::vector<CodePiece> pieces;
    if (sectorSeries)
      for (uint32_t i = 0; i < r[18]; ++i) {
        const uint32_t w = Be32(r + 19 + 4 * i), address = LocationValue(w);
        pieces.push_back({address / chipPages, address % chipPages, (w >> 28) * record.stride,
                          (w >> 24) & 15});
      }
    else
      for (uint32_t i = 0; i < r[34]; ++i) {
        const uint32_t w = Be32(r + 68 + 4 * i);
        pieces.push_back({(w >> 24) & 3, LocationValue(w), ((w >> 26) & 7) * 556, w >> 29});
      }
    loaded = readPieces(pieces);
  }
  // The parameter table sits at byte 572 of the code: its bytes 544..548
  // name the table block.
  if (!loaded || code.size() < kParamTableAt + kParamTableBytes) {
    ReportFailure(hwnd, port, __LINE__);
    return -5;
  }
  const uint8_t* table = code.data() + kParamTableAt;
  port->badTableChip = table[544];
  port->badTableBlock = table[545] | table[546] << 8 | table[547] << 16 |
                        static_cast<uint32_t>(table[548]) << 24;
  if (LoadExistingBadTable(port, hwnd) != 0) return -6;
  for (uint32_t d = 0; d < port->chipsNum; ++d)
    for (uint32_t b = 0; b < port->blockOfChips; ++b)
      if (blockStatus[d][b] == kStatusSystem || blockStatus[d][b] == kStatusTaken)
        blockStatus[d][b] = 0;
  return 0;
}
