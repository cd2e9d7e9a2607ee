// The code's FlashGeometry block and the parameter-table fields of the first
// family: flash, identity and LEDs, serial number, capacity and its grading,
// and where the bad-block table lies.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "firstfamily/cfgimage.h"
#include "production/paramtable.h"

namespace {

bool PlanePairs(uint32_t planeMode) { return planeMode == 1 || planeMode == 2 || planeMode == 4; }

void StoreHost32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, 4); }

uint32_t Clamp32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

int CCfgImage::InitUDiskParam() {
  InitAreaFields(paramTable);
  return 1;
}

int CCfgImage::SetFlashParam(const PortRecord* port) {
  if (!port) return 0;
  uint8_t* g = geometry;
  uint8_t* t = paramTable;
  const uint32_t P = port->pageOfBlock, spp = port->sectorsPerPage;

  // 1. Plane modes present pairs (1..16) or quarters (17 and up) of blocks
  // as one block of two or four times the pages.
  const uint32_t factor = port->planeMode == 0 ? 1 : port->planeMode <= 16 ? 2 : 4;
  uint32_t pages = (P * factor) & 0xFFFF, sectors = (P * spp * factor) & 0xFFFF;
  // scanLevel 21 uses half of every block: both counts halve as the numbers
  // they are (halving the stored bytes of a big-endian 256 gave 0).
  if (port->scanLevel == 21) {
    pages >>= 1;
    sectors >>= 1;
  }
  g[4] = static_cast<uint8_t>(spp);
  StoreBE16(g + 5, pages);
  StoreBE16(g + 7, sectors);
  StoreBE16(g + 9, port->blockOfChips / factor);

  // 2. The flash.
  t[157] = static_cast<uint8_t>(port->planeMode);
  t[158] = static_cast<uint8_t>(port->flashType);
  t[109] = static_cast<uint8_t>(port->cycleTime);
  t[159] = port->flashOptionByte;
  t[110] = port->cacheProgram;
  t[111] = port->copyBack;
  t[112] = static_cast<uint8_t>(spp - 4);

  // 3, 4: inquiry texts, USB ids, LEDs; 5: the fixed word and the interface.
  FillIdentityFields(t, port);
  t[162] = spp == 1 ? 1 : 0;
  t[163] = port->chunnelNum == 1 ? 3 : 1;
  t[164] = EccModeOf(port);
  t[165] = static_cast<uint8_t>(port->fcCycle);
  t[166] = static_cast<uint8_t>(port->fcRdSim);
  t[167] = static_cast<uint8_t>(port->fcUerDatCnt);
  StoreHost32(t + 168, port->flashOptionWord);
  StoreHost32(t + 172, badTable.GetSecondPageAddress() + (port->halfPageMode == 1 ? 1 : 0));

  // 6.
  if (port->scanLevel == 21) t[176] = port->halfPageMode;
  return 1;
}

bool CCfgImage::CounterSerialFits(const PortRecord& port, uint32_t index) {
  return port.usbSnMax >= port.usbSnMin && index <= port.usbSnMax - port.usbSnMin;
}

int CCfgImage::SetSerialNumber(PortRecord* port) {
  if (!port) return 0;
  char w[16] = {};
  switch (port->createSnType) {
    case 0:
      if (!RandomHexSerial(w)) return 0;
      break;
    case 1:
      // The settings' serial: detection puts a produced disk's own serial into
      // usbSerial.
      std::memcpy(w, port->usbSnFixed, 16);
      break;
    case 2: {
      // Held at USB_SN_MAX, every later disk would repeat the last serial.
      if (!CounterSerialFits(*port, static_cast<uint32_t>(port->serialCounter))) return 0;
      char digits[9];
      std::snprintf(digits, sizeof digits, "%08X",
                    port->usbSnMin + static_cast<uint32_t>(port->serialCounter));
      std::memcpy(w, port->usbSnFixed, 8);
      std::memcpy(w + 8, digits, 8);
      break;
    }
    case 3:
      // The disk's own serial; a disk that brought none gets a random one.
      if (port->usbSerial[0] == 0) {
        if (!RandomHexSerial(w)) return 0;
        std::memcpy(port->usbSerial, w, 16);
      }
      std::memcpy(w, port->usbSerial, 16);
      break;
    default:
      break;
  }
  std::memcpy(paramTable + 113, w, 16);
  return 1;
}

