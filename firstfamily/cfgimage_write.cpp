// Writing the configuration: the image to the configuration block, the code
// copy to the block after it, the password sector, and for family 0 the
// table into the running code's RAM.
#include <algorithm>
#include <cstring>
#include <vector>

#include "firstfamily/cfgimage.h"
#include "production/paramtable.h"

namespace {

constexpr uint32_t kImagePageSectors = 4;   // an image page, 2048 bytes
constexpr uint32_t kFirstTablePage = 11;    // the writers always reach the table (page 14) from here
constexpr uint32_t kLastWrittenPage = 30;
constexpr uint32_t kRunPages = 32;          // family 0 writes 128 sectors = 32 pages at a time
constexpr uint16_t kRunSectors = 128;
constexpr uint32_t kCopySectors = 3;        // sectors a page of the code copy
constexpr uint32_t kOneSectorCopyAt = 4;    // one-sector pages: the copy's first page

uint8_t Low(uint32_t value) { return static_cast<uint8_t>(value); }

}  // namespace

uint32_t CCfgImage::CfgPage(uint32_t page) const { return badTable.GetCfgAddress() + page; }

uint32_t CCfgImage::SecondPage(uint32_t page) const {
  return uint32_t{CfgChip()} << 24 | (badTable.GetSecondPageAddress() + page);
}

int CCfgImage::WritePage(Handle h, uint32_t address, const uint8_t* data, uint16_t sectors,
                         bool verify) {
  const uint8_t chip = static_cast<uint8_t>(address >> 24);
  if (!WriteSectors(h, address, data, sectors, 0, chip, chip, 0)) return 0;
  if (!verify) return 1;
  std::vector<uint8_t> back(size_t{sectors} * 512);
  if (!ReadSectors(h, address, back.data(), sectors, 0, chip, chip, 0) ||
      std::memcmp(back.data(), data, back.size()) != 0) {
    badTable.SwitchD5On(h);
    return 0;
  }
  return 1;
}

int CCfgImage::WriteCfg(PortMessageSink*, PortRecord* port) {
  const uint32_t cfg = badTable.GetCfgAddress();
  if (!port || !image || cfg == kNone || badTable.GetSecondPageAddress() == kNone ||
      passwordSectorAddress == kNone || codeSectors == 0 || codeSectors > kCodeBytes / 512)
    return 0;
  const Handle h = port->hDevice;
  const bool family0 = port->controllerFamily == 0;

  // 1, 2: logic off; the blocks erased (0xB0), each on its own chip.
  if (!badTable.SwitchD5Off(h) || !DisableLogicReadWrite(h)) return 0;
  const uint8_t tableChip = paramTable[101];
  if (!ReadBytes(h, uint32_t{tableChip} << 24 | (cfg & 0xFFFFFF), 1, tableChip, nullptr)) return 0;
  if (port->controllerFamily == 1) {
    const uint8_t passwordChip = static_cast<uint8_t>(passwordSectorAddress >> 24);
    if (!ReadBytes(h, SecondPage(0), 1, CfgChip(), nullptr) ||
        !ReadBytes(h, passwordSectorAddress, 1, passwordChip, nullptr))
      return 0;
  }

  // 3. The image and the code copy. One-sector pages carry their copy with
  // the image.
  if (!family0) {
    if (!WriteCfgPages(port)) return 0;
    if (port->sectorsPerPage != 1 && !WriteCodeCopy(port)) return 0;
  } else if (!WriteFamily0(port)) {
    return 0;
  }

  // 4..6.
  if (!badTable.SwitchD5On(h)) return 0;
  if (port->controllerFamily == 1 &&
      !SetDeviceMode(h, port, Low(port->fcUerDatCnt), EccModeOf(port), Low(port->fcCycle),
                     port->chunnelNum, 0))
    return 0;
  if (!WritePasswordSector(port)) return 0;
  if (family0 && !WriteParamsToRAM(h, port)) return 0;
  return 1;
}

