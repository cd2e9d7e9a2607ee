// Debugging tests of the flash: host data written to every block and read
// back; what differs goes to dump files in the log folder and, as a notice,
// to the operator.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "firstfamily/badtableimage.h"
#include "firstfamily/badtableimage_passes.h"
#include "platform/logfiles.h"
#include "platform/notices.h"

namespace {

constexpr uint8_t kSkippedFill = 0x55;
constexpr uint32_t kShift = 4;
constexpr size_t kShiftRun = 25;  // a run longer than this is a shift, not chance

std::string DumpStem(bool isRead) {
  const std::tm local = platform::LogFiles::LocalNow();
  char when[32];
  std::strftime(when, sizeof when, "%y-%m-%d %H-%M-%S", &local);
  return std::string(when) + (isRead ? "_ReadData" : "_WriteData");
}

// More than 25 bytes in a row that match the pattern 4 bytes further on or
// back: the data came back shifted.
bool ShiftedRun(const std::vector<uint8_t>& read, const std::vector<uint8_t>& pattern) {
  for (int dir = 0; dir < 2; ++dir) {
    size_t run = 0;
    for (size_t i = 0; i + kShift < read.size(); ++i) {
      const bool same = dir == 0 ? read[i] == pattern[i + kShift] : read[i + kShift] == pattern[i];
      run = same ? run + 1 : 0;
      if (run > kShiftRun) return true;
    }
  }
  return false;
}

bool Put(std::FILE* f, const uint8_t* data, size_t bytes) {
  return std::fwrite(data, 1, bytes, f) == bytes;
}

}  // namespace

int CBadTableImage::DumpBlockData(const uint8_t* data, uint32_t sectors, bool isRead) {
  if (!data && sectors) return 0;
  std::FILE* f = platform::LogFiles::Create("LOG\\", DumpStem(isRead), ".bin");
  if (!f) return 0;
  const bool ok = Put(f, data, size_t{sectors} * 512);
  return std::fclose(f) == 0 && ok ? 1 : 0;
}

// Erase every block, write the pattern to every block that erased, then read
// back the blocks at or under the limit (eccCnt). At the first difference
// every block is dumped: the data read (0x55 for a block that is not read)
// and the pattern.
int CBadTableImage::BlocksWithDumps(const Pass& p) {
  const uint32_t sectors = std::min(p.spp * p.pages, 64u);
  const size_t bytes = size_t{sectors} * 512;
  std::vector<uint8_t> pattern(bytes), back(bytes);
  std::vector<uint8_t> odd(size_t{p.chips} * p.blocks);
  FillRandom(pattern.data(), bytes);
  for (uint32_t chip = 0; chip < p.chips; ++chip)
    for (uint32_t block = 0; block < p.blocks; ++block) {
      PassProgress(p, passes::kEraseText, p.Percent(chip, block + 1));
      uint8_t status = 0;
      if (!ReadStatuses(p, chip, block, 1, &status)) return 0;
      odd[size_t{chip} * p.blocks + block] = status & 1;
    }
  auto readable = [&](uint32_t chip, uint32_t block) {
    return !odd[size_t{chip} * p.blocks + block] && *GetLevelRow(chip, block) <= p.eccCnt;
  };
  for (uint32_t chip = 0; chip < p.chips; ++chip)
    for (uint32_t block = 0; block < p.blocks; ++block) {
      PassProgress(p, passes::kWriteText, p.Percent(chip, block + 1));
      // A block that did not erase takes no data.
      if (odd[size_t{chip} * p.blocks + block]) continue;
      if (!WriteBlockData(p, chip, block, pattern.data(), sectors)) return 0;
    }
  bool differs = false;
  for (uint32_t chip = 0; chip < p.chips && !differs; ++chip)
    for (uint32_t block = 0; block < p.blocks && !differs; ++block) {
      PassProgress(p, passes::kAnalyseText, p.Percent(chip, block + 1));
      if (!readable(chip, block)) continue;
      if (!ReadBlockData(p, chip, block, back.data(), sectors)) return 0;
      differs = back != pattern;
    }
  if (!differs) return 1;

  std::FILE* readDump = platform::LogFiles::Create("LOG\\", DumpStem(true), ".bin");
  std::FILE* writeDump = platform::LogFiles::Create("LOG\\", DumpStem(false), ".bin");
  int result = readDump && writeDump ? 1 : 0;
  const std::vector<uint8_t> skipped(bytes, kSkippedFill);
  for (uint32_t chip = 0; chip < p.chips && result; ++chip)
    for (uint32_t block = 0; block < p.blocks && result; ++block) {
      const uint8_t* data = skipped.data();
      if (readable(chip, block)) {
        if (!ReadBlockData(p, chip, block, back.data(), sectors)) result = 0;
        data = back.data();
      }
      if (result && !(Put(readDump, data, bytes) && Put(writeDump, pattern.data(), bytes)))
        result = 0;
    }
  if (readDump && std::fclose(readDump) != 0) result = 0;
  if (writeDump && std::fclose(writeDump) != 0) result = 0;
  return result;
}

// Fresh random data into each block and back until a block answers with
// something else; the finding goes to the operator and the pattern to a dump.
int CBadTableImage::MismatchSearch(const Pass& p) {
  const uint32_t sectors = std::min(p.spp * p.pages, 64u);
  std::vector<uint8_t> pattern(size_t{sectors} * 512), back(pattern.size());
  for (uint32_t chip = 0; chip < p.chips; ++chip)
    for (uint32_t block = 0; block < p.blocks; ++block) {
      PassProgress(p, passes::kBlockText, p.Percent(chip, block + 1));
      uint8_t status = 0;
      if (!ReadStatuses(p, chip, block, 1, &status)) return 0;
      if (status & 1) continue;  // does not erase: takes no data
      FillRandom(pattern.data(), pattern.size());
      if (!WriteBlockData(p, chip, block, pattern.data(), sectors) ||
          !ReadBlockData(p, chip, block, back.data(), sectors))
        return 0;
      if (back == pattern) continue;
      platform::PostNotice(ShiftedRun(back, pattern) ? passes::kShiftFound
                                                     : passes::kMismatchFound);
      DumpBlockData(pattern.data(), sectors, false);
      return 1;
    }
  return 1;
}
