#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/diskconfig.h"
#include "emulator/wire.h"

namespace emulator {

class NandArray;

// Where the controller's code runs from.
enum class ControllerState {
  kRom,        // S0: boot ROM, download mode
  kScan,       // S1: scan code started from RAM
  kProdRam,    // S2: production code started from RAM by the host
  kProdFlash,  // S3: production firmware booted from the flash
};

// The USB-to-NAND controller: boot ROM, 32 KB RAM, the code it runs and the
// parameters the host latched into it (flash geometry, scan options, the scan
// key and the sector map).
class Controller {
 public:
  static constexpr uint32_t kRamBytes = 32768;
  static constexpr uint32_t kGeometryAt = 561;
  static constexpr uint32_t kTableAt = 572;
  static constexpr uint32_t kIdentAt = 735;   // A1 answer of running code
  static constexpr uint32_t kVariantAt = 746;

  explicit Controller(const DiskConfig& config);

  ControllerState State() const { return state_; }
  bool CodeRunning() const { return state_ != ControllerState::kRom; }
  bool Production() const {
    return state_ == ControllerState::kProdRam || state_ == ControllerState::kProdFlash;
  }
  const uint8_t* Ram() const { return ram_.data(); }
  const uint8_t* Table() const { return ram_.data() + kTableAt; }

  // 0xA1, 0xA2, 0xA3, 0xA4, 0xA5. `started` is set when A4 started or rebooted code.
  Sense Identify(const Request& r);
  Sense WriteMemory(const Request& r);
  Sense ReadMemory(const Request& r);
  Sense RunCode(const Request& r, const NandArray& nand, bool& started);
  Sense FlashStatus(const Request& r);

  // Power-on or reset: boots the production firmware from the flash's system
  // area (S3), else stays in the boot ROM (S0). Either way the latches are gone.
  void Boot(const NandArray& nand);

  // Latched parameters. Each is unset after power-on and reset, and after a
  // code start unless the disk keeps them (DiskConfig::clearLatchesOnStart).
  bool GeometrySet() const { return geometrySet_; }
  uint32_t HostSectorsPerPage() const { return hostSpp_; }
  uint32_t HostPagesPerBlock() const { return hostPages_; }
  uint32_t HostBlocks() const { return hostBlocks_; }
  void SetGeometry(uint32_t spp, uint32_t pages, uint32_t blocks) {
    hostSpp_ = spp; hostPages_ = pages; hostBlocks_ = blocks; geometrySet_ = true;
  }
  bool OptionsSet() const { return optionsSet_; }
  uint8_t EccMode() const { return eccMode_; }
  bool CacheFlag() const { return cacheFlag_; }
  void SetScanOptions(uint8_t ecc, bool cache) { eccMode_ = ecc; cacheFlag_ = cache; optionsSet_ = true; }
  bool KeySet() const { return !key_.empty(); }
  uint8_t KeyByte(uint32_t page) const { return page < key_.size() ? key_[page] : 0; }
  bool SectorUsed(uint32_t s) const { return !mapSet_ || s >= 16 || map_[s] == 0; }
  uint64_t KeyGeneration() const { return keyGeneration_; }

 private:
  std::string RomSignature() const;
  bool RomMaskSelect() const;
  bool RamIsProduction() const;
  bool RamIsFirstFamilyProduction() const;
  Sense ZBlock(const Request& r, bool write);
  void ClearLatches();

  DiskConfig config_;
  ControllerState state_ = ControllerState::kRom;
  std::vector<uint8_t> ram_;
  bool ramLoaded_ = false;
  bool firstFamilyBoot_ = false;  // the code came from a first-family configuration
  bool geometrySet_ = false, optionsSet_ = false;
  uint32_t hostSpp_ = 0, hostPages_ = 0, hostBlocks_ = 0;
  uint8_t eccMode_ = 0;
  bool cacheFlag_ = false;
  std::vector<uint8_t> key_;
  std::array<uint8_t, 16> map_{};
  bool mapSet_ = false;
  uint64_t keyGeneration_ = 0;
};

}  // namespace emulator
