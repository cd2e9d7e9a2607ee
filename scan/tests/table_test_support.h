#pragma once
// Shared by the table-block, system-area and reload tests: a working state on
// an emulated disk whose scan firmware runs, with every block good, a page
// list and the scores MarkGoodPages leaves, and wire-side reads of what the
// host wrote.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "device/portmessages.h"
#include "emulator/faultplan.h"
#include "scan/tests/sector_test_support.h"

namespace tabletest {

using emulator::Fault;

class TableState : public sectortest::EmulatorState {
 protected:
  // A disk of this shape; list: the usable pages of a block (empty: all).
  void Start(emulator::DiskConfig config, std::vector<uint8_t> list = {}) {
    // A fresh disk and working state (the transport of the last one is
    // restored first, so that the new one is the one in use).
    scoped.reset();
    raw.reset();
    disk.reset();
    img = std::make_unique<CBadTableImage_PB>();
    Boot(config);
    if (list.empty()) {
      list.resize(config.pagesPerBlock);
      std::iota(list.begin(), list.end(), uint8_t{0});
    }
    SetPageList(list);
    // The geometry and the scan options, as the table step sends them first.
    ASSERT_EQ(img->SetFlashParam(handle, static_cast<uint8_t>(config.sectorsPerPage),
                                 static_cast<uint16_t>(config.pagesPerBlock),
                                 static_cast<uint16_t>(config.blocksPerChip), 1, 0, 0, 0, 0, 1,
                                 static_cast<uint16_t>(config.pagesPerBlock), 0),
              1);
    img->SetFlashParams(&port, static_cast<uint8_t>(port.eccMode), 0, 1, 1);
    for (uint32_t i = 0; i < sizeof img->pageBuffers; ++i)
      img->pageBuffers[i] = static_cast<uint8_t>(i * 13 + 7);
  }
  void SetPageList(const std::vector<uint8_t>& list) {
    std::copy(list.begin(), list.end(), img->pageList);
    img->pageListLength = static_cast<uint16_t>(list.size());
    img->SetImageU16(4, img->pageListLength);
    ASSERT_EQ(img->MarkGoodPages(nullptr, &port), 0);
  }
  void MarkBad(uint32_t chip, uint32_t block) {
    img->blockStatus[chip][block] = CBadTableImage_PB::kStatusBad;
    std::memset(img->scores[chip][block], 0xFF, port.realPageOfBlock);
  }
  // sectors of a page as the disk holds them (0xC8 under the ECC mode last sent).
  std::vector<uint8_t> ReadPage(uint32_t chip, uint32_t page, uint32_t sectors) {
    std::vector<uint8_t> data(sectors * 512);
    const auto r = disktest::In(*disk, disktest::Cdb(0xC8).Be32(2, page).Set(2, uint8_t(chip)).Be16(7, sectors), data);
    EXPECT_TRUE(r.Good()) << "chip " << chip << " page " << page;
    return data;
  }
  // The next 0xC8 / 0xC7 / ... at this chip and page fails or reads one byte wrong.
  void Arm(Fault::Kind kind, uint8_t opcode, uint32_t chip, uint32_t page, uint32_t offset = 0) {
    Fault f;
    f.kind = kind;
    f.opcode = opcode;
    f.address = static_cast<int64_t>(CBadTableImage_PB::PackLocation(chip, page));
    f.nth = 1;
    f.corruptOffset = offset;
    disk->InjectFault(f);
  }
  uint64_t Sent(uint8_t opcode) const { return disk->Stats().perOpcode[opcode]; }
};

}  // namespace tabletest
