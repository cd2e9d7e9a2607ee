// The firmware a disk runs, told by its identification block, and the small
// download and parameter steps that no production step calls.
#include <algorithm>
#include <cstring>

#include "device/vendorcommands.h"
#include "platform/clock.h"
#include "production/opdisk_pb.h"

namespace {

constexpr uint32_t kIdBytes = 100;

// The identification block (0xA1) as text; all zeros when it cannot be read,
// which no signature matches.
void ReadIdBlock(COpDisk_PB& op, COpDisk_PB::Handle h, char (&block)[kIdBytes + 1]) {
  std::memset(block, 0, sizeof block);
  if (!op.ReadFirmwareInfo(h, reinterpret_cast<uint8_t*>(block)))
    std::memset(block, 0, sizeof block);
  block[kIdBytes] = 0;
}

bool Begins(const char* block, const char* text, size_t n) {
  return std::strncmp(block, text, n) == 0;
}

}  // namespace

int COpDisk_PB::IsKnownFirmware(Handle h, uint32_t length) {
  char block[kIdBytes + 1];
  ReadIdBlock(*this, h, block);
  const size_t n = std::min(length, kIdBytes);
  return Begins(block, "Varnholme 20070501  ", n) || Begins(block, "ABCDEFGHJ", 9) ||
         Begins(block, "HGFEDCBA", 8) || Begins(block, "ABCDEFGUP 20091115v1.00", 23);
}

int COpDisk_PB::IdentifyFirmware(Handle h) {
  char block[kIdBytes + 1];
  ReadIdBlock(*this, h, block);
  struct Signature {
    const char* text;
    size_t n;
    int cls;
  };
  // In this order: an earlier row wins.
  static const Signature kSignatures[] = {
      {"Varnholme 20070501  ", 20, 2},
      {"Varnholme 20090408", 18, 2},
      {"ABCDEFGHJ 20090501v1.00", 23, 3},
      {"ABCDEFGHJ 20080630v1.00", 23, 1},
      {"ABCDEFGHJ 20080630v1", 20, 1},
      {"Varnholme 20081125", 18, 4},
      {"Varnholme 20090121 UBSCAN", 25, 2},
      {"Varnholme 20090121 UBCODE", 25, 2},
      {"Varnholme 20090420 UBCODE", 25, 1},
      {"Varnholme 20081203-U", 20, 2},
      {"ABCDEFGHJ 20090501v0.98", 23, 3},
      {"Varnholme UDP GOOD 0620 U", 25, 2},
      {"Varnholme UDP GOOD 200906", 25, 2},
      {"Varnholme 20090422 UBCODE", 25, 2},
      {"Varnholme 20090410 UBCODE", 25, 2},
      {"Varnholme 20090924", 18, 4},
      {"HGFEDCBA", 8, 4},
      {"ABCDEFGUP 20091115v1.00", 23, 5},
  };
  for (const Signature& s : kSignatures)
    if (Begins(block, s.text, s.n)) return s.cls;
  return 0;
}

int COpDisk_PB::DownloadImage(Handle h, const uint8_t* data, uint32_t sectors) {
  // The controller's RAM holds 64 sectors.
  if (!data || sectors == 0 || sectors > kCodeBytes / 512) return 0;
  // The caller's data is sent as the code buffer would be: byte 560 and the
  // table's read-only marks (572 + 89..92) cleared in the copy only.
  uint8_t copy[kCodeBytes] = {};
  const uint32_t bytes = sectors * 512;
  std::memcpy(copy, data, bytes);
  if (bytes > 560) copy[560] = 0;
  if (bytes > kTableAt + 92) std::memset(copy + kTableAt + 89, 0, 4);
  if (!vendorcmd::DownloadToRam(vendorcmd::Link(*this, h), copy, sectors, false)) return 0;
  platform::SleepMs(2000);
  uint8_t info[100];
  ReadFirmwareInfo(h, info);
  return 1;
}

int COpDisk_PB::LoadAndRunCode(PortRecord* r, CIniFile* settings) {
  if (!r || !LoadCode(r, settings, 1, r->controllerType, r)) return kErrTrialLoadCode;
  if (!DownloadCode(r->hDevice, r->controllerFamily, r)) return kErrTrialDownload;
  return kDiskDone;
}

int COpDisk_PB::SendModeParams(Handle h, PortRecord* r, uint8_t channel) {
  return SendScanParams(h, r, 0, 0, 0, channel, 0);
}

int COpDisk_PB::ReleaseTables() {
  FreeTables();
  return 1;
}
