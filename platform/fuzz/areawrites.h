#pragma once
// Shared by the CD-image fuzz targets of both families: drive E: whose 0xBE
// writes are kept by sector, any other command taken, and the n-th command
// failed when the input asks for it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/fuzz/fuzzinput.h"

namespace fuzz {

struct AreaWrites {
  explicit AreaWrites(uint32_t failAt) : failAt(failAt), scoped(disks) {
    disks.AddLetter('E');
    disks.SetResponder([this](const platform::ScriptedDisks::Sent& s) { return Answer(s); });
  }
  platform::ScriptedDisks::Reply Answer(const platform::ScriptedDisks::Sent& s) {
    if (++commands == failAt) return platform::ScriptedDisks::Sense(4, 0x0C, 0);
    if (!s.cdb.empty() && s.cdb[0] == 0xBE) {
      const uint32_t lba = uint32_t(s.cdb[2]) << 24 | s.cdb[3] << 16 | s.cdb[4] << 8 | s.cdb[5];
      const uint32_t count = uint32_t(s.cdb[7]) << 8 | s.cdb[8];
      FUZZ_REQUIRE(s.dir == platform::kDataOut && count > 0 && s.data.size() == count * 512u);
      end = std::max<uint64_t>(end, uint64_t{lba} + count);
      if (written.size() < end * 512) written.resize(end * 512, 0);
      std::memcpy(written.data() + uint64_t{lba} * 512, s.data.data(), s.data.size());
    }
    return platform::ScriptedDisks::Ok();
  }
  uint32_t failAt;
  uint32_t commands = 0;
  uint64_t end = 0;
  std::vector<uint8_t> written;
  platform::ScriptedDisks disks;
  platform::ScopedDisks scoped;
};

}  // namespace fuzz
