#pragma once
// The command stream of a scan-image download and a scan of 16 blocks, sent
// through the host's command classes to a bench disk, for the benchmarks of
// the emulator's bus and timing model.
#include <cstring>
#include <string>
#include <vector>

#include "device/vh128cmd_pb.h"
#include "emulator/diskconfig.h"
#include "platform/rawdisks.h"

namespace scanworkload {

constexpr uint32_t kPages = 64, kSpp = 4, kBlocks = 256, kScanBlocks = 16, kImageSectors = 40;

// A one-chip SLC disk of 256 blocks with real timing on.
inline emulator::DiskConfig Disk(int i) {
  const char* models[] = {"KR3301", "KR3302", "KR3308"};
  const int types[] = {1, 3, 5};
  emulator::DiskConfig c;
  c.name = "disk" + std::to_string(i);
  c.model = models[i % 3];
  c.controllerType = types[i % 3];
  c.flashId = {0xEC, 0xD7, 0x94, 0x72};
  c.blocksPerChip = kBlocks;
  c.pagesPerBlock = kPages;
  c.sectorsPerPage = kSpp;
  c.seed = uint32_t(i + 1);
  c.realTiming = true;
  return c;
}

// A scan image the disks run as scan code.
inline std::vector<uint8_t> Image() {
  std::vector<uint8_t> image(kImageSectors * 512);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 1);
  std::memcpy(image.data() + 735, "HGFEDCBAKR3308V1", 16);
  return image;
}

inline bool Raw(CVH128CMD_PB::Handle h, std::vector<uint8_t> cdb, uint8_t dir, uint8_t* data,
                uint32_t len) {
  uint8_t sense[platform::kSenseBytes];
  const bool ok = platform::Disks().SendCdb(h, cdb.data(), uint32_t(cdb.size()), dir, data, len,
                                            platform::kCdbTimeoutMs, sense);
  return ok && sense[2] == 0 && sense[12] == 0 && sense[13] == 0;
}

// The download: prepare, write the image to RAM, read it back.
inline bool Download(CVH128CMD_PB::Handle h, std::vector<uint8_t>& image) {
  std::vector<uint8_t> prepare(16, 0), down(12, 0), back(image.size());
  prepare[0] = 0xA4;
  prepare[14] = 5;
  down[0] = 0xA2;
  down[7] = kImageSectors;
  if (!Raw(h, prepare, platform::kDataIn, nullptr, 0) ||
      !Raw(h, down, platform::kDataOut, image.data(), uint32_t(image.size())))
    return false;
  down[0] = 0xA3;
  return Raw(h, down, platform::kDataIn, back.data(), uint32_t(back.size())) && back == image;
}

// One download and scan; false at the first command that fails.
inline bool DownloadAndScan(CVH128CMD_PB& cmd, CVH128CMD_PB::Handle h, std::vector<uint8_t>& image) {
  std::vector<uint8_t> start(16, 0);
  start[0] = 0xA4;
  start[8] = 1;
  if (!Download(h, image) || !Raw(h, start, platform::kDataIn, nullptr, 0)) return false;
  if (cmd.SetFlashParam(h, kSpp, kPages, kBlocks, 0, 0, 0, 0, 0, 1, kPages, 0) != 1 ||
      cmd.SetParamsEC(h, 2, 0, 0, 0, 0, 1, 0x81, 0) != 1)
    return false;
  uint8_t status[256];
  for (uint32_t b = 0; b < kScanBlocks; ++b)
    if (cmd.ReadBytes(h, b * kPages, 1, 0x8F, status) != 1) return false;
  uint8_t key[256];
  for (int i = 0; i < 256; ++i) key[i] = uint8_t((i * 37 + 5) & 127);
  const uint32_t keyLength = sizeof key;
  if (cmd.SendBlockVerified(h, key, &keyLength) != 0) return false;
  for (uint32_t b = 0; b < kScanBlocks; ++b)
    if (cmd.WritePages(h, b * kPages, 1, nullptr, 0, 0x8F, 0, 1, 0) != 1) return false;
  uint8_t results[kPages];
  for (uint32_t b = 0; b < kScanBlocks; ++b)
    if (cmd.ReadDataExact(h, b * kPages, kPages, results, 0) != 1) return false;
  for (uint32_t b = 0; b < kScanBlocks; ++b)
    if (cmd.ReadBytes(h, b * kPages, 1, 0x8F, status) != 1) return false;
  return true;
}

}  // namespace scanworkload
