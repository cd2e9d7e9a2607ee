/*
 * Finds the first armed fault matching a command's opcode and CDB address, counting matches on
 * every matching fault.
 */
#include "emulator/faultplan.h"

namespace emulator {

bool FaultPlan::Match(const Request& r, Fault& out) {
  bool fired = false;
  for (auto it = armed_.begin(); it != armed_.end();) {
    const Fault& f = it->fault;
    const bool matches = (f.opcode < 0 || r.B(0) == uint8_t(f.opcode)) &&
                         (f.address < 0 || r.Be32(2) == uint32_t(f.address));
    if (!matches) { ++it; continue; }
    ++it->seen;
    // Only the first firing fault is returned; nth-counted faults are erased once fired.
    if (!fired && (f.nth == 0 || it->seen == f.nth)) {
      out = f;
      fired = true;
      if (f.nth != 0) { it = armed_.erase(it); continue; }
    }
    ++it;
  }
  return fired;
}

}  // namespace emulator
