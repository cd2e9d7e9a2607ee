// The fault sweep: a default production fails its 1st, 2nd, ... last device
// command in turn, and separately the disk vanishes at each. Every run ends
// with a failure result, with nothing left open, and no other disk on the
// bench is written to. The few commands whose outcome the flow does not
// examine by design (the identification block read after a start, the scan's
// parameter command of a scan that needs none, the overlay of the running
// table that the final download replaces, a download whose RAM already holds
// the image) or that it makes good by its own retry (the file-system image
// written and read back a second time) may leave a success: then the disk is
// produced, as its boot after a re-plug shows.
#include <gtest/gtest.h>

#include <string>

#include "emulator/benchdisks.h"
#include "tests/production_rig.h"

namespace {

using namespace productiontest;
using emulator::Fault;

class FaultSweep : public ::testing::Test {
 protected:
  FaultSweep() {
    bystander = p.AddDisk(9, 0, 1, 99);
    EXPECT_GE(p.Detect(bystander), 0);
    quiet = p.Disk(bystander).Stats();
  }

  // A fresh disk of the sweep, detected and ready; its slot.
  int Fresh(int* disk) {
    *disk = p.AddDisk(9, 0, 1, 5);
    return p.Detect(*disk);
  }

  ProductionRig p;
  int bystander = -1;
  emulator::DiskStats quiet;
};

TEST_F(FaultSweep, EveryCommandOfADefaultProductionFailsOrVanishesInTurn) {
  int d = -1;
  int slot = Fresh(&d);
  ASSERT_GE(slot, 0);
  const uint64_t before = p.Disk(d).Stats().commands;
  ASSERT_EQ(p.Run(slot), 4000);
  const uint64_t commands = p.Disk(d).Stats().commands - before;
  p.Discard(d);
  ASSERT_GT(commands, 100u);

  for (Fault::Kind kind : {Fault::Kind::kFail, Fault::Kind::kVanish}) {
    for (uint32_t n = 1; n <= commands; ++n) {
      SCOPED_TRACE(std::string(kind == Fault::Kind::kFail ? "command " : "vanishing at ") +
                   std::to_string(n));
      slot = Fresh(&d);
      ASSERT_GE(slot, 0);
      Fault f;
      f.kind = kind;
      f.nth = n;
      p.Disk(d).InjectFault(f);
      const int result = p.Run(slot);
      EXPECT_EQ(p.ports[slot].hDevice, 0);
      EXPECT_EQ(p.Bench().Disks().OpenCount(), 0u);
      if (result == 4000) {
        // Only where the command's outcome does not matter, by the flow's
        // design, or was made good by its retry: the disk is produced.
        p.Disk(d).ClearFaults();
        p.Replug(d);
        EXPECT_EQ(p.Disk(d).State(), emulator::ControllerState::kProdFlash)
            << "a success that is none";
        EXPECT_EQ(p.Disk(d).CurrentArea(), 0);
      }
      p.Discard(d);
    }
  }
  const emulator::DiskStats after = p.Disk(bystander).Stats();
  EXPECT_EQ(after.bytesOut, quiet.bytesOut) << "nothing written to the disk beside";
  EXPECT_EQ(after.perOpcode[0xB0], quiet.perOpcode[0xB0]) << "nor erased";
}

}  // namespace
