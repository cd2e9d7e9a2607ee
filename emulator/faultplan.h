#pragma once
#include <cstdint>
#include <vector>

#include "emulator/wire.h"

namespace emulator {

// One fault to inject into a disk's answers.
struct Fault {
  enum class Kind {
    kFail,       // CHECK CONDITION with `sense`; the command has no effect
    kWrongData,  // the command runs, then one byte of its data-in phase is flipped
    kVanish,     // the disk disappears mid-command: transport failure, then removed
    kStall,      // no answer within the timeout: transport failure, the disk stays
  };
  Kind kind = Kind::kFail;
  int opcode = -1;           // match this opcode only; -1 = every command
  int64_t address = -1;      // match CDB bytes 2..5 (BE32) only; -1 = any
  uint32_t nth = 0;          // fire on the n-th matching command (1-based) only; 0 = on every one
  Sense sense = sense::kInternal;
  uint32_t corruptOffset = 0;  // kWrongData: byte of the data phase that is inverted
};

// The faults armed on one disk and how often each has matched.
class FaultPlan {
 public:
  void Add(const Fault& f) { armed_.push_back({f, 0}); }
  void Clear() { armed_.clear(); }
  bool Empty() const { return armed_.empty(); }
  // The fault that fires for this command, if any. One-shot faults disarm.
  bool Match(const Request& r, Fault& out);

 private:
  struct Armed {
    Fault fault;
    uint32_t seen;
  };
  std::vector<Armed> armed_;
};

}  // namespace emulator
