// The ISO image of an autorun disk's CD-ROM area (COpDisk_PB::WriteCdrom):
// an arbitrary file, the size the settings found for it and the area's size
// from the input, the CD label (terminated or not) patched over the volume
// descriptors of its first chunk. A write the device fails ends the area.
// What reaches the device is the file itself, sector by sector, except the
// volume identifiers; nothing is written past the image or the area.
#include <cstring>
#include <memory>
#include <vector>

#include "platform/fuzz/areawrites.h"
#include "production/opdisk_pb.h"

namespace {

constexpr uint32_t kIso = 2048;

using CdArea = fuzz::AreaWrites;  // area 0 of the disk

bool IsVolumeId(size_t at) {
  // Bytes 40..71 of an ISO sector from the descriptor set on, in the first chunk.
  return at >= 16 * kIso && at < 128 * 512 && at % kIso >= 40 && at % kIso < 72;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::WorkDir();
  const std::vector<uint8_t> label = in.Take(in.Range(0, 20));
  const uint32_t sizeSlack = in.Range(0, 3);  // 0: the size the settings found
  const uint32_t areaSectors = in.Range(1, 1200);
  const uint32_t failAt = in.Range(0, 40);  // 0: nothing fails
  const std::vector<uint8_t> iso = fuzz::IsoImage(in);
  fuzz::WriteFile("CDROM/image.iso", iso);

  auto op = std::make_unique<COpDisk_PB>();
  PortRecord record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  if (!label.empty()) std::memcpy(record.partitions[0].label, label.data(), label.size());
  std::strcpy(record.partitions[0].filePath, "CDROM\\image.iso");
  const uint32_t found = static_cast<uint32_t>((iso.size() + 511) / 512);
  record.isoSectors = sizeSlack == 0 ? found : found + sizeSlack - 2;
  op->SetTableBE32(73, areaSectors - 1);  // area 0: its last sector
  CdArea area(failAt);
  record.hDevice = op->OpenDevice('E');

  const bool written = op->WriteCdrom(nullptr, &record);
  if (written) {
    FUZZ_REQUIRE(failAt == 0 || failAt > area.commands);
    FUZZ_REQUIRE(record.isoSectors == found && found > 0 && found <= areaSectors);
    FUZZ_REQUIRE(area.end == found);
    for (size_t i = 0; i < area.written.size(); ++i) {
      const uint8_t want = i < iso.size() ? iso[i] : 0;
      FUZZ_REQUIRE(area.written[i] == want || IsVolumeId(i));
    }
  }
  FUZZ_REQUIRE(area.end <= areaSectors);

  // The label patch alone on a chunk of any length, exactly that long.
  const size_t length = std::min<size_t>(iso.size(), 128 * 512);
  std::vector<uint8_t> chunk(iso.begin(), iso.begin() + static_cast<std::ptrdiff_t>(length));
  op->PatchCdLabel(&record, chunk.empty() ? nullptr : chunk.data(), static_cast<uint32_t>(length));
  for (size_t i = 0; i < length; ++i) FUZZ_REQUIRE(chunk[i] == iso[i] || IsVolumeId(i));
  // The primary descriptor carries the label, blank-padded.
  const size_t labelBytes = strnlen(record.partitions[0].label, sizeof record.partitions[0].label);
  if (labelBytes && length >= 17 * kIso && chunk[16 * kIso] == 1 &&
      std::memcmp(&chunk[16 * kIso + 1], "CD001", 5) == 0 && chunk[16 * kIso + 6] == 1) {
    for (size_t i = 0; i < 32; ++i)
      FUZZ_REQUIRE(chunk[16 * kIso + 40 + i] ==
                   (i < labelBytes ? static_cast<uint8_t>(record.partitions[0].label[i]) : ' '));
  }
  return 0;
}
