// The ISO image of the first family's autorun disk (COpDisk::WriteCDROM): an
// arbitrary file, the size the settings found for it (right or stale), the
// area's start and size and the CD label (up to 20 bytes, terminated or not)
// from the input; the device may fail any command. What reaches area 0 is the
// file sector by sector (zeros past its end), except the Joliet volume name
// of the first chunk; never past the area; a failed command is never a
// written image.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "firstfamily/opdisk.h"
#include "platform/fuzz/areawrites.h"

namespace {

constexpr uint32_t kIso = 2048;

// The parameter table of the configuration object, where the flow's layout
// step puts the areas; the target places area 0 there itself.
struct TableOf : CCfgImage {
  static uint8_t* Of(CCfgImage& c) { return c.*(&TableOf::paramTable); }
};

void PutBE32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

using CdArea = fuzz::AreaWrites;  // area 0 of the disk

// The Joliet volume name: bytes 40..71 of ISO sector 17, in the first chunk.
bool IsJolietName(size_t at) { return at >= 17 * kIso + 40 && at < 17 * kIso + 72; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::WorkDir();
  const std::vector<uint8_t> label = in.Take(in.Range(0, 20));
  const uint32_t sizeSlack = in.Range(0, 3);       // 0: the size the settings found
  const uint32_t areaSectors = in.Range(0, 1200);  // 0: the area is not there
  const uint32_t areaStart = in.U16();
  const uint32_t failAt = in.Range(0, 40);  // 0: nothing fails
  const std::vector<uint8_t> iso = fuzz::IsoImage(in);
  fuzz::WriteFile("CDROM/image.iso", iso);

  auto op = std::make_unique<COpDisk>();
  PortRecord record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  if (!label.empty()) std::memcpy(record.partitions[0].label, label.data(), label.size());
  std::strcpy(record.partitions[0].filePath, "CDROM\\image.iso");
  const uint32_t found = static_cast<uint32_t>((iso.size() + 511) / 512);
  record.isoSectors = sizeSlack == 0 ? found : found + sizeSlack - 2;
  uint8_t* table = TableOf::Of(op->ConfigObject());
  PutBE32(table + 57, areaStart);
  PutBE32(table + 73, areaSectors - 1);  // its last sector; all ones: not there
  CdArea area(failAt);
  record.hDevice = op->OpenDevice('E');

  const int written = op->WriteCDROM(nullptr, &record);
  FUZZ_REQUIRE(written == 0 || written == 1);
  if (written) {
    FUZZ_REQUIRE(failAt == 0 || failAt > area.commands);
    FUZZ_REQUIRE(record.isoSectors > 0 && record.isoSectors <= found);
    FUZZ_REQUIRE(record.isoSectors <= areaSectors);
    FUZZ_REQUIRE(area.end >= record.isoSectors);
    for (size_t i = 0; i < area.written.size(); ++i) {
      const uint8_t want = i < iso.size() ? iso[i] : 0;
      FUZZ_REQUIRE(area.written[i] == want || IsJolietName(i));
    }
    // A Joliet descriptor at sector 17 carries the label as big-endian
    // 16-bit characters, blank-padded; an ASCII label maps byte for byte.
    const size_t labelBytes =
        strnlen(record.partitions[0].label, sizeof record.partitions[0].label);
    const size_t d = 17 * kIso;
    bool ascii = labelBytes > 0;
    for (size_t i = 0; i < labelBytes; ++i) ascii = ascii && static_cast<uint8_t>(label[i]) < 0x80;
    if (ascii && area.written.size() >= d + 72 && iso.size() >= d + 72 && iso[d] == 2 &&
        std::memcmp(&iso[d + 1], "CD001", 5) == 0) {
      for (size_t i = 0; i < 16; ++i) {
        const uint8_t want = i < labelBytes ? static_cast<uint8_t>(label[i]) : ' ';
        FUZZ_REQUIRE(area.written[d + 40 + 2 * i] == 0 && area.written[d + 41 + 2 * i] == want);
      }
    }
  }
  // Never past the area, whatever the image or the settings' size.
  FUZZ_REQUIRE(area.end <= areaSectors);
  op->CloseDevice(record.hDevice);
  return 0;
}
