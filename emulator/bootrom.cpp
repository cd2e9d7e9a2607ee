#include "emulator/bootrom.h"

#include <algorithm>
#include <cstring>

#include "emulator/nandarray.h"
#include "emulator/wire.h"

namespace emulator {

namespace {

constexpr uint8_t kSignature[8] = {0x8A, 0xE3, 0x9C, 0x3B, 0x20, 0x07, 0x05, 0x01};
constexpr uint32_t kStrides[] = {556, 528, 512};
// The boot ROM reads the system area with the strongest ECC, the one the host
// writes boot records with.
constexpr uint32_t kRomEcc = 15;
constexpr uint32_t kNoPage = 0xFFFFFFFFu;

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

  // Chip by chip, each in candidate order, as the host places the anchor.
  bool Run(std::vector<uint8_t>& ram) {
    const uint32_t recordBytes = RecordBytes();
    const std::vector<Candidate> candidates = Candidates(type_);
    for (uint32_t chip = 0; chip < nand_.Chips(); ++chip) {
      for (const Candidate& c : candidates) {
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
        std::vector<uint8_t> rec(recordBytes);
        if (!ReadRecord(onChip, page, c.column, rec)) continue;
        if (Valid(rec) && Collect(rec, onChip, ram)) return true;
        if (FromCopy(rec, ram)) return true;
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

  // Reads through the ECC; a page never programmed, or past correction, is no record.
  bool ReadRecord(uint32_t chip, uint32_t page, uint32_t column, std::vector<uint8_t>& rec) const {
    if (!nand_.ValidPage(chip, page) || !nand_.HasData(chip, page) ||
        column + rec.size() > nand_.RawPageBytes())
      return false;
    return nand_.Read(chip, page, column, rec.data(), uint32_t(rec.size()), kRomEcc).Good() &&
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

  bool Valid(const std::vector<uint8_t>& r) const {
    if (std::memcmp(r.data(), kSignature, 8) != 0 || r[16] != 1 || r[17] == 0) return false;
    if (r.size() == 53) return r[51] == 1 && r[52] == Xor(r.data(), 52);
    if (r.size() == 201) return r[199] == 1 && r[200] == Xor(r.data(), 200) && r[18] <= 44;
    return r[51] == 1 && TailValid(r) && r[324] == Xor(r.data(), 324) && r[34] <= 64;
  }

  // A large record names its copy (word at 60: page bits 0..23, chip bits
  // 24..27). The ROM turns to it when the primary's head or code fails; the
  // copy's sector within its page is not fixed, so each one is tried.
  bool FromCopy(const std::vector<uint8_t>& primary, std::vector<uint8_t>& ram) const {
    if (!TailValid(primary)) return false;
    const uint32_t word = LoadBe32(&primary[60]);
    const uint32_t chip = (word >> 24) & 15, page = word & 0xFFFFFF;
    if (word == 0xFFFFFFFFu || !nand_.ValidPage(chip, page)) return false;
    for (uint32_t s = 0; s < nand_.SectorsPerPage(); ++s) {
      std::vector<uint8_t> copy(325);
      if (!ReadRecord(chip, page, s * 556, copy) || copy == primary) continue;
      if (Valid(copy) && Collect(copy, chip, ram)) return true;
    }
    return false;
  }

  struct CodePage {
    uint32_t chip, page, firstSector, sectors;
  };

  bool Collect(const std::vector<uint8_t>& r, uint32_t anchorChip, std::vector<uint8_t>& ram) const {
    std::vector<CodePage> pages;
    uint8_t want;
    if (r.size() == 53 && type_ <= 2) {
      return CollectGroups(r, ram);
    } else if (r.size() == 53) {
      // Types 3, 4: pages `step` apart from the first. The record names no chip:
      // the code chip is the anchor's unless the layout found no room there.
      const uint32_t first = LoadBe32(&r[18]), step = std::max<uint32_t>(1, r[36]);
      for (uint32_t k = 0; k < nand_.Chips(); ++k) {
        const uint32_t chip = k == 0 ? anchorChip : (k <= anchorChip ? k - 1 : k);
        pages.clear();
        for (uint32_t i = 0; i < r[34]; ++i) pages.push_back({chip, first + i * step, 0, r[35]});
        if (Load(pages, r[17], r[50], ram)) return true;
      }
      return false;
    } else if (r.size() == 201) {
      const uint32_t perChip = nand_.Blocks() * nand_.PagesPerBlock();
      for (uint32_t i = 0; i < r[18]; ++i) {
        const uint32_t w = LoadBe32(&r[19 + 4 * i]), a = w & 0xFFFFFF;
        pages.push_back({a / perChip, a % perChip, w >> 28, (w >> 24) & 15});
      }
      want = r[198];
    } else {
      for (uint32_t i = 0; i < r[34]; ++i) {
        const uint32_t w = LoadBe32(&r[68 + 4 * i]);
        pages.push_back({(w >> 24) & 3, w & 0xFFFFFF, (w >> 26) & 7, w >> 29});
      }
      want = r[50];
    }
    return Load(pages, r[17], want, ram);
  }

  // Types 1 and 2: the code lies in groups of m consecutive pages on chip 0
  // (record byte 18 and the words at 22.. name each group's first page, 34 is
  // m, 35 the sectors per page, 36 the number of groups). Every group holds the
  // whole code page by page; position j is read from the first group whose page
  // j reads, so that together the groups cover the pages a single one lacks.
  bool CollectGroups(const std::vector<uint8_t>& r, std::vector<uint8_t>& ram) const {
    const uint32_t n = r[17], m = r[34], s = r[35], groups = std::min<uint32_t>(r[36], 4);
    if (!s || !m || uint64_t(m) * s < n || s * 512 > nand_.RawPageBytes()) return false;
    std::vector<uint32_t> first;
    for (uint32_t i = 0; i < std::max<uint32_t>(groups, 1); ++i) {
      const uint32_t a = LoadBe32(&r[18 + 4 * i]);
      if (a != kNoPage) first.push_back(a);
    }
    const uint32_t positions = (n + s - 1) / s;
    std::vector<uint8_t> code(size_t(positions) * s * 512);
    for (uint32_t j = 0; j < positions; ++j) {
      bool got = false;
      for (uint32_t a : first) {
        const uint32_t page = a + j;
        if (!nand_.ValidPage(0, page) || !nand_.HasData(0, page)) continue;
        if (nand_.Read(0, page, 0, code.data() + size_t(j) * s * 512, s * 512, kRomEcc).Good()) {
          got = true;
          break;
        }
      }
      if (!got) return false;
    }
    if (Xor(code.data(), n * 512) != r[50]) return false;
    ram.assign(std::max<size_t>(ram.size(), 32768), 0);
    std::memcpy(ram.data(), code.data(), n * 512);
    return true;
  }

  // Where the sectors of a page start is the writer's stride; take the one whose code checks.
  bool Load(const std::vector<CodePage>& pages, uint32_t n, uint8_t want, std::vector<uint8_t>& ram) const {
    for (uint32_t stride : kStrides) {
      std::vector<uint8_t> code;
      bool ok = true;
      for (const CodePage& p : pages) {
        const uint32_t bytes = p.sectors * 512, column = p.firstSector * stride;
        if (!p.sectors || !nand_.ValidPage(p.chip, p.page) || !nand_.HasData(p.chip, p.page) ||
            column + bytes > nand_.RawPageBytes()) {
          ok = false;
          break;
        }
        const size_t at = code.size();
        code.resize(at + bytes);
        if (!nand_.Read(p.chip, p.page, column, code.data() + at, bytes, kRomEcc).Good()) {
          ok = false;
          break;
        }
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
