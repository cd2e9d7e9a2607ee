/*
 * Opens the FAT12, FAT16 or FAT32 volume on a disk and copies local files and folders into it,
 * sending SCSI READ(10) and WRITE(10) through Disks() in chunks of at most 128 sectors. Open
 * checks sector 0 for a boot sector or else takes the first partition entry, and ReadLayout
 * derives the geometry and keeps the cluster-describing part of the first FAT in memory.
 * Allocation and freeing change only that copy and record its dirty sectors, while file data and
 * folder entries go to disk at once. Flush must follow the copies: until it writes every FAT copy
 * and the FSInfo counts, the disk's own FAT is unchanged.
 */
#include "platform/fatvolume.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/clock.h"

namespace platform {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kChunkSectors = 128;  // what one READ(10) / WRITE(10) carries

uint32_t Le16(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// READ(10) / WRITE(10) of count (<= 128) sectors; good only with all-zero sense.
bool Transfer(DiskHandle h, bool write, uint64_t lba, uint32_t count, uint8_t* data) {
  // READ(10) carries a 32-bit block address, so a run reaching past it is refused before any
  // command is built.
  if (lba + count > 0xFFFFFFFFull) return false;
  uint8_t cdb[10] = {uint8_t(write ? 0x2A : 0x28), 0};
  for (int i = 0; i < 4; ++i) cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
  cdb[7] = uint8_t(count >> 8);
  cdb[8] = uint8_t(count);
  uint8_t sense[kSenseBytes] = {};
  if (!Disks().SendCdb(h, cdb, sizeof cdb, write ? kDataOut : kDataIn, data, count * kSector,
                       kCdbTimeoutMs, sense))
    return false;
  // Success needs the sense key (low nibble of byte 2) and the additional sense code and qualifier
  // (bytes 12 and 13) all zero, even when the command itself went through.
  return (sense[2] & 0x0F) == 0 && sense[12] == 0 && sense[13] == 0;
}

// The modification time of a file as FAT stores it: date << 16 | time, local time.
uint32_t FatStamp(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  std::time_t t = std::time(nullptr);
  if (!ec) {
    const auto sys = std::chrono::file_clock::to_sys(written);
    t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  }
  static std::mutex localtimeLock;  // std::localtime shares one buffer
  std::lock_guard<std::mutex> hold(localtimeLock);
  const std::tm* tm = std::localtime(&t);
  // FAT keeps the year as an offset from 1980 in seven bits, so only tm_year 80..207 (1980 to
  // 2107) fits; any other time gets the earliest stamp.
  if (!tm || tm->tm_year < 80 || tm->tm_year > 207) return 0x00210000;  // 1980-01-01 00:00
  const uint32_t date =
      uint32_t(tm->tm_year - 80) << 9 | uint32_t(tm->tm_mon + 1) << 5 | tm->tm_mday;
  // Seconds go in two-second steps: 14:30:46 packs as 14<<11 | 30<<5 | 23 = 0x73D7.
  const uint32_t time = uint32_t(tm->tm_hour) << 11 | uint32_t(tm->tm_min) << 5 | tm->tm_sec / 2;
  return date << 16 | time;
}

// As the system does after the disk changed its medium: TEST UNIT READY
// polled while the disk answers that it is becoming ready (02/04/01), for at
// most 10 s; any other answer leaves it to the reads. False when the disk is
// gone or still not ready.
bool WaitUntilReady(DiskHandle h) {
  for (int poll = 0; poll < 100; ++poll) {
    const uint8_t cdb[16] = {0x00};  // TEST UNIT READY, 6 bytes sent
    uint8_t sense[kSenseBytes] = {};
    if (!Disks().SendCdb(h, cdb, 6, kDataIn, nullptr, 0, kCdbTimeoutMs, sense)) return false;
    if ((sense[2] & 0x0F) != 0x02 || sense[12] != 0x04 || sense[13] != 0x01) return true;
    SleepMs(100);
  }
  return false;
}

}  // namespace

FatVolume::~FatVolume() {
  if (handle_ != kNoDisk) Disks().Close(handle_);
}

bool FatVolume::Read(uint64_t lba, uint32_t count, uint8_t* out) {
  // Chunks of at most 128 sectors: 300 sectors go as 128, 128 and 44, and the first failing chunk
  // stops the rest.
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(count - done, kChunkSectors);
    if (!Transfer(handle_, false, lba + done, n, out + uint64_t(done) * kSector)) return false;
    done += n;
  }
  return true;
}

