#pragma once
#include <array>
#include <cstdint>

namespace emulator {

// What one disk has served, for benchmarks that compare host time with device time.
struct DiskStats {
  uint64_t commands = 0;
  uint64_t bytesIn = 0;            // device to host
  uint64_t bytesOut = 0;           // host to device
  uint64_t checkConditions = 0;
  uint64_t transportFailures = 0;  // removed, vanished or stalled
  uint64_t nandBusyUs = 0;         // modelled NAND time (page reads, programs, erases)
  std::array<uint64_t, 256> perOpcode{};
};

}  // namespace emulator