int CCfgImage::SetCapacity(PortRecord* port) {
  if (!port) return 0;
  const uint64_t blockSectors = uint64_t{port->pageOfBlock} * port->sectorsPerPage;
  if (blockSectors == 0) return 0;
  port->totalSectors = capacity;
  const uint64_t flashBlocks = capacity / blockSectors;
  uint64_t blocks = flashBlocks;
  if (PlanePairs(port->planeMode)) blocks *= 2;
  // The zones counted every block of every chip: what the doubling adds
  // beyond that is not on the flash, and the device would present it.
  blocks = std::min(blocks, flashBlocks);
  capacity = static_cast<uint32_t>(blocks);
  if (capacity == 0) return 0;
  StoreBE32(paramTable + 73, Clamp32(blocks * blockSectors - 1));
  StoreBE32(paramTable + 105, Clamp32(blocks * blockSectors));
  return 1;
}

int CCfgImage::SetTableAndCapacity(PortRecord* port) {
  if (!port || !image) return 0;
  uint64_t blocks = badTable.BuildTableImage(image.get(), imageSectors * 512, port);
  if (PlanePairs(port->planeMode)) blocks *= 2;  // the table counted pairs
  const uint64_t blockSectors = uint64_t{port->pageOfBlock} * port->sectorsPerPage;
  capacity = static_cast<uint32_t>(blocks);
  if (capacity == 0) return 0;
  port->totalSectors = Clamp32(blocks * blockSectors);
  const uint64_t used = blocks * (port->scanLevel == 21 ? blockSectors / 2 : blockSectors);
  StoreBE32(paramTable + 73, Clamp32(used - 1));
  StoreBE32(paramTable + 105, Clamp32(used));
  return 1;
}

int CCfgImage::ApplyCapacityLimit(PortRecord* port) {
  if (!port) return 0;
  const uint64_t blockSectors = uint64_t{port->pageOfBlock} * port->sectorsPerPage;
  if (blockSectors == 0) return 0;
  const uint64_t mb = uint64_t{capacity} * blockSectors / 2048;
  StoreHost32(paramTable + 153, 0);
  if (port->fixCapEnable) {
    for (int k = 0; k < 8; ++k) {
      if (mb < port->actualCapacityN[k] || port->fixCapacityN[k] == 0) continue;
      // Whole blocks, rounded up, so that a block size that does not divide
      // the row's size still presents all of it; a row above what the flash
      // holds grades the disk at what it holds.
      const uint64_t flashBlocks = port->totalSectors / blockSectors;
      const uint64_t rowBlocks =
          (uint64_t{port->fixCapacityN[k]} * 2048 + blockSectors - 1) / blockSectors;
      capacity = static_cast<uint32_t>(std::min(rowBlocks, flashBlocks));
      StoreHost32(paramTable + 153, capacity);
      break;
    }
  }
  if (capacity == 0) return 0;  // a grade smaller than one block leaves no disk
  port->gradedCapacityMB = Clamp32(uint64_t{capacity} * blockSectors / 2048);
  return 1;
}

int CCfgImage::SetBadTBAddr(uint8_t halfPage) {
  const uint32_t cfg = badTable.GetCfgAddress();
  if (cfg == kNone || badTable.GetCfgBlock() == kNone) return 0;
  StoreBE32(paramTable + 101, cfg + 14 + (halfPage == 1 ? 1 : 0));
  return 1;
}
