#include "emulator/bootrom.h"

#include <algorithm>
#include <cstring>

#include "emulator/nandarray.h"
#include "emulator/wire.h"

namespace emulator {

namespace {

constexpr uint8_t kSignature[8] = {0x8A, 0xE3, 0x9C, 0x3B, 0x20, 0x07, 0x05, 0x01};
constexpr uint32_t kNoPage = 0xFFFFFFFFu;
constexpr uint32_t kMaxCodeSectors = 64;  // 32 KB of RAM
constexpr uint32_t kSeries910 = 255;

uint8_t Xor(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

bool Large(int type) { return type >= 5 && type != 9 && type != 10; }
bool Sector910(int type) { return type == 9 || type == 10; }

// Where the ROM reads a code page: `sectors` sectors from a byte column.
struct CodePage {
  uint32_t chip, page, column, sectors;
};

// The anchor candidate page addresses of a controller type, in the order the
// ROM tries them (4096 for types 1..8, 11, 12; 11 x 255 for types 9, 10).
std::vector<uint32_t> Candidates(int type) {
  std::vector<uint32_t> out;
  if (Large(type) && type >= 7) {
    // 2, then per series of 512 the series' step; after a series' last
    // candidate the next series' step.
    const uint32_t steps[] = {47, 89, 139, 283, 571, 1151, 2297, 4603};
    uint32_t a = 2;
    for (uint32_t j = 0; j < 4096; ++j) {
      out.push_back(a);
      a += steps[std::min<uint32_t>(j / 512 + (j % 512 == 511 ? 1 : 0), 7)];
    }
  } else if (Sector910(type)) {
    const uint32_t steps[] = {37, 73, 131, 179, 277, 423, 547, 811, 1069, 1543, 2081};
    uint32_t a = 0;
    for (uint32_t s = 0; s < 11; ++s)
      for (uint32_t n = 0; n < kSeries910; ++n, a += steps[s]) out.push_back(a);
  } else {
    // 31, then + 32; the step doubles at the end of each series of 512, before
    // it is added. Types 3..6 lower every odd-indexed candidate by 1.
    uint32_t a = 31, step = 32;
    for (uint32_t j = 0; j < 4096; ++j) {
      out.push_back(type >= 3 && (j & 1) ? a - 1 : a);
      if (j % 512 == 511) step *= 2;
      a += step;
    }
  }
  return out;
}

class Loader {
 public:
  Loader(const NandArray& n, int t) : nand_(n), type_(t), mode_(n.SectorsPerPage() == 1 ? 1 : 3) {}

  // Chip by chip, each in candidate order, as the host places the anchor
  // (types 9/10: the address runs over all chips).
  bool Run(std::vector<uint8_t>& ram) {
    const std::vector<uint32_t> candidates = Candidates(type_);
    const uint32_t R = nand_.PagesPerBlock(), perChip = nand_.Blocks() * R;
    for (uint32_t chip = 0; chip < nand_.Chips(); ++chip) {
      for (uint32_t j = 0; j < candidates.size(); ++j) {
        const uint32_t a = candidates[j];
        uint32_t onChip = chip, page;
        if (Sector910(type_)) {
          if (chip != 0) return false;
          onChip = a / perChip;
          page = a % perChip;
          if (onChip >= nand_.Chips()) continue;
        } else {
          page = (a / R) % nand_.Blocks() * R + a % R;
        }
        for (uint32_t column : Columns(j)) {
          std::vector<uint8_t> rec(RecordBytes());
          if (!ReadRecord(onChip, page, column, rec)) continue;
          stride_ = Sector910(type_) && (j / kSeries910) % 2 ? NandArray::kNarrowStride : NandArray::kStride;
          if (Valid(rec) && Collect(rec, onChip, ram)) return true;
          if (FromCopy(rec, ram)) return true;
        }
      }
    }
    return false;
  }

 private:
  uint32_t RecordBytes() const {
    if (type_ <= 4) return 53;
    return Sector910(type_) ? 201 : 325;
  }

  // Byte columns of the record at candidate j: types 7, 8, 11, 12 sector
  // j mod 3; types 9, 10 the candidate's sector in the series' stride (below
  // number 16 the sector depends on the sector map the ROM does not know, so
  // every position is tried); the others sector 0.
  std::vector<uint32_t> Columns(uint32_t j) const {
    if (Sector910(type_)) {
      static constexpr uint32_t kTable[] = {0, 1, 2, 5, 6, 11, 14, 15};
      const uint32_t series = j / kSeries910, n = j % kSeries910;
      const uint32_t stride = series % 2 ? NandArray::kNarrowStride : NandArray::kStride;
      std::vector<uint32_t> out;
      if (n >= 16) {
        if (kTable[n & 7] < nand_.SectorsPerPage()) out.push_back(kTable[n & 7] * stride);
      } else {
        for (uint32_t s = 0; s < nand_.SectorsPerPage() && s <= 14; ++s) out.push_back(s * stride);
      }
      return out;
    }
    if (Large(type_) && type_ >= 7) return {(j % 3) * NandArray::kStride};
    return {0};
  }

  bool Read(uint32_t chip, uint32_t page, uint32_t column, uint8_t* dst, uint32_t len) const {
    return nand_.ValidPage(chip, page) && nand_.HasData(chip, page) &&
           nand_.Read(chip, page, column, dst, len, mode_, 0).Good();
  }

  bool ReadRecord(uint32_t chip, uint32_t page, uint32_t column, std::vector<uint8_t>& rec) const {
    return Read(chip, page, column, rec.data(), uint32_t(rec.size())) &&
           std::memcmp(rec.data(), kSignature, 8) == 0;
  }

  // The tail of a large record (copy word and code-page words) has its own XOR
  // at 64, so it can be trusted when the head is damaged.
  static bool TailValid(const std::vector<uint8_t>& r) {
    if (r.size() != 325 || LoadBe32(&r[52]) != 0x751C63C4 || LoadBe32(&r[56]) != 0x20091015)
      return false;
    std::vector<uint8_t> tail(r.begin() + 52, r.begin() + 324);
    tail[64 - 52] = 0;
    return r[64] == Xor(tail.data(), tail.size());
  }

  static bool Valid(const std::vector<uint8_t>& r) {
    if (std::memcmp(r.data(), kSignature, 8) != 0 || r[16] != 1 || r[17] == 0 ||
        r[17] > kMaxCodeSectors)
      return false;
    if (r.size() == 53) return r[51] == 1 && r[52] == Xor(r.data(), 52);
    if (r.size() == 201) return r[199] == 1 && r[200] == Xor(r.data(), 200) && r[18] <= 44;
    return r[51] == 1 && TailValid(r) && r[324] == Xor(r.data(), 324) && r[34] <= 64;
  }

  // A large record names its copy (word at 60: page bits 0..23, chip bits
  // 24..27). The ROM turns to it when the primary's head or code fails; the
  // copy's sector within its page is not fixed, so each one is tried.
  bool FromCopy(const std::vector<uint8_t>& primary, std::vector<uint8_t>& ram) {
    if (!TailValid(primary)) return false;
    const uint32_t word = LoadBe32(&primary[60]);
    const uint32_t chip = (word >> 24) & 15, page = word & 0xFFFFFF;
    if (word == kNoPage || !nand_.ValidPage(chip, page)) return false;
    stride_ = NandArray::kStride;
    for (uint32_t s = 0; s < nand_.SectorsPerPage(); ++s) {
      std::vector<uint8_t> copy(325);
      if (!ReadRecord(chip, page, s * NandArray::kStride, copy) || copy == primary) continue;
      if (Valid(copy) && Collect(copy, chip, ram)) return true;
    }
    return false;
  }

  bool Collect(const std::vector<uint8_t>& r, uint32_t anchorChip, std::vector<uint8_t>& ram) const {
    const uint32_t n = r[17];
    std::vector<CodePage> pages;
    if (r.size() == 53 && type_ <= 2) return CollectGroups(r, ram);
    if (r.size() == 53) {
      // Types 3, 4: pages `step` apart from the first. The record names no chip:
      // the code chip is the anchor's unless the layout found no room there.
      const uint32_t first = LoadBe32(&r[18]), S = r[35], step = std::max<uint32_t>(1, r[36]);
      if (!S || uint64_t(r[34]) * S < n) return false;
      for (uint32_t k = 0; k < nand_.Chips(); ++k) {
        const uint32_t chip = k == 0 ? anchorChip : (k <= anchorChip ? k - 1 : k);
        pages.clear();
        for (uint32_t i = 0; i < r[34]; ++i) pages.push_back({chip, first + i * step, 0, S});
        if (Load(pages, n, r[50], ram)) return true;
      }
      return false;
    }
    if (r.size() == 201) {
      const uint32_t perChip = nand_.Blocks() * nand_.PagesPerBlock();
      for (uint32_t i = 0; i < r[18]; ++i) {
        const uint32_t w = LoadBe32(&r[19 + 4 * i]), a = w & 0xFFFFFF;
        pages.push_back({a / perChip, a % perChip, (w >> 28) * stride_, (w >> 24) & 15});
      }
      return Load(pages, n, r[198], ram);
    }
    for (uint32_t i = 0; i < r[34]; ++i) {
      const uint32_t w = LoadBe32(&r[68 + 4 * i]);
      pages.push_back({(w >> 24) & 3, w & 0xFFFFFF, ((w >> 26) & 7) * NandArray::kStride, w >> 29});
    }
    return Load(pages, n, r[50], ram);
  }

  // Types 1 and 2 (emulator/README.md): groups of m pages on chip 0; position
  // j of the code comes from the first group whose page j reads.
  bool CollectGroups(const std::vector<uint8_t>& r, std::vector<uint8_t>& ram) const {
    const uint32_t n = r[17], m = r[34], S = r[35], groups = std::min<uint32_t>(r[36], 4);
    const uint32_t positions = S ? (n + S - 1) / S : 0;
    if (!S || S > 4 || S > nand_.SectorsPerPage() || !groups || m < positions) return false;
    std::vector<uint32_t> first;
    for (uint32_t i = 0; i < groups; ++i)
      if (LoadBe32(&r[18 + 4 * i]) != kNoPage) first.push_back(LoadBe32(&r[18 + 4 * i]));
    std::vector<uint8_t> code(size_t(n) * 512);
    for (uint32_t j = 0; j < positions; ++j) {
      const uint32_t sectors = std::min(S, n - j * S);
      const bool got = std::any_of(first.begin(), first.end(), [&](uint32_t a) {
        return Read(0, a + j, 0, code.data() + size_t(j) * S * 512, sectors * 512);
      });
      if (!got) return false;
    }
    return Finish(code, n, r[50], ram);
  }

  // Reads the pages in order until n sectors are in.
  bool Load(const std::vector<CodePage>& pages, uint32_t n, uint8_t want, std::vector<uint8_t>& ram) const {
    std::vector<uint8_t> code;
    for (const CodePage& p : pages) {
      if (code.size() >= size_t(n) * 512) break;
      const uint32_t sectors = std::min<uint32_t>(p.sectors, n - uint32_t(code.size() / 512));
      if (!p.sectors) return false;
      const size_t at = code.size();
      code.resize(at + size_t(sectors) * 512);
      if (!Read(p.chip, p.page, p.column, code.data() + at, sectors * 512)) return false;
    }
    return code.size() == size_t(n) * 512 && Finish(code, n, want, ram);
  }

  static bool Finish(const std::vector<uint8_t>& code, uint32_t n, uint8_t want, std::vector<uint8_t>& ram) {
    if (Xor(code.data(), size_t(n) * 512) != want) return false;
    ram.assign(std::max<size_t>(ram.size(), 32768), 0);
    std::memcpy(ram.data(), code.data(), size_t(n) * 512);
    return true;
  }

  const NandArray& nand_;
  int type_;
  uint8_t mode_;
  uint32_t stride_ = NandArray::kStride;  // of the record found last (types 9/10)
};

}  // namespace

bool BootRom::LoadFromFlash(const NandArray& nand, int controllerType, std::vector<uint8_t>& ram) {
  if (controllerType < 1 || controllerType > 12) return false;
  return Loader(nand, controllerType).Run(ram);
}

// ---- the first family's boot record ----

uint32_t BootRom::FindFirstFamilyRecord(const NandArray& nand, int controllerType) {
  if (controllerType < 1 || controllerType > 4) return kNoPage;
  const uint8_t mode = nand.SectorsPerPage() == 1 ? 1 : 3;
  const uint32_t R = nand.PagesPerBlock();
  const std::vector<uint32_t> candidates = Candidates(controllerType);
  for (uint32_t chip = 0; chip < nand.Chips(); ++chip)
    for (uint32_t a : candidates) {
      const uint32_t page = (a / R) % nand.Blocks() * R + a % R;
      uint8_t r[53];
      if (!nand.HasData(chip, page) || !nand.Read(chip, page, 0, r, sizeof r, mode, 0).Good())
        continue;
      if (std::memcmp(r, kSignature, 8) == 0 && r[10] == 0 && r[11] == 0 && r[16] == 1 &&
          r[51] == 0 && r[52] == Xor(r, 52))
        return chip << 24 | page;
    }
  return kNoPage;
}

}  // namespace emulator
