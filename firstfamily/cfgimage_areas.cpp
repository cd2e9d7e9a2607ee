// The first family's area map: up to four areas of the user sectors in the
// parameter table. The normal disk is the second family's own; the encrypted,
// autorun and boot disks place their areas their own way.
#include <algorithm>
#include <limits>

#include "firstfamily/cfgimage.h"
#include "production/areamap.h"

namespace {

constexpr int64_t kMB = 2048;
constexpr int64_t kToolSectors = 2048;  // the smallest tool disk, and the fixed PART1 of some branches
constexpr uint8_t kReadOnly = 8;
constexpr uint8_t kCdType = 0x58, kCdFlag = 0xB2;

bool MidRate(uint32_t rate) { return rate != 0 && rate != 1000; }

class Layout {
 public:
  Layout(uint8_t* table, const PortRecord* r)
      : t_(table), e_(r->partitions), rate_(std::min<uint32_t>(r->partRate, 1000)) {}

  // Area i read-only when entry k is (exactly 1 where only 1 counts).
  void Flag(int i, int k, bool exactlyOne = false) {
    const uint8_t v = e_[k].readOnly;
    if (exactlyOne ? v == 1 : v != 0) t_[89 + i] = kReadOnly;
  }
  void Type(int i, int k) { t_[53 + i] = static_cast<uint8_t>(e_[k].partType); }
  void Mode(uint8_t areasAfterFirst) {
    t_[44] = areasAfterFirst;
    for (uint8_t i = 0; i <= areasAfterFirst; ++i) t_[93 + i] = i;
  }
  uint32_t Rate() const { return rate_; }
  uint8_t* Table() { return t_; }

 private:
  uint8_t* t_;
  const PortPartition* e_;
  uint32_t rate_;
};

// Disk type 1: area 0 the tool disk (entry 0), area 1 PART2 (entry 1), area
// 2 PART1 (entry 2).
void EncryptedAreas(Layout& l, const PortRecord* r, int64_t total, AreaSizes& a) {
  const int64_t cd = int64_t{r->sdCapacity} * kMB;
  int64_t a0 = cd > kToolSectors && cd < total ? cd : kToolSectors, a1;
  l.Table()[89] = kReadOnly;
  if (!r->part1CapacityCheck) {
    l.Flag(1, 1);
    l.Flag(2, 2);
    if (l.Rate() == 1000) {
      l.Mode(1);
      a1 = total - a0 - kToolSectors;
    } else if (l.Rate() != 0) {
      l.Mode(1);
      a1 = (total - a0) / 1000 * l.Rate();
    } else {
      l.Table()[94] = 1;  // order 0, 1 with one area
      a1 = kToolSectors;
    }
    a0 = RoundDownToMB(a0);
  } else if (r->part1Capacity != 0) {
    const int64_t part1 = int64_t{r->part1Capacity} * kMB;
    l.Flag(2, 0);
    if (part1 < total - a0) {
      l.Flag(1, 1);
      l.Mode(1);
      a1 = part1;
    } else {
      a1 = kToolSectors;
    }
  } else {
    l.Flag(2, 0);
    l.Flag(1, 1);
    l.Mode(1);
    a1 = total - a0 - std::max<int64_t>(total * 10 / 1000, kToolSectors);
  }
  a.size[0] = a0;
  a.size[1] = RoundDownToMB(a1);
  a.size[2] = RoundDownToMB(total - a0 - a.size[1]);
}

// Disk type 2: area 0 the CD image (entry 0), then PART1 (entry 1) and
// PART2 (entry 2). A CD area that leaves the disk no room fails.
bool AutorunAreas(Layout& l, const PortRecord* r, int64_t total, int64_t blockSectors,
                  AreaSizes& a) {
  const int64_t iso = r->isoSectors, cd = int64_t{r->sdCapacity} * kMB;
  if (blockSectors == 0 || iso > total || cd >= total) return false;
  int64_t a0 = iso == 0 ? blockSectors : (iso + blockSectors - 1) / blockSectors * blockSectors;
  if (cd > a0) a0 = cd;
  if (a0 >= total) return false;
  uint8_t* t = l.Table();
  t[53] = kCdType;
  t[89] = kCdFlag;
  t[90] = 0;
  a.size[0] = a0;
  if (r->part1CapacityCheck) {
    const int64_t part1 = int64_t{r->part1Capacity} * kMB;
    if (r->part1Capacity != 0 && part1 < total - a0) {
      l.Flag(1, 0);
      l.Flag(2, 1);
      l.Mode(2);
      a.size[1] = part1;
      a.size[2] = RoundDownToMB(total - a0 - part1);
    } else {
      l.Flag(1, r->part1Capacity == 0 ? 1 : 0);
      l.Mode(1);
      a.size[1] = total - a0;
    }
  } else if (MidRate(l.Rate())) {
    l.Type(1, 1);
    l.Type(2, 2);
    l.Flag(1, 1);
    l.Flag(2, 2);
    l.Mode(2);
    a.size[1] = (total - a0) / 1000 * l.Rate();
    a.size[2] = total - a0 - a.size[1];
  } else {
    l.Type(1, 1);
    l.Flag(1, 1);
    l.Mode(1);
    a.size[1] = total - a0;
    a.start2Zero = true;
  }
  std::fill(t + 97, t + 100, 0);
  return true;
}

// Disk type 3: area 0 PART1 (entry 0, the boot area), area 1 PART2 (entry 1).
void BootAreas(Layout& l, const PortRecord* r, int64_t total, AreaSizes& a) {
  uint8_t* t = l.Table();
  auto one = [&](int k, bool exactlyOne) {
    l.Type(0, k);
    l.Flag(0, k, exactlyOne);
    a.size[0] = total;
  };
  if (!r->part1CapacityCheck) {
    if (MidRate(l.Rate())) {
      l.Type(0, 0);
      l.Type(1, 1);
      l.Flag(0, 0, true);
      l.Flag(1, 1, true);
      l.Mode(1);
      const int64_t a0 = total / 1000 * l.Rate();
      a.size[0] = RoundDownToMB(a0);
      a.size[1] = RoundDownToMB(total - a0);
    } else {
      one(l.Rate() == 1000 ? 0 : 1, true);
    }
    if (r->rebootType == 1) t[53] = 0;
    return;
  }
  const int64_t part1 = int64_t{r->part1Capacity} * kMB;
  if (r->part1Capacity == 0) {
    one(1, false);
  } else if (part1 < total) {
    l.Type(0, 0);
    l.Type(1, 1);
    l.Flag(0, 0);
    l.Flag(1, 1);
    l.Mode(1);
    a.size[0] = part1;
    a.size[1] = RoundDownToMB(total - part1);
  } else {
    one(0, false);
  }
}

}  // namespace

