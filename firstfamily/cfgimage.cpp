/*
 * Holds the first family's code buffer, one block's configuration image and the member table
 * object, and moves code between buffer, image and controller RAM. The constructor points geometry
 * and paramTable into the zeroed 32 KB code buffer. GetXRAMCode fills that buffer and sets
 * codeSectors, which the downloads, CopyCodeFromImage and DumpFlyCodeData then read. CreateImage
 * must run before CopyCodeFromImage, which returns 0 while no image exists. Both download entry
 * points go through DownloadCode.
 */
#include "firstfamily/cfgimage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "device/byteorder.h"
#include "device/inifile.h"
#include "device/vendorcommands.h"
#include "platform/clock.h"
#include "platform/logfiles.h"
#include "production/paramtable.h"

// geometry and paramTable are raw pointers into codeBuffer, so they stay valid only while the
// vector is not reallocated; GetXRAMCode clears it with fill, which keeps them valid.
CCfgImage::CCfgImage()
    : codeBuffer(kCodeBytes, 0),
      geometry(codeBuffer.data() + kGeometryAt),
      paramTable(codeBuffer.data() + kParamTableAt) {}

CCfgImage::~CCfgImage() { badTable.FreeTables(); }

int CCfgImage::ReadDeviceInfo(PortRecord* record) { return badTable.ReadDeviceInfo(record); }

int CCfgImage::CreateImage(const PortRecord* g) {
  if (!g || g->pageOfBlock > 256) return 0;
  const uint32_t P = g->pageOfBlock, spp = g->sectorsPerPage;
  if (P < (g->halfPageMode ? kMinHalfPageBlockPages : kMinBlockPages)) return 0;
  // Family 0 needs exactly 4 sectors a page and whole runs of 32 pages: P=64 passes, P=48 fails.
  // Family 1 accepts 1 sector or at least 4, so spp 2 or 3 fails.
  if (g->controllerFamily == 0 ? spp != 4 || P % 32 : spp == 0 || (spp > 1 && spp < 4)) return 0;
  // Eight sectors per page: P=64 gives 512 sectors, a 262144-byte zeroed image.
  imageSectors = P * 8;
  imageSectorsPerPage = spp;
  image.reset(new uint8_t[imageSectors * 512]());
  return 1;
}

int CCfgImage::FreeImage() {
  badTable.FreeTables();
  FreeZoneTables();
  zoneTables.reset();
  workPage.reset();
  image.reset();
  imageSectors = 0;
  return 1;
}

int CCfgImage::CopyCodeFromImage() {
  const uint32_t imageBytes = imageSectors * 512;
  if (!image || imageBytes <= kImageCodeAt) return 0;
  // Capped at 39 sectors and at the room after byte 2048. A 32-page image (131072 bytes) leaves
  // 129024 bytes, so up to 19968 bytes are copied.
  const uint32_t bytes = std::min(std::min(codeSectors, kImageCodeSectors) * 512, imageBytes - kImageCodeAt);
  std::memcpy(codeBuffer.data(), image.get() + kImageCodeAt, bytes);
  return 1;
}

int CCfgImage::ClearAreaFlags() {
  std::memset(paramTable + 89, 0, 4);
  return 1;
}

uint32_t* CCfgImage::ScanDirectory() {
  // Fills every entry with kNone on first use, meaning no stored scan results.
  if (scanDirectory.empty()) scanDirectory.assign(2 * kDirectoryEntries, kNone);
  return scanDirectory.data();
}

// ---- code into controller RAM ----

int CCfgImage::DownloadCode(Handle h, const uint8_t* code, uint32_t sectors, DownloadOptions o) {
  // The download form carries the count in one CDB byte and RAM holds 32 KB.
  if (!code || sectors == 0 || sectors > kCodeBytes / 512) return 0;
  const uint32_t bytes = sectors * 512;
  // Works on a copy, so clearByte560 never changes the caller's code.
  std::vector<uint8_t> work(code, code + bytes);
  if (o.clearByte560 && bytes > 560) work[560] = 0;
  if (!vendorcmd::DownloadToRam(vendorcmd::Link(*this, h), work.data(), sectors, o.checkEach))
    return 0;
  if (o.readInfo) {
    uint8_t id[100];
    // The result and the identification bytes are discarded; the return value depends only on the
    // download.
    ReadFirmwareInfo(h, id);
  }
  return 1;
}

int CCfgImage::DownloadXRAMToRAM(Handle h, int8_t) {
  // Clears the byte in the buffer itself, so later SetXRAMCode or dumps also see it as 0.
  codeBuffer[560] = 0;
  return DownloadCode(h, codeBuffer.data(), codeSectors, {false, false, true});
}

