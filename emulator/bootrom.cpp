#include "emulator/bootrom.h"

#include <algorithm>
#include <cstring>

#include "emulator/nandarray.h"
#include "emulator/wire.h"

namespace emulator {

namespace {

constexpr uint8_t kSignature[8] = {0x8A, 0xE3, 0x9C, 0x3B, 0x20, 0x07, 0x05, 0x01};
constexpr uint32_t kStrides[] = {556, 528, 512};

uint8_t Xor(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

struct Candidate {
  uint32_t chip;      // kAnyChip: the address runs over all chips
  uint32_t address;
  uint32_t column;
};
constexpr uint32_t kAnyChip = ~0u;

// Candidate addresses of one controller family, with the byte column of the record.
std::vector<Candidate> Candidates(int type) {
  std::vector<Candidate> out;
  if (type >= 7 && type != 9 && type != 10) {  // 7, 8, 11, 12
    const uint32_t steps[] = {47, 89, 139, 283, 571, 1151, 2297, 4603};
    uint32_t a = 2;
    for (uint32_t j = 0; j < 4096; ++j) {
      out.push_back({0, a, (j % 3) * 556});
      a += steps[std::min<uint32_t>(j / 512 + (j % 512 == 511 ? 1 : 0), 7)];
    }
  } else if (type == 9 || type == 10) {
    const uint32_t steps[] = {37, 73, 131, 179, 277, 423, 547, 811, 1069, 1543, 2081};
    const uint32_t table[] = {0, 1, 2, 5, 6, 11, 14, 15};
    uint32_t a = 0;
    for (uint32_t s = 0; s < 11; ++s)
      for (uint32_t n = 0; n < 255; ++n, a += steps[s]) {
        const uint32_t sector = n < 16 ? 0 : table[n & 7];
        out.push_back({kAnyChip, a, sector * ((s & 1) ? 528u : 556u)});
      }
  } else {  // 1..6: 31, then + 32, the step doubling after each 512
    uint32_t a = 31, step = 32;
    for (uint32_t j = 0; j < 4096; ++j) {
      const uint32_t lowered = (type >= 3 && (j & 1)) ? a - 1 : a;
      out.push_back({0, lowered, 0});
      a += step;
      if (j % 512 == 511) step *= 2;
    }
  }
  return out;
}

class Loader {
 public:
  Loader(const NandArray& n, int t) : nand_(n), type_(t) {}

  bool Run(std::vector<uint8_t>& ram) {
    const uint32_t recordBytes = RecordBytes();
    for (const Candidate& c : Candidates(type_)) {
      for (uint32_t chip = 0; chip < nand_.Chips(); ++chip) {
        uint32_t page;
        uint32_t onChip = chip;
        if (c.chip == kAnyChip) {
          const uint64_t block = c.address / nand_.PagesPerBlock();
          if (chip != 0) break;  // the address names the chip itself
          onChip = uint32_t(block / nand_.Blocks());
          if (onChip >= nand_.Chips()) continue;
          page = uint32_t(block % nand_.Blocks()) * nand_.PagesPerBlock() + c.address % nand_.PagesPerBlock();
        } else {
          page = (c.address / nand_.PagesPerBlock()) % nand_.Blocks() * nand_.PagesPerBlock() +
                 c.address % nand_.PagesPerBlock();
        }
        if (!nand_.HasData(onChip, page) || c.column + recordBytes > nand_.RawPageBytes()) continue;
        std::vector<uint8_t> rec(recordBytes);
        nand_.ReadRaw(onChip, page, c.column, rec.data(), recordBytes);
        if (Valid(rec) && Collect(rec, onChip, ram)) return true;
      }
    }
    return false;
  }

 private:
  uint32_t RecordBytes() const {
    if (type_ <= 4) return 53;
    if (type_ == 9 || type_ == 10) return 201;
    return 325;
  }

  bool Valid(const std::vector<uint8_t>& r) const {
    if (std::memcmp(r.data(), kSignature, 8) != 0 || r[16] != 1 || r[17] == 0) return false;
    if (r.size() == 53) return r[51] == 1 && r[52] == Xor(r.data(), 52);
    if (r.size() == 201) return r[199] == 1 && r[200] == Xor(r.data(), 200) && r[18] <= 44;
    std::vector<uint8_t> tail(r.begin() + 52, r.begin() + 324);
    tail[64 - 52] = 0;
    return r[51] == 1 && LoadBe32(&r[52]) == 0x751C63C4 && LoadBe32(&r[56]) == 0x20091015 &&
           r[64] == Xor(tail.data(), tail.size()) && r[324] == Xor(r.data(), 324) && r[34] <= 64;
  }

  struct CodePage {
    uint32_t chip, page, firstSector, sectors;
  };

  bool Collect(const std::vector<uint8_t>& r, uint32_t anchorChip, std::vector<uint8_t>& ram) const {
    std::vector<std::vector<CodePage>> copies(1);
    uint8_t want;
    if (r.size() == 53 && type_ <= 2) {
      // Types 1, 2: each copy is a run of consecutive pages on chip 0; try them in turn.
      copies.clear();
      for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t first = LoadBe32(&r[18 + 4 * i]);
        if (first == 0xFFFFFFFFu) continue;
        copies.emplace_back();
        for (uint32_t j = 0; j < r[34]; ++j) copies.back().push_back({0, first + j, 0, r[35]});
      }
      want = r[50];
    } else if (r.size() == 53) {  // types 3, 4: pages `step` apart from the first on the anchor chip
      const uint32_t first = LoadBe32(&r[18]), step = std::max<uint32_t>(1, r[36]);
      for (uint32_t i = 0; i < r[34]; ++i) copies[0].push_back({anchorChip, first + i * step, 0, r[35]});
      want = r[50];
    } else if (r.size() == 201) {
      const uint32_t perChip = nand_.Blocks() * nand_.PagesPerBlock();
      for (uint32_t i = 0; i < r[18]; ++i) {
        const uint32_t w = LoadBe32(&r[19 + 4 * i]), a = w & 0xFFFFFF;
        copies[0].push_back({a / perChip, a % perChip, w >> 28, (w >> 24) & 15});
      }
      want = r[198];
    } else {
      for (uint32_t i = 0; i < r[34]; ++i) {
        const uint32_t w = LoadBe32(&r[68 + 4 * i]);
        copies[0].push_back({(w >> 24) & 3, w & 0xFFFFFF, (w >> 26) & 7, w >> 29});
      }
      want = r[50];
    }
    for (const auto& pages : copies)
      if (Load(pages, r[17], want, ram)) return true;
    return false;
  }

  // Where the sectors of a page start is the writer's stride; take the one whose code checks.
  bool Load(const std::vector<CodePage>& pages, uint32_t n, uint8_t want, std::vector<uint8_t>& ram) const {
    for (uint32_t stride : kStrides) {
      std::vector<uint8_t> code;
      bool ok = true;
      for (const CodePage& p : pages) {
        const uint32_t bytes = p.sectors * 512, column = p.firstSector * stride;
        if (!p.sectors || !nand_.ValidPage(p.chip, p.page) || column + bytes > nand_.RawPageBytes()) {
          ok = false;
          break;
        }
        const size_t at = code.size();
        code.resize(at + bytes);
        nand_.ReadRaw(p.chip, p.page, column, code.data() + at, bytes);
        if (code.size() >= n * 512) break;
      }
      if (!ok || code.size() < n * 512 || Xor(code.data(), n * 512) != want) continue;
      ram.assign(std::max<size_t>(ram.size(), 32768), 0);
      std::memcpy(ram.data(), code.data(), n * 512);
      return true;
    }
    return false;
  }

  const NandArray& nand_;
  int type_;
};

}  // namespace

bool BootRom::LoadFromFlash(const NandArray& nand, int controllerType, std::vector<uint8_t>& ram) {
  if (controllerType < 1 || controllerType > 12) return false;
  return Loader(nand, controllerType).Run(ram);
}

}  // namespace emulator
