// Whole productions with a page model forced, on every controller type: the
// format modes that take a model without testing it (6: model 5; 7 to 10:
// the cell group's stored models in turn) reach every model the cell groups'
// lists can choose but models 1 to 4, which only the model test picks (the
// layout table of the system-area test covers those). Each production ends
// 4000 and the re-plugged disk boots from its flash and presents its area;
// where the model is for parts that cannot hold the controller's boot record
// the production ends with "Not find table address" (-1006).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tests/outsidetools.h"
#include "tests/production_checks.h"
#include "tests/production_rig.h"

namespace {

using namespace productiontest;

struct Case {
  uint32_t cellGroup, scanLevel, type;
  int32_t model;  // the model the format mode takes
};

std::string Name(const Case& c) {
  return "Group" + std::to_string(c.cellGroup) + "Model" + std::to_string(c.model) + "Type" +
         std::to_string(c.type);
}
void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

// Under ThreadSanitizer a production is some twenty times slower: that pass
// takes the odd types, one of each boot ROM and layout, whose disks need no
// production before.
bool Taken(uint32_t type) {
#if defined(__SANITIZE_THREAD__)
  return type % 2 == 1;
#else
  (void)type;
  return true;
#endif
}

std::vector<Case> Cases() {
  // The stored models of format modes 7 to 10 by cell group (a mode past the
  // list takes its last model, so only as many modes as models are run).
  const struct {
    uint32_t group;
    std::vector<int32_t> stored;
  } groups[] = {{0, {10, 11}}, {1, {12, 14}}, {2, {7, 8, 6, 13}},
                {3, {15, 16}}, {4, {17, 18}}, {5, {19, 20, 21, 22}}};
  std::vector<Case> cases;
  for (const auto& g : groups) {
    for (uint32_t type = 1; type <= 12; ++type) {
      if (!Taken(type)) continue;
      cases.push_back({g.group, 6, type, 5});
      for (uint32_t k = 0; k < g.stored.size(); ++k)
        cases.push_back({g.group, 7 + k, type, g.stored[k]});
    }
  }
  return cases;
}

// Lower-page models of cell groups 2 and 5, for parts whose upper pages fail:
// the boot ROMs of types 1 to 6 read their record from upper pages only.
bool Placeable(const Case& c) {
  const bool lowerPages = c.model == 6 || c.model == 13 || c.model == 21 || c.model == 22;
  return !(lowerPages && c.type <= 6);
}

class ForcedModel : public ::testing::TestWithParam<Case> {
 protected:
  ProductionRig p;
  outside::Scratch scratch;
};

TEST_P(ForcedModel, IsProducedAndBootsFromItsFlash) {
  const Case& c = GetParam();
  p.Setting("USER_CONFIG", "PART1_LABEL", "DUPLER");
  p.Setting("USER_CONFIG", "CREATE_SN_TYPE", "0");
  p.Setting("USER_CONFIG", "PART_RATE", "1000");
  // An even type is the controller of the odd one below it with production
  // firmware on its flash: a disk produced before.
  const uint32_t rom = c.type % 2 ? c.type : c.type - 1;
  const int d = p.AddDisk(rom, c.cellGroup, 1, 7 + c.type);
  if (c.type % 2 == 0) {
    const int first = p.Detect(d);
    ASSERT_GE(first, 0);
    ASSERT_EQ(p.Run(first), 4000);
    p.Replug(d);
  }
  p.Setting("USER_CONFIG", "SCAN_LEVEL", std::to_string(c.scanLevel));
  const int slot = p.Detect(d);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(p.ports[slot].controllerType, c.type);
  ASSERT_EQ(p.ports[slot].cellGroup, c.cellGroup);
  p.Sink().Clear();
  const int result = p.Run(slot);
  EXPECT_EQ(p.ports[slot].pageModelId, c.model);
  if (!Placeable(c)) {
    EXPECT_EQ(result, -1006);
    return;
  }
  std::string reported;
  for (const auto& m : p.Sink().Messages(WM_PORT_ERROR_TEXT)) reported += m.text + "; ";
  ASSERT_EQ(result, 4000) << reported;
  p.Replug(d);
  ASSERT_EQ(p.Disk(d).State(), emulator::ControllerState::kProdFlash) << "boots from the flash";
  EXPECT_EQ(p.Disk(d).Diagnostics().noBadBlockTable, 0u);
  CheckAreas(p.Disk(d), AreasOf(0, 1000), scratch);
}

INSTANTIATE_TEST_SUITE_P(EveryType, ForcedModel, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
