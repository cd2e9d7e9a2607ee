#include "emulator/controller.h"

#include <algorithm>
#include <cstring>

#include "emulator/bootrom.h"
#include "emulator/nandarray.h"

namespace emulator {

namespace {

constexpr uint32_t kA1Bytes = 100;
constexpr uint32_t kA5Bytes = 20;
constexpr uint32_t kMaxDownloadSectors = 64;

}  // namespace

Controller::Controller(const DiskConfig& config) : config_(config), ram_(kRamBytes, 0) {}

std::string Controller::RomSignature() const {
  if (!config_.romSignature.empty()) return config_.romSignature;
  switch (config_.controllerType) {
    case 1: case 2: return "ABCDEFGHJ 20080630v1.00";
    case 3: case 4: return "ABCDEFGHJ 20090501v1.00";
    case 5: case 6: return "ABCDEFGUP 20091115v1.00";
    case 7: case 8: case 11: case 12: return "ABCDEFGUP 20100301v1.00";
    case 9: case 10: return "ABCDEFGHJ 20100315v1.00";
    default: return "UNKNOWN ROM";
  }
}

bool Controller::RomMaskSelect() const {
  return state_ == ControllerState::kRom && RomSignature().rfind("ABCDEFGHJ 20090501", 0) == 0;
}

bool Controller::RamIsProduction() const {
  // A KR3302 v1 scan image reads "302V1" at the variant field too: scan images
  // are told apart by their "HGFEDCBA" identification.
  const char* v = reinterpret_cast<const char*>(ram_.data() + kVariantAt);
  const bool scanIdent = std::memcmp(ram_.data() + kIdentAt, "HGFEDCBA", 8) == 0;
  return !scanIdent && (std::memcmp(v, "A1000", 5) == 0 || std::memcmp(v, "302V1", 5) == 0);
}

bool Controller::RamIsFirstFamilyProduction() const {
  // The first family's parameter table covers the identification (its table
  // bytes 163.. hold flash, code-copy and zone fields), so on the controllers
  // that family produces the code is told by its own header, which no host
  // step patches.
  const bool firstFamilyModel = config_.controllerType >= 1 && config_.controllerType <= 4;
  const bool scanIdent = std::memcmp(ram_.data() + kIdentAt, "HGFEDCBA", 8) == 0;
  return firstFamilyModel && !scanIdent && std::memcmp(ram_.data(), "KR33 CODE IMAGE", 15) == 0;
}

Sense Controller::Identify(const Request& r) {
  if (r.cdbLen != 12 || !r.Zero(1, 11) || !r.In() || r.dataLen == 0 || r.dataLen > 512)
    return sense::kInvalidField;
  uint8_t block[512] = {};
  if (state_ == ControllerState::kRom) {
    const std::string sig = RomSignature();
    std::memcpy(block, sig.data(), std::min<size_t>(sig.size(), kA1Bytes));
  } else if (firstFamilyBoot_) {
    // First-family production firmware keeps its table fields (flash, code
    // copy, zones) where the second family's identification lies, so it
    // reports its identity itself: its model's id, variant and version.
    const char* id = config_.controllerType <= 2 ? "KR3301V1COEA10001.1.5" : "KR3302V1COEA10001.1.5";
    std::memcpy(block, id, std::strlen(id));
  } else {
    std::memcpy(block, ram_.data() + kIdentAt, kA1Bytes);
    // The KR3308 v3 part reports itself over a KR3308 scan image that is not the V2 one.
    if (config_.controllerType == 11 && std::memcmp(block, "HGFEDCBAKR3308", 14) == 0 &&
        std::memcmp(block + 14, "V2", 2) != 0)
      std::memcpy(block, "HGFEDCBAKR3308V3", 16);
  }
  std::memcpy(r.data, block, std::min<uint32_t>(r.dataLen, kA1Bytes));
  if (r.dataLen > kA1Bytes) std::memset(r.data + kA1Bytes, 0, r.dataLen - kA1Bytes);
  return sense::kGood;
}

Sense Controller::ZBlock(const Request& r, bool write) {
  const uint32_t len = r.Be32(2);
  if (!r.Zero(6, 11) || r.dataLen != len || (len != 16 && len != 256 && len != 512) ||
      (write ? !r.Out() : !r.In()))
    return sense::kInvalidField;
  if (state_ != ControllerState::kScan) return sense::kInvalidOpcode;
  if (write) {
    if (len == 16) {
      // The sector map holds 0 (used) or 0xFF (not used) per sector position;
      // any other byte (a list of sector numbers sent in its place) is refused.
      if (std::any_of(r.data, r.data + 16, [](uint8_t b) { return b != 0 && b != 0xFF; }))
        return sense::kInvalidField;
      std::memcpy(map_.data(), r.data, 16);
      mapSet_ = true;
    } else {
      key_.assign(r.data, r.data + len);
      ++keyGeneration_;
    }
    return sense::kGood;
  }
  std::memset(r.data, 0, len);
  if (len == 16) {
    if (mapSet_) std::memcpy(r.data, map_.data(), 16);
  } else if (!key_.empty()) {  // no key latched yet reads as zeros
    std::memcpy(r.data, key_.data(), std::min<size_t>(len, key_.size()));
  }
  return sense::kGood;
}

Sense Controller::WriteMemory(const Request& r) {
  if (r.cdbLen == 12) {
    if (r.B(1) == 0x5A) return ZBlock(r, true);
    if (r.Zero(1, 11) && r.NoData()) return sense::kGood;  // bare form: nothing to load
    const uint32_t n = r.B(7);
    if (!r.Zero(1, 6) || !r.Zero(8, 11) || n == 0 || n > kMaxDownloadSectors ||
        r.dataLen != n * 512 || !r.Out())
      return sense::kInvalidField;
    if (state_ != ControllerState::kRom) return sense::kInvalidOpcode;
    std::memcpy(ram_.data(), r.data, r.dataLen);
    ramLoaded_ = true;
    return sense::kGood;
  }
  const uint32_t addr = r.Be32(2), count = r.Le16(7);
  if (r.cdbLen != 16 || r.B(1) || r.B(6) || !r.Zero(9, 15) || count == 0 ||
      r.dataLen != count * 512 || addr > kRamBytes || r.dataLen > kRamBytes - addr || !r.Out())
    return sense::kInvalidField;
  std::memcpy(ram_.data() + addr, r.data, r.dataLen);
  return sense::kGood;
}

Sense Controller::ReadMemory(const Request& r) {
  if (r.cdbLen == 12) {
    if (r.B(1) == 0x5A) return ZBlock(r, false);
    if (r.Zero(1, 11) && r.NoData()) return sense::kGood;
    const uint32_t n = r.B(7);
    if (!r.Zero(1, 6) || !r.Zero(8, 11) || n == 0 || n > kMaxDownloadSectors ||
        r.dataLen != n * 512 || !r.In())
      return sense::kInvalidField;
    if (state_ != ControllerState::kRom) return sense::kInvalidOpcode;
    std::memcpy(r.data, ram_.data(), r.dataLen);
    return sense::kGood;
  }
  const uint32_t addr = r.Be32(2), count = r.Le16(7);
  if (r.cdbLen != 16 || r.B(1) || r.B(6) || !r.Zero(9, 15) || count == 0 ||
      r.dataLen != count * 512 || addr > kRamBytes || r.dataLen > kRamBytes - addr || !r.In())
    return sense::kInvalidField;
  std::memcpy(r.data, ram_.data() + addr, r.dataLen);
  return sense::kGood;
}

Sense Controller::RunCode(const Request& r, const NandArray& nand, bool& started) {
  started = false;
  if (r.cdbLen != 16 || !r.Zero(1, 7) || !r.Zero(9, 13) || r.B(15) || !r.NoData())
    return sense::kInvalidField;
  const uint8_t param = r.B(8), mode = r.B(14);
  if (param == 0 && mode == 5) {  // prepare: halt the code, enter download mode
    state_ = ControllerState::kRom;
    firstFamilyBoot_ = false;
    return sense::kGood;
  }
  if (param == 1 && mode == 0) {  // start the downloaded code
    if (!ramLoaded_) return sense::kInvalidOpcode;
    const bool firstFamilyCode = !RamIsProduction() && RamIsFirstFamilyProduction();
    const bool production = RamIsProduction() || firstFamilyCode;
    state_ = production ? ControllerState::kProdRam : ControllerState::kScan;
    firstFamilyBoot_ = firstFamilyCode;
    if (config_.clearLatchesOnStart) ClearLatches();
    started = true;
    return sense::kGood;
  }
  if (param == 0 && mode == 0) {  // reset: boot as at power-on
    Boot(nand);
    started = true;
    return sense::kGood;
  }
  return sense::kInvalidField;
}

Sense Controller::FlashStatus(const Request& r) {
  if (r.cdbLen != 12 || !r.Zero(2, 11) || !r.In() || r.dataLen == 0 || r.dataLen > 512)
    return sense::kInvalidField;
  uint32_t chip;
  const uint8_t select = r.B(1);
  if (RomMaskSelect()) {
    if (select == 0 || (select & (select - 1))) return sense::kInvalidField;
    chip = uint32_t(__builtin_ctz(select));
  } else {
    chip = select;
  }
  if (chip > 3) return sense::kInvalidField;
  uint8_t block[kA5Bytes] = {};
  if (chip < config_.chips) {
    const auto& id = config_.flashId;
    const size_t at = id.size() >= 4 * size_t(config_.chips) ? 4 * size_t(chip) : 0;
    for (size_t i = 0; i < 4 && at + i < id.size(); ++i) block[i] = id[at + i];
    if (chip == 0) block[7] = config_.multiChipFlag;
  }
  std::memset(r.data, 0, r.dataLen);
  std::memcpy(r.data, block, std::min<uint32_t>(r.dataLen, kA5Bytes));
  return sense::kGood;
}

void Controller::ClearLatches() {
  geometrySet_ = optionsSet_ = false;
  hostSpp_ = hostPages_ = hostBlocks_ = 0;
  eccMode_ = 0;
  cacheFlag_ = false;
  key_.clear();
  mapSet_ = false;
}

void Controller::Boot(const NandArray& nand) {
  std::fill(ram_.begin(), ram_.end(), 0);
  ramLoaded_ = false;
  state_ = ControllerState::kRom;
  ClearLatches();
  if (BootRom::LoadFromFlash(nand, config_.controllerType, ram_, &firstFamilyBoot_)) {
    ramLoaded_ = true;
    state_ = ControllerState::kProdFlash;
  }
}

}  // namespace emulator
