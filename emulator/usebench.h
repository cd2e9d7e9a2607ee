#pragma once

namespace emulator {
class Bench;
}

namespace platform {

// Points every platform service that sees disks (raw disks, drives, USB
// topology, device notices) at the bench, or back at the system. The bench
// must outlive its use; call UseSystem() before destroying it.
void UseBench(emulator::Bench& bench);
void UseSystem();

}  // namespace platform