bool FatVolume::Write(uint64_t lba, uint32_t count, const uint8_t* in) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(count - done, kChunkSectors);
    if (!Transfer(handle_, true, lba + done, n,
                  const_cast<uint8_t*>(in) + uint64_t(done) * kSector))
      return false;
    done += n;
  }
  return true;
}

bool FatVolume::IsBootSector(const uint8_t* s) {
  // Requires the 0x55 0xAA signature, a jump byte, 512-byte sectors, a power-of-two cluster size
  // (8 passes, 6 fails since 6 & 5 = 4), and non-zero reserved-sector and FAT counts.
  const uint32_t c = s[13];
  return s[510] == 0x55 && s[511] == 0xAA && (s[0] == 0xEB || s[0] == 0xE9) &&
         Le16(s + 11) == kSector && c != 0 && (c & (c - 1)) == 0 && Le16(s + 14) != 0 && s[16] != 0;
}

bool FatVolume::Open(char letter) { return Open(letter, {}); }

bool FatVolume::Open(char letter, const std::function<bool(DiskHandle)>& accept) {
  if (handle_ != kNoDisk) return false;
  handle_ = Disks().OpenLetter(letter);
  if (handle_ == kNoDisk) return false;
  // accept runs before any command, so a refused disk receives nothing, not even TEST UNIT READY.
  if (accept && !accept(handle_)) {
    Disks().Close(handle_);
    handle_ = kNoDisk;
    return false;
  }
  uint8_t sector[kSector];
  if (!WaitUntilReady(handle_) || !Read(0, 1, sector)) return false;
  if (!IsBootSector(sector)) {
    // A partition table: the volume of its first entry.
    const uint8_t* e = sector + 446;
    // The first partition entry starts at byte 446, with its type at offset 4 and its start sector
    // at offset 8; only the common FAT12, FAT16 and FAT32 type codes are taken.
    const uint8_t type = e[4];
    const bool fat = type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C ||
                     type == 0x0E;
    if (sector[510] != 0x55 || sector[511] != 0xAA || !fat || Le32(e + 8) == 0) return false;
    start_ = Le32(e + 8);
    if (!Read(start_, 1, sector) || !IsBootSector(sector)) return false;
  }
  return ReadLayout(sector);
}

bool FatVolume::ReadLayout(const uint8_t* b) {
  clusterSectors_ = b[13];
  reservedSectors_ = Le16(b + 14);
  fatCount_ = b[16];
  rootEntries_ = Le16(b + 17);
  // A zero 16-bit total or FAT size means the 32-bit field at offset 32 or 36 holds the value.
  const uint32_t total = Le16(b + 19) ? Le16(b + 19) : Le32(b + 32);
  fatSectors_ = Le16(b + 22) ? Le16(b + 22) : Le32(b + 36);
  // Rounded up to whole sectors: 512 root entries of 32 bytes give 32 sectors; FAT32 has none.
  const uint32_t rootSectors = (rootEntries_ * 32 + kSector - 1) / kSector;
  const uint64_t system = reservedSectors_ + uint64_t(fatCount_) * fatSectors_ + rootSectors;
  if (fatSectors_ == 0 || system >= total) return false;
  firstDataSector_ = uint32_t(system);
  clusters_ = (total - firstDataSector_) / clusterSectors_;
  // The FAT type follows from the cluster count alone.
  fatBits_ = clusters_ < 4085 ? 12 : clusters_ < 65525 ? 16 : 32;
  if (fatBits_ == 32) {
    // FAT32 keeps its root in a cluster chain and FAT12/16 need a fixed root area; either mismatch
    // is refused.
    if (rootEntries_ != 0) return false;
    rootCluster_ = Le32(b + 44);
    if (rootCluster_ < 2 || rootCluster_ > clusters_ + 1) return false;
    fsInfoSector_ = Le16(b + 48);
  } else if (rootEntries_ == 0) {
    return false;
  }
  // Only the part of the FAT that describes clusters is read and kept.
  const uint64_t bytes = (uint64_t(clusters_) + 2) * fatBits_ / 8 + 1;
  const uint32_t sectors = uint32_t((bytes + kSector - 1) / kSector);
  if (sectors > fatSectors_) return false;
  fat_.assign(uint64_t(sectors) * kSector, 0);
  if (!Read(start_ + reservedSectors_, sectors, fat_.data())) return false;
  freeCount_ = 0;
  // The free count comes from the FAT itself; the count stored in FSInfo is not read.
  for (uint32_t c = 2; c < clusters_ + 2; ++c) freeCount_ += GetFat(c) == 0;
  if (fsInfoSector_) {
    uint8_t info[kSector];
    if (!Read(start_ + fsInfoSector_, 1, info)) return false;
    const bool valid = Le32(info) == 0x41615252 && Le32(info + 484) == 0x61417272 &&
                       Le32(info + 508) == 0xAA550000;
    if (!valid) fsInfoSector_ = 0;
  }
  return true;
}