int CCfgImage::DownloadXRAMChecked(Handle h, int8_t) {
  return DownloadCode(h, codeBuffer.data(), codeSectors, {false, true, false});
}

// ---- code ----

int CCfgImage::GetXRAMCode(CIniFile* source, int which, uint32_t controllerType,
                           const PortRecord* geometry) {
  std::fill(codeBuffer.begin(), codeBuffer.end(), 0);
  codeSectors = LoadCodeFile(source, codeBuffer.data(), which, controllerType, geometry);
  // codeSectors keeps the loaded count even when the load reports failure.
  return codeSectors > 2 ? 1 : 0;
}

int CCfgImage::SetDeviceMode(Handle h, const PortRecord* port, uint8_t a, uint8_t b, uint8_t c,
                             uint8_t d, uint8_t e) {
  if (!port) return 0;
  // A channel count d of 1 selects bus 3; any other value selects 1.
  return badTable.SetScanParams(h, b, c, e, static_cast<uint8_t>(port->fcRdSim), a, d == 1 ? 3 : 1);
}

uint8_t CCfgImage::EccModeOf(const PortRecord* port) const {
  return port->advanceScan ? 3 : static_cast<uint8_t>(port->eccMode);
}

// ---- accessors ----

uint32_t CCfgImage::GetAreaStart(uint32_t i) const { return i < 4 ? LoadBE32(paramTable + 57 + 4 * i) : 0; }

// The table stores the last sector, so adding 1 gives the size; an index of 4 or more gives 0.
uint32_t CCfgImage::GetAreaEnd(uint32_t i) const { return i < 4 ? LoadBE32(paramTable + 73 + 4 * i) + 1 : 0; }

int CCfgImage::SetDiskArea0(Handle h) {
  // Short-circuit evaluation means the position change is never sent if setting the offset fails.
  return SetDiskOffset(h, 0, GetAreaStart(0)) && ChangeDiskPos(h, 0xFF, 0) ? 1 : 0;
}

int CCfgImage::SetDiskArea1(Handle h) {
  return SetDiskOffset(h, 1, GetAreaStart(1)) && ChangeDiskPos(h, 0xFF, 1) ? 1 : 0;
}

// ---- without a caller in the flow ----

int CCfgImage::MakeRandomSerial(PortRecord* port) {
  char serial[16];
  if (!port || !RandomHexSerial(serial)) return 0;
  std::memcpy(port->usbSerial, serial, 16);
  return 1;
}

int CCfgImage::ReadDeviceSerial(Handle h, uint8_t* out16) {
  uint8_t sector[512];
  // Reads one sector at the parameter table's address; the serial sits at the same offset 113 as
  // in paramTable.
  if (!out16 || !ReadDeviceMemory(h, sector, 1, kParamTableAt)) return 0;
  std::memcpy(out16, sector + 113, 16);
  return 1;
}

int CCfgImage::SendFlashParamsAndCode(Handle h, PortRecord* port) {
  if (!port) return 0;
  int ok = SendFlashGeometry(h, port, static_cast<uint8_t>(planeModeForParams), 1);
  if (port->controllerFamily == 1) {
    CopyCodeFromImage();
    // The download is attempted even if the geometry send failed; both results must succeed.
    ok = DownloadXRAMChecked(h, port->controllerFamily) && ok;
  }
  // The pause runs on every path after the port check, including failures.
  platform::SleepMs(1200);
  return ok ? 1 : 0;
}

int CCfgImage::SetPlaneModeForParams(const PortRecord* port) {
  if (!port) return 0;
  // Widened to 64 bits: a capacity of 5000 gives a limit of 50, so 51 bad blocks force plane mode
  // 0.
  const bool tooManyBad = uint64_t{port->eccLimitBadBlocks} > capacity / 100;
  planeModeForParams = port->planeMode != 0 && tooManyBad ? 0 : port->planeMode;
  return 1;
}

int CCfgImage::DumpFlyCodeData(int index) {
  const std::tm local = platform::LogFiles::LocalNow();
  char when[32];
  std::strftime(when, sizeof when, "%y-%m-%d %H-%M-%S", &local);
  std::FILE* f = platform::LogFiles::Create(
      "LOG\\", std::string(when) + "_FlyCodeData" + std::to_string(index), ".bin");
  if (!f) return 0;
  const size_t bytes = std::min<size_t>(size_t{codeSectors} * 512, codeBuffer.size());
  const bool written = std::fwrite(codeBuffer.data(), 1, bytes, f) == bytes;
  // fclose runs even when the write was short, and both must succeed for 1.
  return std::fclose(f) == 0 && written ? 1 : 0;
}
