#pragma once
// Shared by the layout tests: a working state of the shape a test names, with
// the page list and the scores MarkGoodPages leaves (every block good).
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "scan/tests/sector_test_support.h"

namespace layouttest {

class LayoutTest : public sectortest::WorkingState {
 protected:
  void Shape(uint32_t type, uint32_t chips, uint32_t blocks, uint32_t pages, uint32_t spp,
             std::vector<uint8_t> list = {}) {
    Make(chips, blocks, pages, spp);
    std::memset(img->tableImage, 0xFF, sizeof img->tableImage);
    port.controllerType = type;
    port.eccMode = 2;
    if (list.empty()) {
      list.resize(pages);
      std::iota(list.begin(), list.end(), uint8_t{0});
    }
    std::copy(list.begin(), list.end(), img->pageList);
    img->pageListLength = static_cast<uint16_t>(list.size());
    ASSERT_EQ(img->MarkGoodPages(nullptr, &port), 0);
  }
  void Bad(uint32_t chip, uint32_t block) {
    img->blockStatus[chip][block] = CBadTableImage_PB::kStatusBad;
    std::memset(img->scores[chip][block], 0xFF, port.realPageOfBlock);
  }
  std::vector<uint32_t> Words(uint32_t at, uint32_t n) const {
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < n; ++i) w.push_back(img->ImageU32(at + 4 * i));
    return w;
  }
  static std::vector<uint32_t> Run(uint32_t first, uint32_t n) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
  }
};

}  // namespace layouttest
