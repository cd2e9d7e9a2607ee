/*
 * VirtualDisk puts every call behind Impl's mutex. Execute is the wire path: it checks transport,
 * applies an injected fault, runs Dispatch, fills fixed-format sense, then turns the NAND busy
 * time into a timeout, a reported figure or a sleep. Construction, PowerOn and a good 0xA4 that
 * starts code or changes state all end in AfterStart, which decides from the controller state what
 * the disk presents. The accessors copy state out under the lock.
 */
#include "emulator/virtualdisk.h"

#include <cmath>
#include <cstring>

#include "emulator/virtualdisk_impl.h"
#include "platform/clock.h"

namespace emulator {

namespace {

// With good status every byte stays zero. Otherwise the layout is fixed format: response code
// 0x70, key masked to 4 bits in byte 2, additional length 10, and ASC and ASCQ in bytes 12 and 13.
void FillSense(uint8_t* out, const Sense& s) {
  std::memset(out, 0, platform::kSenseBytes);
  if (s.Good()) return;
  out[0] = 0x70;
  out[2] = s.key & 0x0F;
  out[7] = 10;
  out[12] = s.asc;
  out[13] = s.ascq;
}

}  // namespace

// Boot must come before AfterStart, which switches on the state the boot leaves.
VirtualDisk::VirtualDisk(const DiskConfig& config) : impl_(std::make_unique<Impl>(config)) {
  impl_->controller.Boot(impl_->nand);
  impl_->FindFirstFamilyBoot();
  impl_->AfterStart();
}

VirtualDisk::~VirtualDisk() = default;

const DiskConfig& VirtualDisk::Config() const { return impl_->config; }

bool VirtualDisk::Execute(const uint8_t* cdb, uint32_t cdbLen, uint8_t dir, uint8_t* data,
                          uint32_t dataLen, uint32_t timeoutMs,
                          uint8_t sense[platform::kSenseBytes], uint64_t* nandUs) {
  Impl& d = *impl_;
  // Cleared before any early return, so a transport failure always leaves zero sense and zero NAND
  // time.
  if (nandUs) *nandUs = 0;
  std::memset(sense, 0, platform::kSenseBytes);
  std::unique_lock<std::mutex> lock(d.mutex);
  // Not present, a null CDB, a length of 0 or over 16 bytes, or a data length without a buffer are
  // transport failures. They are not counted as commands.
  if (!d.present || !cdb || cdbLen == 0 || cdbLen > 16 || (dataLen && !data)) {
    ++d.stats.transportFailures;
    return false;
  }
  const Request r{cdb, cdbLen, dir, data, dataLen};
  ++d.stats.commands;
  ++d.stats.perOpcode[cdb[0]];

  Fault fault;
  const bool faulted = d.faults.Match(r, fault);
  // Marks the disk absent, so every later command fails at transport until PowerOn.
  if (faulted && fault.kind == Fault::Kind::kVanish) {
    d.present = false;
    ++d.stats.transportFailures;
    return false;
  }
  // Sleeps the full timeout outside the lock whether or not realTiming is set, then fails as if no
  // answer came.
  if (faulted && fault.kind == Fault::Kind::kStall) {
    ++d.stats.transportFailures;
    lock.unlock();
    platform::SleepMs(timeoutMs);
    return false;
  }
  Sense s;
  if (faulted && fault.kind == Fault::Kind::kFail) {
    // A fail fault with good sense still answers with sense::kInternal, so it always gives a check
    // condition. Dispatch does not run, so the disk's state is untouched.
    s = fault.sense.Good() ? sense::kInternal : fault.sense;
  } else if (dataLen > kMaxTransferBytes) {
    s = sense::kInvalidField;  // past the controller's transfer buffer
  } else {
    // Reset so busyUs measures this command alone; the fault and size paths leave it 0.
    d.busyUs = 0;
    s = d.Dispatch(r);
    if (faulted && fault.kind == Fault::Kind::kWrongData && s.Good() && r.In() && dataLen)
      data[fault.corruptOffset % dataLen] ^= 0xFF;
  }
  if (s.Good()) {
    (r.In() ? d.stats.bytesIn : d.stats.bytesOut) += dataLen;
  } else {
    ++d.stats.checkConditions;
    FillSense(sense, s);
  }
  // Busy time is added even when the command then times out.
  d.stats.nandBusyUs += d.busyUs;
  // A command the NAND keeps busy past its timeout never answers in time: the
  // host sees a transport failure, whatever the device did.
  if (d.busyUs > uint64_t(timeoutMs) * 1000) {
    ++d.stats.timeouts;
    ++d.stats.transportFailures;
    std::memset(sense, 0, platform::kSenseBytes);
    lock.unlock();
    if (d.config.realTiming) platform::SleepMs(timeoutMs);
    return false;
  }
  uint32_t sleepMs = 0;
  // A caller that asks for the NAND time gets it and no sleep.
  if (nandUs) {
    *nandUs = d.busyUs;
  } else if (d.config.realTiming) {
    // Scaled before it is carried, as the bus time is: a fast demo keeps the
    // share of NAND and bus time, and short commands add up instead of each
    // rounding to nothing.
    d.sleepCarryUs += uint64_t(std::llround(double(d.busyUs) * platform::WaitScale()));
    sleepMs = uint32_t(d.sleepCarryUs / 1000);
    d.sleepCarryUs %= 1000;
  }
  lock.unlock();
  // Sleeps after unlocking, so other calls are not held up meanwhile.
  if (sleepMs) platform::TheClock().SleepMs(sleepMs);
  return true;
}

void VirtualDisk::PowerOn() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Presence returns first; the reboot then rebuilds state the same way construction does.
  impl_->present = true;
  impl_->controller.Boot(impl_->nand);
  impl_->FindFirstFamilyBoot();
  impl_->AfterStart();
}

