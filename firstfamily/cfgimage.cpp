#include "firstfamily/cfgimage.h"

#include <algorithm>
#include <cstring>

CCfgImage::CCfgImage()
    : codeBuffer(kCodeBytes, 0),
      geometry(codeBuffer.data() + kGeometryAt),
      paramTable(codeBuffer.data() + kParamTableAt) {}

CCfgImage::~CCfgImage() { badTable.FreeTables(); }

int CCfgImage::ReadDeviceInfo(PortRecord* record) { return badTable.ReadDeviceInfo(record); }

int CCfgImage::CreateImage(const PortRecord* g) {
  if (!g || g->pageOfBlock == 0 || g->pageOfBlock > 256) return 0;
  imageSectors = g->pageOfBlock * 8;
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
  const uint32_t bytes = std::min(std::min(codeSectors, kImageCodeSectors) * 512, imageBytes - kImageCodeAt);
  std::memcpy(codeBuffer.data(), image.get() + kImageCodeAt, bytes);
  return 1;
}

int CCfgImage::ClearAreaFlags() {
  std::memset(paramTable + 89, 0, 4);
  return 1;
}

uint32_t* CCfgImage::ScanDirectory() {
  if (scanDirectory.empty()) scanDirectory.assign(2 * kDirectoryEntries, kNone);
  return scanDirectory.data();
}

// ---- code into controller RAM ----

int CCfgImage::DownloadCode(Handle h, const uint8_t* code, uint32_t sectors, DownloadOptions o) {
  // The download form carries the count in one CDB byte and RAM holds 32 KB.
  if (!code || sectors == 0 || sectors > kCodeBytes / 512) return 0;
  const uint32_t bytes = sectors * 512;
  std::vector<uint8_t> work(code, code + bytes), back(bytes, 0);
  if (o.clearByte560 && bytes > 560) work[560] = 0;

  uint8_t run[16] = {};
  run[0] = 0xA4;
  run[14] = 5;  // prepare: stop the running code, take a download
  if (!SendCDB(h, run, 16, 0, nullptr, 1) && o.checkEach) return 0;
  uint8_t ram[12] = {};
  ram[0] = 0xA2;
  ram[7] = static_cast<uint8_t>(sectors);
  if (!SendCDB(h, ram, 12, bytes, work.data(), 0) && o.checkEach) return 0;
  ram[0] = 0xA3;
  if (!SendCDB(h, ram, 12, bytes, back.data(), 1) && o.checkEach) return 0;
  if (work != back) return 0;
  std::memset(run, 0, sizeof run);
  run[0] = 0xA4;
  run[8] = 1;  // start
  if (!SendCDB(h, run, 16, 0, nullptr, 1) && o.checkEach) return 0;
  if (o.readInfo) {
    uint8_t id[100];
    ReadFirmwareInfo(h, id);
  }
  return 1;
}

int CCfgImage::DownloadXRAMToRAM(Handle h, int8_t) {
  codeBuffer[560] = 0;
  return DownloadCode(h, codeBuffer.data(), codeSectors, {false, false, true});
}

int CCfgImage::DownloadXRAMChecked(Handle h, int8_t) {
  return DownloadCode(h, codeBuffer.data(), codeSectors, {false, true, false});
}