int CCfgImage::WriteCfgPages(PortRecord* port) {
  if (!port || !image) return 0;
  switch (port->sectorsPerPage) {
    case 1:
      return WritePages1(port);
    case 4:
      return WritePagesOf4(port, true, true, true);
    case 8:
      return WritePagesOf4(port, false, false, true);
    default:
      return WritePagesOf4(port, true, false, false);
  }
}

// Image page 0, then image pages 11 (or the first after the code, when the
// code is shorter) to 30, 4 sectors each, with half pages at 2p - 14; then
// the boot-record sector. The pages between hold code, which the code copy
// carries. The page of the boot record is left to its own write.
int CCfgImage::WritePagesOf4(PortRecord* port, bool check, bool verify, bool halfOffsetPage0) {
  const Handle h = port->hDevice;
  const bool half = port->halfPageMode != 0;
  const uint32_t H = port->halfPageMode == 1 ? 1 : 0;
  const uint32_t first = std::min((codeSectors + kCopySectors - 1) / kCopySectors, kFirstTablePage);
  // With half pages image page p lies at 2p - 14: below page 8 that is before
  // the block, or (page 7) the page image page 0 takes. Fewer than 22 code
  // sectors leave no place for the pages after them.
  if (half && 2 * first <= 14) return 0;
  const uint32_t record = badTable.GetCfgPageInBlock();
  auto mode = [&] {
    return SetDeviceMode(h, port, Low(port->fcUerDatCnt), EccModeOf(port), Low(port->fcCycle),
                         port->chunnelNum, 0) ||
           !check;
  };

  if (!mode()) return 0;
  if (!WritePage(h, CfgPage(halfOffsetPage0 ? H : 0), image.get(), kImagePageSectors, verify)) return 0;
  port->codeCopySectors = kCopySectors;
  if (!mode()) return 0;
  for (uint32_t p = first; p <= kLastWrittenPage; ++p) {
    const uint32_t page = (half ? 2 * p - 14 : p) + H;
    if (page == record) continue;
    if (!WritePage(h, CfgPage(page), image.get() + p * kImagePageBytes, kImagePageSectors, verify))
      return 0;
  }
  if (!SetDeviceMode(h, port, 2, 3, Low(port->fcCycle), 0, 0) && check) return 0;
  return WriteSectorsEx(h, CfgPage(record), image.get() + record * kImagePageBytes, 1, 0, CfgChip(),
                        CfgChip(), 0, 0)
             ? 1
             : 0;
}

// One sector a page: image sectors 0..3 on pages 0..3, the code one sector a
// page from page 4 of the second block, the boot record, then the pages after
// it. The code comes from the code buffer: the image holds only 39 sectors.
int CCfgImage::WritePages1(PortRecord* port) {
  const Handle h = port->hDevice;
  const uint8_t ecc = EccModeOf(port);
  const uint32_t P = port->pageOfBlock, record = badTable.GetCfgPageInBlock();
  if (kOneSectorCopyAt + codeSectors > P) return 0;  // the copy would leave its block
  auto mode = [&](uint8_t a, uint8_t b, uint8_t d) {
    return SetDeviceMode(h, port, a, b, Low(port->fcCycle), d, 0);
  };
  const uint8_t a = Low(port->fcUerDatCnt);

  if (!mode(a, 1, port->chunnelNum)) return 0;
  for (uint32_t s = 0; s < 4; ++s)
    if (!WritePage(h, CfgPage(s), image.get() + s * 512, 1, false)) return 0;
  if (!mode(a, ecc, port->chunnelNum)) return 0;
  port->codeCopySectors = 1;
  for (uint32_t i = 0; i < codeSectors; ++i)
    if (!WriteSectorsEx(h, SecondPage(kOneSectorCopyAt + i), codeBuffer.data() + i * 512, 1, 0,
                        CfgChip(), CfgChip(), 0, 0))
      return 0;
  if (!mode(2, ecc, 0)) return 0;
  if (!WriteSectorsEx(h, CfgPage(record), image.get() + record * kImagePageBytes, 1, 0, CfgChip(),
                      CfgChip(), 0, 0))
    return 0;
  if (!mode(a, 1, port->chunnelNum)) return 0;
  for (uint32_t p = record + 1; p < P; ++p)
    if (!WritePage(h, CfgPage(p), image.get() + p * 512, 1, false)) return 0;
  return 1;
}

