#pragma once
// A small model of the scan firmware for the scan tests: it answers the
// commands of the block scan from a known error table, the way the device
// side reports them (key XOR on the wire, 0xFF for untested blocks, 0xF1 for
// a failed erase, factory markers read with 0xAF), and is strict about the
// CDB bytes the scan must send.
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "device/portrecord.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/scripteddisks.h"
#include <gtest/gtest.h>

namespace scantest {

using platform::ScriptedDisks;

struct ScanDeviceModel {
  uint32_t chips = 1, blocks = 4, rowPages = 8, pages = 8, sectors = 4;
  // errors[(c * blocks + b) * rowPages + p]: bit errors of each page.
  std::vector<uint8_t> errors;
  std::vector<bool> eraseFails;       // per block (any chip): erase status 0xF1
  std::vector<bool> tested;           // per chip/block: programmed since the last erase
  std::map<uint64_t, uint8_t> spare;  // (chip, page, column) -> raw byte; default 0xFF
  std::vector<uint8_t> key;           // latched scan key
  std::vector<uint8_t> pageData;      // what 0xB3 returns (default all 0xFF)
  uint32_t failOpcode = 0;            // fail the n-th command of this opcode
  uint32_t failAt = 0;
  uint32_t vanishAt = 0;              // the n-th command overall fails at transport level
  uint32_t commands = 0;
  std::map<uint8_t, uint32_t> seen;
  bool corruptKey = false;
  uint32_t patternSectors = 0;        // sectors of the 0xB1 pattern stream received

  void Resize() {
    errors.assign(static_cast<size_t>(chips) * blocks * rowPages, 0);
    eraseFails.assign(blocks, false);
    tested.assign(static_cast<size_t>(chips) * blocks, false);
  }
  uint8_t& Err(uint32_t c, uint32_t b, uint32_t p) {
    return errors[(static_cast<size_t>(c) * blocks + b) * rowPages + p];
  }
  static uint64_t SpareKey(uint32_t c, uint32_t page, uint32_t column) {
    return (static_cast<uint64_t>(c) << 56) | (static_cast<uint64_t>(page) << 24) | column;
  }
  void MarkFactoryBad(uint32_t c, uint32_t b, uint32_t column, uint8_t value = 0x00) {
    for (uint32_t p : {b * rowPages, b * rowPages + 1, b * rowPages + pages - 1})
      spare[SpareKey(c, p, column)] = value;
  }

  static uint32_t BE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  static uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

  ScriptedDisks::Reply Bad() { return ScriptedDisks::Sense(5, 0x24, 0); }