uint32_t FatVolume::GetFat(uint32_t c) const {
  switch (fatBits_) {
    case 12: {
      // FAT12 packs two entries in three bytes: entry c starts at byte c + c/2, an even entry
      // takes the word's low 12 bits and an odd one its high 12 (c = 5: byte 7, shifted right by
      // 4).
      const uint32_t at = c + c / 2;
      const uint32_t v = Le16(fat_.data() + at);
      return c & 1 ? v >> 4 : v & 0xFFF;
    }
    case 16:
      return Le16(fat_.data() + 2 * c);
    default:
      return Le32(fat_.data() + 4 * c) & 0x0FFFFFFF;
  }
}

void FatVolume::SetFat(uint32_t c, uint32_t value) {
  uint32_t at = 0, length = 0;
  switch (fatBits_) {
    case 12: {
      at = c + c / 2;
      length = 2;
      uint32_t v = Le16(fat_.data() + at);
      // Only this entry's 12 bits change; the nibble it shares with its neighbour is kept.
      v = c & 1 ? (v & 0x000F) | (value & 0xFFF) << 4 : (v & 0xF000) | (value & 0xFFF);
      fat_[at] = uint8_t(v);
      fat_[at + 1] = uint8_t(v >> 8);
      break;
    }
    case 16:
      at = 2 * c;
      length = 2;
      fat_[at] = uint8_t(value);
      fat_[at + 1] = uint8_t(value >> 8);
      break;
    default:
      at = 4 * c;
      length = 4;
      // The top four bits are reserved and kept.
      PutLe32(fat_.data() + at, (Le32(fat_.data() + at) & 0xF0000000) | (value & 0x0FFFFFFF));
      break;
  }
  // Both ends are marked because an entry may straddle two sectors: FAT12 entry 341 sits at bytes
  // 511 and 512, in sectors 0 and 1.
  dirtyFatSectors_.insert(at / kSector);
  dirtyFatSectors_.insert((at + length - 1) / kSector);
}

uint32_t FatVolume::EndMark() const {
  return fatBits_ == 12 ? 0xFFF : fatBits_ == 16 ? 0xFFFF : 0x0FFFFFFF;
}

// The top eight values end a chain: 0xFF8 and above on FAT12, 0xFFF8 on FAT16, 0x0FFFFFF8 on
// FAT32.
bool FatVolume::IsEnd(uint32_t v) const { return v >= (EndMark() & ~7u); }

std::vector<uint32_t> FatVolume::Chain(uint32_t first) const {
  // Follows the links from first until a value that is no data cluster number; first = 0 gives an
  // empty chain.
  std::vector<uint32_t> chain;
  // A chain never holds more clusters than the volume: a loop ends here.
  for (uint32_t c = first; c >= 2 && c < clusters_ + 2 && chain.size() <= clusters_; c = GetFat(c))
    chain.push_back(c);
  return chain;
}

