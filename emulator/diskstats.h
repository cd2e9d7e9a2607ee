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
  uint64_t transportFailures = 0;  // removed, vanished, stalled or timed out
  uint64_t timeouts = 0;           // commands whose modelled time passed their timeout
  uint64_t nandBusyUs = 0;         // modelled NAND time (page reads, programs, erases)
  std::array<uint64_t, 256> perOpcode{};
};

// Points where the host did something the device accepts but a test may want
// to know about (refused instead when DiskConfig::strictProtocol is set), and
// areas the production firmware refuses in every mode.
struct DiskDiagnostics {
  uint32_t thirdCountMismatches = 0;  // 0xB9 third count (11..12) other than the physical pages per block
  uint32_t lastThirdCount = 0;        // the last such count
  uint32_t logicalOverruns = 0;       // WRITE(10) / 0xBE running past the end of the area (clipped)
  uint32_t noBadBlockTable = 0;       // production firmware found no bad-block table where RAM 544/545 say
  uint32_t capacityOverReported = 0;  // user sectors (table 105) past what the table's good blocks hold
  uint32_t areasPastCapacity = 0;     // areas not presented (any mode): they end past the user sectors
  uint32_t unknownReadOnlyMarks = 0;  // a data area's read-only byte (table 89 + i) neither 0 nor 8
};

}  // namespace emulator
