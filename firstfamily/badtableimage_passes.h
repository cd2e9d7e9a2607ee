#pragma once
// What the scan passes of CBadTableImage share inside the firstfamily layer.
#include <cstdint>

#include "firstfamily/badtableimage.h"

namespace passes {

// The members of the pass families.
struct Kind {
  enum : int {
    kErrorData,
    kShuffled,
    kPageRead,
    kExactRead,
    kEightPatterns,
    kThreePhases,
    kRandomPage,
    kTwoPass,
    kSeeded,
    kSeededNoData,
    kModePattern,
    kMarkersOnly,
    kMarkersWithLevels,
  };
};

// Texts of the debugging tests.
inline constexpr const char* kEraseText = "擦除...";
inline constexpr const char* kWriteText = "写数据...";
inline constexpr const char* kAnalyseText = "分析数据...";
inline constexpr const char* kBlockText = "分析块...";
inline constexpr const char* kShiftFound = "找到4字节不匹配的情况!";
inline constexpr const char* kMismatchFound = "发现不匹配数据!";

}  // namespace passes

// One run of a pass: where it sends, whom it tells, and the geometry it walks.
struct CBadTableImage::Pass {
  Handle h = platform::kNoDisk;
  PortRecord* g = nullptr;
  PortMessageSink* hwnd = nullptr;
  uint32_t portIndex = 0;
  uint32_t eccCnt = 0;
  uint32_t chips = 0;
  uint32_t blocks = 0;  // of one chip, at most 65536
  uint32_t pages = 0;   // pageOfBlock
  uint32_t spp = 0;
  uint32_t First(uint32_t block) const { return block * pages; }
  // (chip x blocks + done) of all blocks, per cent.
  int Percent(uint32_t chip, uint32_t done) const {
    return static_cast<int>((uint64_t{chip} * blocks + done) * 100 / (uint64_t{blocks} * chips));
  }
};