uint64_t CCfgImage::AreaBlockSectors(const PortRecord* port) {
  uint64_t s = uint64_t{port->pageOfBlock} * port->sectorsPerPage;
  if (port->scanLevel == 21) s >>= 1;
  return s;
}

int CCfgImage::SetPartitionLayout(PortRecord* port) {
  if (!port) return 0;
  uint8_t* t = paramTable;
  StoreBE16(t + 160, port->pageOfBlock);
  const uint64_t s = AreaBlockSectors(port);
  const int64_t total = static_cast<int64_t>(uint64_t{capacity} * s);

  Layout layout(t, port);
  AreaSizes a;
  switch (port->diskType) {
    case 0:
      BuildNormalAreaMap(t, port, total, a);
      break;
    case 1:
      EncryptedAreas(layout, port, total, a);
      break;
    case 2:
      if (!AutorunAreas(layout, port, total, static_cast<int64_t>(s), a)) return 0;
      break;
    case 3:
      BootAreas(layout, port, total, a);
      break;
    default:
      break;  // no layout of its own: every area stays empty
  }
  if (!AreasFit(a, total)) return 0;
  WriteAreaBounds(t, a);

  // Chip fields; family 1 keeps them as running sums.
  const bool sums = port->controllerFamily == 1;
  uint8_t runs = 0;
  uint64_t blocks = 0;
  for (int i = 1; i <= 3; ++i) {
    runs = static_cast<uint8_t>(sums ? runs + port->chipFirstRun[i] : port->chipFirstRun[i]);
    blocks = sums ? blocks + port->chipUsableBlocks[i] : port->chipUsableBlocks[i];
    t[128 + i] = runs;
    StoreBE32(t + 132 + 4 * (i - 1),
              static_cast<uint32_t>(std::min<uint64_t>(blocks * s, std::numeric_limits<uint32_t>::max())));
  }
  return 1;
}
