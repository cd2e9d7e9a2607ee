// Random-page passes: one block at a time the controller programs a pattern
// (its own from a seed, or the host's page) and the host reads back the
// block's page values (0xB2) or the page (compared here).
#include <algorithm>
#include <cstring>
#include <vector>

#include "firstfamily/badtableimage.h"
#include "firstfamily/badtableimage_passes.h"

using passes::Kind;

namespace {

constexpr uint32_t kEightLevels = 8;
constexpr uint8_t kPatternMode = 1;  // the mode marker of the host-data page and its read
constexpr uint32_t kPatternBytes = 512;

}  // namespace

int CBadTableImage::RandomPageScan(const Pass& p, int kind) {
  const bool mode = kind == Kind::kModePattern;
  const bool twoPass = kind == Kind::kTwoPass;
  std::vector<uint8_t> values(p.pages), expected(kPatternBytes), back(kPatternBytes);
  auto text = [&] { return mode ? StarText(p) : HistogramText(kEightLevels, false); };

  auto write = [&](uint32_t chip, uint32_t block) -> int {
    const uint8_t c = static_cast<uint8_t>(chip);
    const uint32_t page = p.First(block);
    switch (kind) {
      case Kind::kSeeded:
        return WritePagesMode(p.h, page, c, nullptr, 0, c, passMarker, 1, passSeed);
      case Kind::kSeededNoData: {
        const uint32_t seed = randNum.Draw() << 17 ^ randNum.Draw() << 2 ^ randNum.Draw();
        return WritePagesNoData(p.h, page, c, nullptr, seed, c, 1, 1);
      }
      case Kind::kModePattern: {
        FillRandom(expected.data(), expected.size());
        // The seed bytes as the runtime's draws give them, shifted into place.
        const uint32_t seed = randNum.Draw() << 16 | randNum.Draw() << 8 | randNum.Draw();
        return WritePagesMode(p.h, page, c, expected.data(), 1, c, kPatternMode, 1, seed);
      }
      default:
        return WritePagesRandom(p.h, page, c, nullptr, 0, c);
    }
  };
  // Reads the block back and erases it; its level counts once.
  auto judge = [&](uint32_t chip, uint32_t block) -> int {
    bool mismatch = false;
    if (mode) {
      if (!ReadPageMode(p.h, p.First(block), static_cast<uint8_t>(chip), back.data(),
                        static_cast<uint8_t>(chip), kPatternMode))
        return 0;
      mismatch = back != expected;
    } else {
      if (!ReadPageValues(p, chip, block, values.data())) return 0;
      for (uint32_t k = 0; k < p.pages; ++k) JudgePage(chip, block, p.pages, k, values[k]);
    }
    uint8_t status = 0;
    if (!ReadStatuses(p, chip, block, 1, &status)) return 0;
    if (status & 1 || mismatch)
      MarkPassBad(p, chip, block);
    else
      JudgeBlock(p, chip, block, mode ? kLevels : kEightLevels);
    return 1;
  };

  if (twoPass)
    for (uint32_t chip = 0; chip < p.chips; ++chip)
      for (uint32_t block = 0; block < p.blocks; ++block) {
        PassProgress(p, "Write Data...", p.Percent(chip, block + 1));
        if (!write(chip, block)) return 0;
      }
  for (uint32_t chip = 0; chip < p.chips; ++chip)
    for (uint32_t block = 0; block < p.blocks; ++block) {
      if (!twoPass && !write(chip, block)) return 0;
      if (!judge(chip, block)) return 0;
      PassProgress(p, text(), p.Percent(chip, block + 1));
    }
  return 1;
}
