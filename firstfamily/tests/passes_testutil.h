#pragma once
// A scripted flash for the scan-pass tests: it answers the first family's
// scan commands from per-page error values and per-block erase statuses the
// test sets, keeps the sectors it is sent, and records every command.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "device/portmessages.h"
#include "firstfamily/badtableimage.h"
#include "firstfamily/tests/firstfamily_testutil.h"
#include "platform/clock.h"
#include "platform/scripteddisks.h"

namespace passtest {

using platform::ScriptedDisks;

class PassDevice {
 public:
  explicit PassDevice(uint32_t pagesPerBlock) : pages(pagesPerBlock), scoped_(disks_) {
    platform::SetWaitScale(0);
    disks_.AddLetter('E');
    disks_.SetResponder([this](const ScriptedDisks::Sent& s) { return Answer(s); });
    handle = disks_.OpenLetter('E');
  }

  std::vector<ScriptedDisks::Sent> Sent(uint8_t opcode) const {
    std::vector<ScriptedDisks::Sent> out;
    for (const auto& s : disks_.Log())
      if (s.cdb[0] == opcode) out.push_back(s);
    return out;
  }
  std::vector<ScriptedDisks::Sent> Log() const { return disks_.Log(); }

  platform::DiskHandle handle;
  uint32_t pages;
  // Error value of (chip, page); 0 unless set.
  std::map<std::pair<uint32_t, uint32_t>, uint8_t> values;
  // Erase status of (chip, block); 0xE0 unless set.
  std::map<std::pair<uint32_t, uint32_t>, uint8_t> statuses;
  // Sectors written (0xB4) by (chip, page); reads answer them, 0xFF elsewhere.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> sectors;
  // Spare bytes of (chip, page) for reads of spp + 1 sectors.
  std::map<std::pair<uint32_t, uint32_t>, uint8_t> spareMark;
  uint32_t spp = 4;
  // Changes the data of a read (0xB3/0xB5) of (chip, page).
  std::function<void(uint32_t chip, uint32_t page, std::vector<uint8_t>&)> tamper;
  uint8_t failOpcode = 0;
  uint32_t failAt = 0;  // the n-th command of failOpcode fails (1 = the first)

 private:
  uint8_t Value(uint32_t chip, uint32_t page) const {
    const auto it = values.find({chip, page});
    return it == values.end() ? 0 : it->second;
  }
  ScriptedDisks::Reply Answer(const ScriptedDisks::Sent& s) {
    const uint8_t op = s.cdb[0];
    if (op == failOpcode && ++seen_[op] == failAt) return ScriptedDisks::Sense(3, 0x11, 0);
    const uint32_t address = fftest::Be32(s.cdb.data() + 2) & 0xFFFFFF;
    const uint32_t chip = s.cdb[6] == 0x8F ? s.cdb[1] : s.cdb[6];
    std::vector<uint8_t> data(s.dataLen, 0);
    switch (op) {
      case 0xE2:
        for (uint32_t i = 0; i < fftest::Be16(s.cdb.data() + 7) && i < s.dataLen; ++i)
          data[i] = Value(chip, address + i);
        return ScriptedDisks::Ok(data);
      case 0xB2: {
        const uint32_t left = pages - address % pages;
        std::fill(data.begin(), data.end(), 0xFF);
        for (uint32_t i = 0; i < left && i < s.dataLen; ++i) data[i] = Value(chip, address + i);
        return ScriptedDisks::Ok(data);
      }
      case 0xB0:
        for (uint32_t i = 0; i < s.dataLen; ++i) {
          const auto it = statuses.find({chip, address / pages + i});
          data[i] = it == statuses.end() ? 0xE0 : it->second;
        }
        return ScriptedDisks::Ok(data);
      case 0xB4:
        sectors[{chip, address}] = s.data;
        return ScriptedDisks::Ok();
      case 0xB3:
      case 0xB5: {
        std::fill(data.begin(), data.end(), 0xFF);
        const auto it = sectors.find({chip, address});
        if (it != sectors.end())
          std::copy_n(it->second.begin(), std::min(data.size(), it->second.size()), data.begin());
        const auto mark = spareMark.find({chip, address});
        if (mark != spareMark.end() && s.dataLen == (spp + 1) * 512)
          std::fill(data.begin() + spp * 512, data.end(), mark->second);
        if (tamper) tamper(chip, address, data);
        return ScriptedDisks::Ok(data);
      }
      default:
        return ScriptedDisks::Ok(data);
    }
  }

  platform::ScriptedDisks disks_;
  platform::ScopedDisks scoped_;
  std::map<uint8_t, uint32_t> seen_;
};

// A table object with its tables for the geometry.
struct Table : CBadTableImage {
  explicit Table(const PortRecord& g) { EXPECT_EQ(Init(&g), 1); }
};

inline std::vector<RecordedPortMessage> Progress(const RecordingPortSink& sink) {
  return sink.Messages(WM_PORT_PROGRESS);
}

}  // namespace passtest