bool FatVolume::Allocate(uint32_t count, std::vector<uint32_t>& clusters) {
  clusters.clear();
  if (count > freeCount_) return false;
  // The scan starts at nextFree_, wraps from the last cluster back to 2 and looks at each cluster
  // at most once.
  uint32_t c = nextFree_ < 2 || nextFree_ >= clusters_ + 2 ? 2 : nextFree_;
  for (uint32_t looked = 0; clusters.size() < count && looked < clusters_; ++looked) {
    if (GetFat(c) == 0) clusters.push_back(c);
    c = c + 1 < clusters_ + 2 ? c + 1 : 2;
  }
  if (clusters.size() < count) return false;
  // Found clusters, not necessarily adjacent, are linked in the order found with the end mark
  // last: finding 7 and 9 sets 7 to 9 and 9 to the end mark.
  for (size_t i = 0; i < clusters.size(); ++i)
    SetFat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : EndMark());
  freeCount_ -= count;
  nextFree_ = c;
  return true;
}

void FatVolume::FreeChain(uint32_t first) {
  for (uint32_t c : Chain(first)) {
    SetFat(c, 0);
    ++freeCount_;
  }
}

uint64_t FatVolume::ClusterLba(uint32_t cluster) const {
  // With start_ 2048, the data area at sector 100 and 8 sectors per cluster, cluster 5 lies at
  // 2048 + 100 + 24 = 2172.
  return start_ + firstDataSector_ + uint64_t(cluster - 2) * clusterSectors_;
}

bool FatVolume::Flush() {
  if (handle_ == kNoDisk) return false;
  // Each dirty sector is written at the same offset in every FAT copy.
  for (uint32_t s : dirtyFatSectors_)
    for (uint32_t copy = 0; copy < fatCount_; ++copy)
      if (!Write(start_ + reservedSectors_ + uint64_t(copy) * fatSectors_ + s, 1,
                 fat_.data() + uint64_t(s) * kSector))
        return false;
  // Cleared only once every copy was written, so after a failure the next Flush writes those
  // sectors again.
  dirtyFatSectors_.clear();
  if (fsInfoSector_) {
    uint8_t info[kSector];
    // Read and rewritten, so that only the free count (offset 488) and the next free cluster
    // (offset 492) change.
    if (!Read(start_ + fsInfoSector_, 1, info)) return false;
    PutLe32(info + 488, freeCount_);
    PutLe32(info + 492, nextFree_);
    if (!Write(start_ + fsInfoSector_, 1, info)) return false;
  }
  return true;
}

bool FatVolume::CopyIntoRoot(const std::filesystem::path& source) {
  if (handle_ == kNoDisk) return false;
  // FAT32's root is an ordinary chain; on FAT12/16 cluster 0 tells LoadDir to use the fixed root
  // area.
  return CopyInto(fatBits_ == 32 ? rootCluster_ : 0, source);
}

bool FatVolume::CopyInto(uint32_t dirCluster, const std::filesystem::path& source) {
  std::u16string name;
  if (!LongName(source.filename().string(), name)) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(source, ec);
  if (ec) return false;
  Dir dir;
  // The folder is read fresh for each item, so entries added by earlier copies into the same
  // folder are seen.
  if (!LoadDir(dirCluster, dir)) return false;
  const uint32_t stamp = FatStamp(source);
  if (std::filesystem::is_directory(status)) return CopyFolder(dir, source, name, stamp);
  if (std::filesystem::is_regular_file(status)) return CopyFile(dir, source, name, stamp);
  return false;  // neither a file nor a folder
}