  ScriptedDisks::Reply Answer(const ScriptedDisks::Sent& s) {
    const uint8_t* cdb = s.cdb.data();
    const uint8_t op = cdb[0];
    if (++commands == vanishAt) return ScriptedDisks::TransportFailure();
    if (op == failOpcode && ++seen[op] == failAt) return ScriptedDisks::Sense(3, 0x11, 0);
    const uint32_t address = s.cdb.size() >= 6 ? BE32(cdb + 2) : 0;
    switch (op) {
      case 0xB9:
        if (cdb[1] == 0 || BE16(cdb + 2) == 0 || BE16(cdb + 9) == 0) return Bad();
        return ScriptedDisks::Ok();
      case 0xEC:
        return ScriptedDisks::Ok();
      case 0xA2:
        if (cdb[1] != 'Z') return Bad();
        key = s.data;
        return ScriptedDisks::Ok();
      case 0xA3: {
        if (cdb[1] != 'Z') return Bad();
        std::vector<uint8_t> back = key;
        if (corruptKey && !back.empty()) back[0] ^= 1;
        return ScriptedDisks::Ok(back);
      }
      case 0xB0: {  // erase with status
        if (address % rowPages != 0 || cdb[1] != 1) return Bad();
        const uint32_t b = address / rowPages;
        if (b >= blocks) return Bad();
        const uint8_t chip = cdb[6];
        if (chip != 0x8F && chip >= chips) return Bad();
        for (uint32_t c = 0; c < chips; ++c)
          if (chip == 0x8F || chip == c) {
            tested[c * blocks + b] = false;
            for (uint32_t p = 0; p < rowPages; ++p)
              for (auto it = spare.lower_bound(SpareKey(c, b * rowPages + p, 0));
                   it != spare.end() && it->first < SpareKey(c, b * rowPages + p + 1, 0);)
                it = spare.erase(it);
          }
        return ScriptedDisks::Ok({static_cast<uint8_t>(eraseFails[b] ? 0xF1 : 0xE0)});
      }
      case 0xB1: {
        if (cdb[1] == 1 && cdb[6] == 0x8F && cdb[9] == 0 && s.dataLen > 0) {  // pattern stream
          if (address != 0 || BE16(cdb + 7) * 512u != s.dataLen) return Bad();
          patternSectors += BE16(cdb + 7);
          std::fill(tested.begin(), tested.end(), true);
          return ScriptedDisks::Ok();
        }
        if (cdb[1] != 1 || cdb[6] != 0x8F || cdb[9] != 0xAB || cdb[10] != 0xAB || cdb[11] != 5 ||
            cdb[12] != 0 || s.dataLen != 0 || address % rowPages != 0)
          return Bad();
        const uint32_t b = address / rowPages;
        if (b >= blocks) return Bad();
        for (uint32_t c = 0; c < chips; ++c) tested[c * blocks + b] = true;
        return ScriptedDisks::Ok();
      }
      case 0xC4: {
        if (cdb[6] != 0x8F || BE16(cdb + 7) != 1 || s.dataLen != 512) return Bad();
        const uint32_t b = address / rowPages;
        if (b >= blocks) return Bad();
        for (uint32_t c = 0; c < chips; ++c) tested[c * blocks + b] = true;
        return ScriptedDisks::Ok(std::vector<uint8_t>(512, 0));
      }
      case 0xE2: {
        const uint32_t length = BE16(cdb + 7);
        const uint8_t chip = cdb[6];
        if (cdb[1] != 0 || cdb[9] != 0xAB || cdb[10] != 0xAB || length != s.dataLen ||
            chip >= chips || address % rowPages != 0 || length != pages)
          return Bad();
        const uint32_t b = address / rowPages;
        if (b >= blocks) return Bad();
        std::vector<uint8_t> out(length);
        for (uint32_t p = 0; p < length; ++p) {
          const uint8_t k = p < key.size() ? key[p] : 0;
          const bool flagged = k & 0x80;
          const uint8_t v = tested[chip * blocks + b] && !flagged ? Err(chip, b, p) : 0xFF;
          out[p] = v ^ k;
        }
        return ScriptedDisks::Ok(out);
      }
      case 0xAF: {
        const uint32_t length = BE16(cdb + 7);
        const uint32_t column = BE32(cdb + 9);
        const uint8_t chip = cdb[6];
        if (cdb[1] != 0 || chip >= chips || length != s.dataLen) return Bad();
        std::vector<uint8_t> out(length, 0xFF);
        for (uint32_t i = 0; i < length; ++i) {
          auto it = spare.find(SpareKey(chip, address, column + i));
          if (it != spare.end()) out[i] = it->second;
        }
        return ScriptedDisks::Ok(out);
      }
      case 0xB3: {
        const uint16_t count = BE16(cdb + 7);
        if (count * 512u != s.dataLen || cdb[2] >= chips) return Bad();
        std::vector<uint8_t> out = pageData;
        out.resize(s.dataLen, 0xFF);
        return ScriptedDisks::Ok(out);
      }
      default:
        return ScriptedDisks::Sense(5, 0x20, 0);
    }
  }
};

// A port record for the model's geometry, with a scripted disk opened on it.
inline PortRecord MakePort(const ScanDeviceModel& m) {
  PortRecord r{};
  r.sectorsPerPage = m.sectors;
  r.sectorsPerPageCfg = static_cast<uint8_t>(m.sectors);
  r.pageOfBlock = m.pages;
  r.realPageOfBlock = m.rowPages;
  r.cellType = m.rowPages != m.pages ? 3 : 0;
  r.blockOfChips = m.blocks;
  r.chipsNum = m.chips;
  r.cycleTime = 2;
  r.eccMode = 2;
  r.eccCnt = 8;
  r.controllerType = 5;
  r.portIndex = 3;
  r.badTableBlock = 0xFFFFFFFF;
  r.pageModelId = -1;
  return r;
}

// A private program folder (settings file, Log, "c:\" files) per test.
inline std::string FreshFolder(const std::string& name) {
  namespace fs = std::filesystem;
  static const unsigned run = std::random_device{}();
  const fs::path dir = fs::temp_directory_path() /
                       ("dupler_scan_" + name + "_" + std::to_string(run));
  fs::remove_all(dir);
  fs::create_directories(dir / "CFG");
  return dir.string() + "/";
}

// Points the program folder and the drive root ("c:\") at a fresh folder for
// the life of a test; declare it before any object that reads the settings.
struct ProgramFolder {
  std::string path;
  ProgramFolder() {
    platform::SetWaitScale(0);
    path = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    platform::Paths::SetProgramDir(path);
    platform::Paths::SetDriveRoot(path + "c/");
  }
  ~ProgramFolder() {
    platform::Paths::SetProgramDir("");
    platform::Paths::SetDriveRoot("");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace scantest
