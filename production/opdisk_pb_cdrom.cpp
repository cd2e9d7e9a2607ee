// The CD-ROM area of an autorun disk: the ISO 9660 image with its volume
// names set to the CD label.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "device/portmessages.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "production/opdisk_pb.h"

namespace {

constexpr uint32_t kChunk = 128;  // sectors of one transfer (64 KB)
constexpr uint32_t kSector = 512;
constexpr uint32_t kIsoSector = 2048;
constexpr uint32_t kFirstDescriptor = 16;  // ISO sector of the volume descriptor set
constexpr uint32_t kVolumeIdAt = 40, kVolumeIdBytes = 32;
constexpr uint8_t kPrimary = 1, kSupplementary = 2, kSetEnd = 255;

bool IsDescriptor(const uint8_t* d) { return std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 1; }

// A supplementary descriptor with a Joliet escape sequence (UCS-2 level 1, 2 or 3).
bool IsJoliet(const uint8_t* d) {
  return d[0] == kSupplementary && d[88] == '%' && d[89] == '/' &&
         (d[90] == '@' || d[90] == 'C' || d[90] == 'E');
}

}  // namespace

bool COpDisk_PB::WriteCdrom(PortMessageSink*, PortRecord* r) {
  if (!r || !SelectArea0(r->hDevice)) return false;
  // A missing image is a failed CD area, never an empty one.
  const uint32_t sectors = r->isoSectors;
  if (sectors == 0 || sectors > GetAreaSectors(0)) return false;
  const std::string path = platform::Paths::Resolve(r->partitions[0].filePath);
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  // The area was laid out for the size the settings found; an image that has
  // changed since would be written cut short or with a stale tail.
  if (ec || (size + kSector - 1) / kSector != sectors) return false;
  std::ifstream iso(path, std::ios::binary);
  if (!iso) return false;

  std::vector<uint8_t> buffer(kChunk * kSector);
  for (uint32_t s = 0; s < sectors; s += kChunk) {
    const uint32_t n = std::min(kChunk, sectors - s);
    const uint64_t bytes = std::min<uint64_t>(uint64_t{n} * kSector, size - uint64_t{s} * kSector);
    std::fill(buffer.begin(), buffer.end(), 0);  // the last sector's tail stays zero
    if (!iso.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(bytes)))
      return false;
    if (s == 0) PatchCdLabel(r, buffer.data(), n * kSector);
    // Never past the area: the last chunk is what is left of the image.
    if (!WriteLbaRangeBE(r->hDevice, s, static_cast<uint16_t>(n), buffer.data())) return false;
  }
  return true;
}

void COpDisk_PB::PatchCdLabel(const PortRecord* r, uint8_t* chunk, uint32_t length) {
  if (!r || !chunk) return;
  const char* label = r->partitions[0].label;
  const size_t labelBytes = strnlen(label, sizeof r->partitions[0].label);
  if (labelBytes == 0) return;
  const uint32_t descriptors = length / kIsoSector;

  // The primary volume descriptor: its whole identifier blanked, the label's
  // bytes over it.
  if (descriptors > kFirstDescriptor) {
    uint8_t* d = chunk + kFirstDescriptor * kIsoSector;
    if (d[0] == kPrimary && IsDescriptor(d)) {
      std::memset(d + kVolumeIdAt, ' ', kVolumeIdBytes);
      std::memcpy(d + kVolumeIdAt, label, std::min<size_t>(labelBytes, kVolumeIdBytes));
    }
  }

  // Every Joliet descriptor of the set: UCS-2 big-endian blanks, then the
  // label's characters, as many as the field holds. A boot record or any
  // other descriptor is left as it is.
  std::u16string wide;
  platform::WideFromMultiByte(std::string(label, labelBytes), wide);
  size_t chars = std::min<size_t>(wide.size(), kVolumeIdBytes / 2);
  if (chars < wide.size() && wide[chars - 1] >= 0xD800 && wide[chars - 1] < 0xDC00) --chars;
  for (uint32_t k = kFirstDescriptor + 1; k < descriptors; ++k) {
    uint8_t* d = chunk + k * kIsoSector;
    if (!IsDescriptor(d) || d[0] == kSetEnd) break;
    if (!IsJoliet(d)) continue;
    for (uint32_t i = 0; i < kVolumeIdBytes; i += 2) {
      d[kVolumeIdAt + i] = 0x00;
      d[kVolumeIdAt + i + 1] = ' ';
    }
    for (size_t i = 0; i < chars; ++i) {
      d[kVolumeIdAt + 2 * i] = static_cast<uint8_t>(wide[i] >> 8);
      d[kVolumeIdAt + 2 * i + 1] = static_cast<uint8_t>(wide[i]);
    }
  }
}