bool FatVolume::CopyFile(Dir& dir, const std::filesystem::path& source, const std::u16string& name,
                         uint32_t stamp) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(source, ec);
  if (ec || size > 0xFFFFFFFFull) return false;
  const uint64_t clusterBytes = uint64_t(clusterSectors_) * kSector;
  // 10000 bytes with 4096-byte clusters need 3 clusters; an empty file needs none and is given
  // first cluster 0.
  const uint64_t needed = (size + clusterBytes - 1) / clusterBytes;
  Entry old;
  const bool exists = Find(Entries(dir), name, &old);
  if (exists && old.IsFolder()) return false;
  // The old content makes room for the new; a file that does not fit leaves
  // the old one as it was.
  const size_t oldClusters = exists ? Chain(old.cluster).size() : 0;
  if (needed > uint64_t(freeCount_) + oldClusters) return false;
  // Freed before allocating, so the new content may reuse the old clusters.
  if (exists) FreeChain(old.cluster);
  std::vector<uint32_t> clusters;
  if (!Allocate(uint32_t(needed), clusters)) return false;
  if (!WriteData(source, size, clusters)) return false;
  const uint32_t first = clusters.empty() ? 0 : clusters[0];
  // An existing entry keeps its names and its place; only its cluster, size, stamps and archive
  // bit change.
  if (exists) return UpdateEntry(dir, old, first, uint32_t(size), stamp);
  if (AddEntry(dir, name, kArchive, first, uint32_t(size), stamp, nullptr)) return true;
  FreeChain(first);  // no name for it: its clusters stay free
  return false;
}

bool FatVolume::WriteData(const std::filesystem::path& source, uint64_t size,
                          const std::vector<uint32_t>& clusters) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return false;
  const uint32_t clusterBytes = clusterSectors_ * kSector;
  std::vector<uint8_t> run;
  uint64_t left = size;
  // Clusters that follow each other go out in one transfer.
  for (size_t i = 0; i < clusters.size();) {
    // A run grows while cluster numbers follow on and it stays within 128 sectors: at 8 sectors
    // per cluster, up to 16 clusters go in one write.
    size_t n = 1;
    while (i + n < clusters.size() && clusters[i + n] == clusters[i] + n &&
           (n + 1) * clusterSectors_ <= kChunkSectors)
      ++n;
    // Zero-filled first, so the space after the file's last byte in its last cluster is written as
    // zeros.
    run.assign(n * clusterBytes, 0);
    const uint64_t take = std::min<uint64_t>(left, run.size());
    if (!in.read(reinterpret_cast<char*>(run.data()), std::streamsize(take))) return false;
    left -= take;
    if (!Write(ClusterLba(clusters[i]), uint32_t(n) * clusterSectors_, run.data())) return false;
    i += n;
  }
  return left == 0;
}

bool FatVolume::CopyFolder(Dir& dir, const std::filesystem::path& source,
                           const std::u16string& name, uint32_t stamp) {
  Entry entry;
  if (Find(Entries(dir), name, &entry)) {
    if (!entry.IsFolder() || entry.cluster < 2) return false;
  } else {
    // A new folder: one zeroed cluster with its "." and ".." entries.
    std::vector<uint32_t> cluster;
    if (!Allocate(1, cluster)) return false;
    std::vector<uint8_t> bytes(uint64_t(clusterSectors_) * kSector, 0);
    // A folder made directly in the root gets 0 as its '..' cluster, on every FAT type.
    const uint32_t parent = dir.cluster == rootCluster_ ? 0 : dir.cluster;
    PutDotEntries(bytes.data(), cluster[0], parent, stamp);
    // If writing the cluster or adding the entry fails, the cluster goes back to the free count.
    if (!Write(ClusterLba(cluster[0]), clusterSectors_, bytes.data()) ||
        !AddEntry(dir, name, kFolder, cluster[0], 0, stamp, &entry)) {
      FreeChain(cluster[0]);
      return false;
    }
  }
  std::error_code ec;
  std::vector<std::filesystem::path> items;
  for (const auto& item : std::filesystem::directory_iterator(source, ec))
    items.push_back(item.path());
  if (ec) return false;
  // Sorted, so the order of copying does not depend on the order of the directory listing.
  std::sort(items.begin(), items.end());
  for (const auto& item : items)
    if (!CopyInto(entry.cluster, item)) return false;
  return true;
}

}  // namespace platform