void VirtualDisk::Remove() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->present = false;
}

bool VirtualDisk::Present() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->present;
}

void VirtualDisk::InjectFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.Add(fault);
}

void VirtualDisk::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.Clear();
}

DiskStats VirtualDisk::Stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->stats;
}

std::vector<std::pair<uint64_t, std::vector<uint8_t>>> VirtualDisk::StoredUnits(
    uint32_t tag) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->units.WithTag(tag);
}

FirstFamilyStats VirtualDisk::FirstFamily() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  FirstFamilyStats f = impl_->firstFamily;
  // Read from the store at call time; the copied stats do not keep this count.
  f.unitsStored = impl_->units.Count();
  return f;
}

DiskDiagnostics VirtualDisk::Diagnostics() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // The logical disk's counts are merged in at call time over the copied diagnostics.
  DiskDiagnostics d = impl_->diagnostics;
  d.logicalOverruns = impl_->logical.Overruns();
  const MountCounts& m = impl_->logical.Counts();
  d.noBadBlockTable = m.noBadBlockTable;
  d.capacityOverReported = m.capacityOverReported;
  d.areasPastCapacity = m.areasPastCapacity;
  d.unknownReadOnlyMarks = m.unknownReadOnlyMarks;
  return d;
}

ControllerState VirtualDisk::State() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->controller.State();
}

std::string VirtualDisk::ExportArea(int area) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return area < 0 ? std::string() : impl_->logical.ExportArea(uint32_t(area));
}

uint64_t VirtualDisk::StoredSectors() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->logical.StoredSectors();
}

uint64_t VirtualDisk::StoreBytes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->logical.StoreBytes();
}

uint32_t VirtualDisk::AreaSectors(int area) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return area < 0 ? 0 : impl_->logical.AreaSectors(uint32_t(area));
}

int VirtualDisk::CurrentArea() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const LogicalDisk& l = impl_->logical;
  // Returns -1 when nothing is loaded or the current index is outside the area range.
  return l.Loaded() && l.Current() < LogicalDisk::kAreas ? l.Current() : -1;
}

// The code that runs now decides what the disk presents.
void VirtualDisk::Impl::AfterStart() {
  // Every state clears scanTableInRam. Production states load the logical disk from controller RAM
  // and the NAND; scan rewinds the stream and resets its key to ~0; the ROM and scan states unload
  // it.
  switch (controller.State()) {
    case ControllerState::kProdRam:
    case ControllerState::kProdFlash:
      scanTableInRam = false;
      logical.Load(controller.Ram(), nand, FirstFamilyDisk() && FirstFamilyZonesStored());
      break;
    case ControllerState::kScan:
      scanTableInRam = false;
      streamSector = 0;
      streamKey = ~0ull;
      logical.Unload();
      break;
    case ControllerState::kRom:
      scanTableInRam = false;
      logical.Unload();
      break;
  }
}