int CCfgImage::WriteCodeCopy(PortRecord* port) {
  if (!port) return 0;
  const Handle h = port->hDevice;
  const bool half = port->halfPageMode != 0;
  const uint32_t H = port->halfPageMode == 1 ? 1 : 0;
  const uint32_t pages = (codeSectors + kCopySectors - 1) / kCopySectors;
  if (pages == 0 || (half ? 2 * (pages - 1) : pages - 1) + H >= port->pageOfBlock) return 0;
  port->codeCopySectors = kCopySectors;
  if (!SetDeviceMode(h, port, 2, 3, Low(port->fcCycle), 0, 0)) return 0;
  for (uint32_t i = 0; i < pages; ++i) {
    // The last page takes what is left of the code, zero after it.
    uint8_t sectors[kCopySectors * 512] = {};
    const size_t from = size_t{i} * sizeof sectors;
    std::memcpy(sectors, codeBuffer.data() + from,
                std::min(sizeof sectors, size_t{codeSectors} * 512 - from));
    const uint32_t page = (half ? 2 * i : i) + H;
    if (!WriteSectorsEx(h, SecondPage(page), sectors, kCopySectors, 0, CfgChip(), CfgChip(), 0, 0))
      return 0;
  }
  return 1;
}

// Family 0: both blocks in runs of 32 pages of 4 sectors, each read back.
// The second block holds the code where the boot record says: 3 sectors a
// page, the pages step apart from the record's first; the rest is zero.
int CCfgImage::WriteFamily0(PortRecord* port) {
  const Handle h = port->hDevice;
  const uint32_t P = port->pageOfBlock;
  for (uint32_t k = 0; k < P; k += kRunPages)
    if (!WritePage(h, CfgPage(k), image.get() + k * kImagePageBytes, kRunSectors, true)) return 0;

  const uint32_t H = port->halfPageMode == 1 ? 1 : 0, step = port->halfPageMode ? 2 : 1;
  std::vector<uint8_t> copy(size_t{P} * kImagePageBytes, 0);
  for (uint32_t j = 0; j * kCopySectors < codeSectors; ++j) {
    const uint32_t page = H + j * step;
    if (page >= P) return 0;
    const uint32_t sectors = std::min(kCopySectors, codeSectors - j * kCopySectors);
    std::memcpy(copy.data() + size_t{page} * kImagePageBytes,
                codeBuffer.data() + size_t{j} * kCopySectors * 512, size_t{sectors} * 512);
  }
  for (uint32_t k = 0; k < P; k += kRunPages)
    if (!WritePage(h, SecondPage(k), copy.data() + size_t{k} * kImagePageBytes, kRunSectors, true))
      return 0;
  port->codeCopySectors = kCopySectors;
  return 1;
}

int CCfgImage::WritePasswordSector(PortRecord* port) {
  uint8_t sector[512];
  if (!port || passwordSectorAddress == kNone || !BuildPasswordSector(port, sector)) return 0;
  const uint8_t chip = static_cast<uint8_t>(passwordSectorAddress >> 24);
  return WriteSectors(port->hDevice, passwordSectorAddress, sector, 1, 0, chip, chip, 0) ? 1 : 0;
}

int CCfgImage::WriteParamsToRAM(Handle h, const PortRecord* port) {
  uint8_t sector[512];
  if (!port || !ReadDeviceMemory(h, sector, 1, kParamTableAt)) return 0;
  // The areas the disk stage writes must be writable in RAM.
  const bool firstTwo = port->diskType == 0 || port->diskType >= 3;
  paramTable[firstTwo ? 89 : 90] = 0;
  paramTable[firstTwo ? 90 : 91] = 0;
  std::memcpy(sector, paramTable, kParamRamBytes);
  return WriteDeviceMemory(h, sector, 1, kParamTableAt) ? 1 : 0;
}
