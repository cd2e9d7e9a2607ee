// The first controller family's own commands, on the disks that family
// produces (controller types 1 to 4) while code runs from RAM or from flash:
// 0xBA (where the boot ROM found the configuration), 0xD5 (the logic switch)
// and 0xE0/0xE1 (4 KB units of zone tables and stored scan results).
#include <cstring>

#include "emulator/bootrom.h"
#include "emulator/virtualdisk_impl.h"

namespace emulator {

namespace {

constexpr uint32_t kKnownTags[] = {0xAAAAAAAAu, 0xBBBBBBBBu, 0xCCCCCCCCu,
                                   0xDDDDDDDDu, 0xEEEEEEEEu, 0xFFFFFFFFu};

bool KnownTag(uint32_t tag) {
  for (uint32_t t : kKnownTags)
    if (t == tag) return true;
  return false;
}

}  // namespace

bool VirtualDisk::Impl::FirstFamilyDisk() const {
  return config.controllerType >= 1 && config.controllerType <= 4;
}

void VirtualDisk::Impl::FindFirstFamilyBoot() {
  bootRecordPage = FirstFamilyDisk() ? BootRom::FindFirstFamilyRecord(nand, config.controllerType)
                                     : 0xFFFFFFFFu;
}

Sense VirtualDisk::Impl::FirstFamilyCommand(const Request& r) {
  Sense s = sense::kInvalidOpcode;
  if (FirstFamilyDisk() && controller.CodeRunning()) {
    switch (r.B(0)) {
      case 0xBA: s = BootRecordPage(r); break;
      case 0xD5: s = SwitchD5(r); break;
      case 0xE0: s = UnitTransfer(r, false); break;
      case 0xE1: s = UnitTransfer(r, true); break;
      default: break;
    }
  }
  if (!s.Good()) ++firstFamily.refused;
  return s;
}

// 0xBA: four bytes in host (little-endian) order, the page of the boot record
// found at the last power-on or reset; all ones for none.
Sense VirtualDisk::Impl::BootRecordPage(const Request& r) {
  if (r.cdbLen != 16 || !r.Zero(1, 15) || !r.In() || r.dataLen != 4) return sense::kInvalidField;
  for (int i = 0; i < 4; ++i) r.data[i] = uint8_t(bootRecordPage >> (8 * i));
  return sense::kGood;
}

// 0xD5: byte 1 = 0 (off) or 1 (on); recorded, not enforced.
Sense VirtualDisk::Impl::SwitchD5(const Request& r) {
  if (r.cdbLen != 12 || r.B(1) > 1 || !r.Zero(2, 11) || !r.NoData()) return sense::kInvalidField;
  firstFamily.d5On = r.B(1) == 1;
  ++firstFamily.d5Switches;
  return sense::kGood;
}

// 0xE0 / 0xE1: one 4 KB unit at a page; 2..5 the page with its chip in the
// top byte, 6 the same chip, 7..8 count 1, 9..12 the tag.
Sense VirtualDisk::Impl::UnitTransfer(const Request& r, bool read) {
  const uint32_t chip = r.B(6), page = r.Be32(2) & 0xFFFFFF, tag = r.Be32(9);
  if (r.cdbLen != 16 || r.B(1) || r.B(2) != chip || r.Be16(7) != 1 || !r.Zero(13, 15) ||
      !KnownTag(tag) || r.dataLen != UnitStore::kUnitBytes || (read ? !r.In() : !r.Out()) ||
      !nand.ValidPage(chip, page))
    return sense::kInvalidField;
  const uint32_t block = page / nand.PagesPerBlock();
  if (read) {
    busyUs += config.ReadUs();
    const UnitStore::Unit* u = units.Find(chip, page);
    if (!u) return sense::kUncorrectable;
    if (u->tag != tag) return sense::kInvalidField;
    std::memcpy(r.data, u->data.data(), UnitStore::kUnitBytes);
    ++firstFamily.unitReads[tag];
    return sense::kGood;
  }
  // A page takes one unit between erases, and a bad block none.
  if (nand.FactoryBad(chip, block) || nand.GrownBad(chip, block) || units.Has(chip, page) ||
      nand.HasData(chip, page) || nand.Tested(chip, block, page % nand.PagesPerBlock()))
    return sense::kProgramFail;
  busyUs += config.ProgramUs();
  units.Store(chip, page, tag, r.data);
  ++firstFamily.unitWrites[tag];
  return sense::kGood;
}

// The parameter table (RAM 572..1072) written while family 0's scan code
// runs: that code presents the areas the table names from then on.
Sense VirtualDisk::Impl::WriteMemory(const Request& r) {
  const Sense s = controller.WriteMemory(r);
  constexpr uint32_t kTable = Controller::kTableAt, kTableBytes = 501;
  if (s.Good() && r.cdbLen == 16 && controller.State() == ControllerState::kScan &&
      (config.controllerType == 1 || config.controllerType == 2)) {
    const uint32_t addr = r.Be32(2);
    if (addr <= kTable && uint64_t(addr) + r.dataLen >= kTable + kTableBytes) {
      scanTableInRam = true;
      logical.Unload();  // mounted anew from this table on first use
    }
  }
  return s;
}

bool VirtualDisk::Impl::FirstFamilyZonesStored() const {
  const uint8_t* t = controller.Table();
  const uint32_t zones = t[481];
  if (zones == 0 || zones > 16) return false;
  for (uint32_t z = 0; z < zones; ++z) {
    const uint32_t chip = t[433 + z], page = LoadBe32(t + 241 + 4 * z) & 0xFFFFFF;
    const UnitStore::Unit* u = units.Find(chip, page);
    if (!u || u->tag != 0xAAAAAAAAu) return false;
  }
  return true;
}

bool VirtualDisk::Impl::Presents() {
  if (controller.Production()) return true;
  if (!scanTableInRam || controller.State() != ControllerState::kScan) return false;
  if (!logical.Loaded()) logical.Load(controller.Ram(), nand, FirstFamilyZonesStored());
  return true;
}

}  // namespace emulator