Sense VirtualDisk::Impl::Dispatch(const Request& r) {
  const uint8_t op = r.B(0);
  const bool running = controller.CodeRunning();
  // Runs the handler only while code runs; otherwise the answer is an invalid opcode.
  auto nandCmd = [&](Sense (Impl::*f)(const Request&)) {
    return running ? (this->*f)(r) : sense::kInvalidOpcode;
  };
  switch (op) {
    case 0x00: return TestUnitReady(r);
    case 0x12: return Inquiry(r);
    case 0x1B: return StartStop(r);
    case 0x25: return ReadCapacity(r);
    case 0x28: case 0x2A: case 0xBE: return LbaTransfer(r);
    case 0xA1: return controller.Identify(r);
    case 0xA2: return WriteMemory(r);
    case 0xA3: return controller.ReadMemory(r);
    case 0xA4: {
      bool started = false;
      const ControllerState before = controller.State();
      Sense s = controller.RunCode(r, nand, started);
      // A good reset looks for the first family's boot again. AfterStart runs only if code started
      // or the state changed, so a prepare that leaves the state alone keeps what is presented.
      const bool reset = r.B(8) == 0 && r.B(14) == 0;
      if (s.Good() && reset) FindFirstFamilyBoot();
      if (s.Good() && (started || controller.State() != before)) AfterStart();
      return s;
    }
    case 0xA5: return controller.FlashStatus(r);
    case 0xB9: return nandCmd(&Impl::SetFlashParam);
    case 0xEC: return nandCmd(&Impl::SetParamsEC);
    case 0xB0: return nandCmd(&Impl::EraseBlocks);
    // Types 1 to 4 also run the second family's scan: its forms of 0xB1, 0xE2
    // and 0xC4 follow the scan key it latches; without one they are the first
    // family's own.
    case 0xB1: return nandCmd(FirstFamilyForms() ? &Impl::FirstWritePages : &Impl::WritePages);
    case 0xCA: return nandCmd(&Impl::WritePagesCA);
    case 0xE2:
      // The first family's form carries no marker.
      if (FirstFamilyForms() && r.B(9) != 0xAB) return nandCmd(&Impl::FirstReadResults);
      return nandCmd(&Impl::ReadResults);
    case 0xB2:
      return FirstFamilyDisk() ? nandCmd(&Impl::FirstReadPage) : sense::kInvalidOpcode;
    case 0xC9: return nandCmd(&Impl::ReadDataC9);
    case 0xAF: return nandCmd(&Impl::ReadMarkers);
    case 0xC4:
      return nandCmd(FirstFamilyForms() ? &Impl::FirstReadPagesSeeded : &Impl::ReadPagesSeeded);
    case 0xB3: case 0xB4: return nandCmd(&Impl::SectorCommand);
    case 0xB5:  // the first family's second sector read
      return FirstFamilyDisk() ? nandCmd(&Impl::SectorCommand) : sense::kInvalidOpcode;
    case 0xC7: case 0xC8: return nandCmd(&Impl::PageCommandC7C8);
    case 0xB7:
      // 0xB7 and 0xB8 need a 16-byte CDB with bytes 1 to 15 zero and no data. They then report
      // whether code runs and whether the disk presents, respectively.
      if (r.cdbLen != 16 || !r.Zero(1, 15) || !r.NoData()) return sense::kInvalidField;
      return running ? sense::kGood : sense::kInvalidOpcode;
    case 0xB8:
      if (r.cdbLen != 16 || !r.Zero(1, 15) || !r.NoData()) return sense::kInvalidField;
      return Presents() ? sense::kGood : sense::kInvalidOpcode;
    case 0xBC: case 0xBF: case 0xD0: return AreaCommand(r);
    case 0xBA: case 0xD5: case 0xE0: case 0xE1: return FirstFamilyCommand(r);
    case 0xF0: return Eject(r);
    case 0xB6: case 0xBB: case 0xC5: case 0xC6: case 0xF1:
      // In the command set but sent by no step: accepted without effect.
      if (r.dataLen && r.In()) std::memset(r.data, 0, r.dataLen);
      return sense::kGood;
    default:
      // Unknown opcodes.
      return sense::kInvalidOpcode;
  }
}

}  // namespace emulator
