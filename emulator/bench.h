#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/diskconfig.h"
#include "platform/devicenotices.h"
#include "platform/drives.h"
#include "platform/usbtopology.h"

namespace emulator {

class BenchDisks;
class VirtualDisk;

// A virtual bench: root hubs, external hubs of 4, 7 or 10 ports hanging on
// their ports, and virtual flash disks plugged into numbered ports. It answers
// the host's questions about drives, locations and device changes, and owns
// every disk it was given for its whole life, so that a disk unplugged and
// plugged again keeps its NAND and its logical disk.
//
// Plugged disks get the lowest free drive letter from 'E' (none once 'Z' is
// taken) and the lowest free physical drive number from 0, in order of
// arrival. Safe to use from several threads: the window's detection, the
// workers' commands (through Disks()) and a test that plugs and unplugs.
class Bench : public platform::Drives,
              public platform::UsbTopology,
              public platform::DeviceNotices {
 public:
  static constexpr int kNone = -1;
  static constexpr size_t kMaxPendingNotices = 1024;

  Bench();
  ~Bench() override;
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Hubs. An id may be given ("" makes "ROOT<n>" / "HUB<n>"); it must be
  // unique and hold only letters and digits, since the host splits location
  // texts at '_'. Root hubs have 1..15 ports; an external hub has 4, 7 or 10
  // and hangs on a free port of an existing hub. Result: the hub index, or
  // kNone (with *error set when given) for a bad request.
  int AddRootHub(int ports, const std::string& id = "", std::string* error = nullptr);
  int AddHub(int ports, int parentHub, int parentPort, const std::string& id = "",
             std::string* error = nullptr);
  int HubCount() const;
  int FindHub(const std::string& id) const;  // kNone when unknown (case-insensitive)
  std::string HubId(int hub) const;
  int HubPorts(int hub) const;

  // Disks: the bench builds and owns them; they start unplugged.
  int AddDisk(const DiskConfig& config);
  int DiskCount() const;
  VirtualDisk* Disk(int disk);  // nullptr for a bad index; valid for the bench's life

  // Plug powers the disk on (it boots as after a power cycle), gives it a
  // letter and a physical drive number and posts an arrival. Unplug removes
  // it, frees both and posts a removal; handles to it fail from then on, also
  // after a re-plug. Move is an unplug followed by a plug. false when the disk
  // or port is bad, the port is taken, or the disk is (un)plugged already.
  bool Plug(int disk, int hub, int port, std::string* error = nullptr);
  bool Unplug(int disk);
  bool Move(int disk, int hub, int port, std::string* error = nullptr);
  bool IsPlugged(int disk) const;

  // A disk that cannot be located keeps its letter and number but the
  // topology answers "not found" for it (as a disk behind an unknown hub).
  void SetLocatable(int disk, bool locatable);
  // A disk that cannot be opened keeps its letter, number and location but
  // every open of it fails, as a disk whose device node is not ready yet.
  void SetOpenable(int disk, bool openable);

  char LetterOf(int disk) const;    // ' ' when none
  int PhysicalOf(int disk) const;   // -1 when none
  int DiskAt(int letterOrNumber) const;  // disk index, kNone when no plugged disk has it

  // A notice of the "other" kind, as for a change in the device tree.
  void PostOther();

  // Modelled USB time of the disk's commands in microseconds (counted
  // whether or not the disk waits it out): the turnaround of each command
  // plus its bytes. LinkMicros is the bytes' part alone, the part that the
  // hub links carry and disks on one link share.
  uint64_t BusMicros(int disk) const;
  uint64_t LinkMicros(int disk) const;

  // The bus rule, in nanoseconds at wait scale 1: a command's turnaround is
  // its disk's own time, its bytes take the links.
  static uint64_t TurnaroundNs();
  static uint64_t BytesNs(uint64_t bytes);

  // The bench's raw-disk transport (see emulator/benchdisks.h).
  BenchDisks& Disks();

  // platform::Drives
  std::vector<char> Letters() override;
  platform::DriveType TypeOf(char letter) override;
  std::vector<int> PhysicalNumbers() override;
  int DeviceNumber(int letterOrNumber) override;
  // Every plug-in is a new arrival with an id of its own, as the system
  // makes a new device of a disk plugged again.
  uint64_t DiskId(int letterOrNumber) override;
  int DiskInterfaceCount() override;
  // The host's safe removal: the disk is unplugged at once, as if pulled.
  bool RemoveDisk(int letterOrNumber) override;

  // platform::UsbTopology
  bool Locate(int letterOrNumber, platform::UsbLocation* out) override;

  // platform::DeviceNotices
  bool Poll(platform::DeviceNotice* out) override;

 private:
  friend class BenchDisks;

  struct Hub {
    std::string id;
    int ports = 0;
    bool root = true;
    int parent = kNone;
    int parentPort = 0;
    std::vector<int> portDisk;  // per port 1..n at [port - 1]: disk index or kNone
    std::vector<int> portHub;   // hub plugged there or kNone
    // Bus model: the times this hub's link is booked, start -> end (the
    // scaled clock, ns), disjoint; the past is dropped as it goes by.
    std::map<uint64_t, uint64_t> linkBooked;
  };

  // One owned disk and its plug state. Never moves once made.
  struct Slot {
    std::unique_ptr<VirtualDisk> disk;
    std::mutex exec;            // one command at a time; held around plug events too
    bool plugged = false;
    int hub = kNone;
    int port = 0;
    char letter = ' ';
    int physical = -1;
    bool locatable = true;
    bool openable = true;
    uint64_t session = 0;       // grows at every plug and unplug; handles name one session
    uint64_t plugId = 0;        // the arrival's id (DiskId), 0 while unplugged
    uint64_t busMicros = 0;
    uint64_t linkMicros = 0;
    // Real timing: how far the disk's waits woke behind its schedule (ns).
    // The next command starts that much earlier on the schedule, so late
    // wake-ups are carried over instead of adding up. Under exec.
    uint64_t lateNs = 0;
  };

  // Under mutex_.
  Slot* SlotOf(int disk) const;
  int DiskAtLocked(int letterOrNumber) const;
  bool CheckPortLocked(int hub, int port, std::string* error) const;
  bool CheckNewIdLocked(const std::string& id, std::string* error) const;
  void PlugLocked(int disk, int hub, int port);
  void UnplugLocked(int disk);
  void PostLocked(platform::DeviceEvent event, char letter, int physical);

  // Called by BenchDisks with the slot's exec lock held.
  bool SessionLive(const Slot& slot, uint64_t session) const;
  void NoteVanished(Slot& slot);
  // Counts the bus time of one command of `bytes` on the wire.
  void CountBus(Slot& slot, uint64_t bytes);
  // Real timing: books a piece of a transfer on the schedule, `turnaroundNs`
  // from fromNs on the disk alone, then `bytes` on every hub link up to the
  // root once all of them are free, and returns the moment (NowNs) at which
  // the piece is through.
  uint64_t BookLink(Slot& slot, uint64_t fromNs, uint64_t turnaroundNs, uint64_t bytes);
  static uint64_t NowNs();

  mutable std::mutex mutex_;
  std::vector<Hub> hubs_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::deque<platform::DeviceNotice> notices_;
  uint64_t lastPlugId_ = 0;
  std::unique_ptr<BenchDisks> rawDisks_;
};

}  // namespace emulator
