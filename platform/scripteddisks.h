#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "platform/rawdisks.h"

namespace platform {

// A RawDisks for tests of every layer: it records every command that reaches
// a disk and answers from a script (replies in order), or from a callback,
// with data and sense. Handles are ids counting up from 1, never reused.
class ScriptedDisks : public RawDisks {
 public:
  struct Sent {
    DiskHandle handle = kNoDisk;
    std::string disk;          // "E:" or "PHYSICALDRIVE1"
    std::vector<uint8_t> cdb;  // cdbLen bytes as sent
    uint8_t dir = kDataIn;
    uint32_t dataLen = 0;
    std::vector<uint8_t> data;  // the bytes sent (data out only)
    uint32_t timeoutMs = 0;
  };
  struct Reply {
    bool transportOk = true;
    std::vector<uint8_t> data;  // data in; at most dataLen bytes are used
    std::array<uint8_t, kSenseBytes> sense{};
  };
  using Responder = std::function<Reply(const Sent&)>;

  static Reply Ok(std::vector<uint8_t> data = {});
  static Reply Sense(uint8_t key, uint8_t asc, uint8_t ascq);
  static Reply TransportFailure();

  // Disks that can be opened.
  void AddLetter(char letter);
  void AddPhysical(int number);
  void RemoveAll();  // all disks vanish; open handles fail from now on
  bool Has(char letter) const;
  bool HasPhysical(int number) const;

  // Replies are taken in order; when none is queued the responder answers,
  // and without one every command succeeds with no data.
  void Queue(Reply reply);
  void SetResponder(Responder responder);

  std::vector<Sent> Log() const;
  void ClearLog();
  size_t Refused() const;  // commands on handles that name no open disk
  bool IsOpen(DiskHandle h) const;

  DiskHandle OpenLetter(char letter) override;
  DiskHandle OpenPhysical(int number) override;
  void Close(DiskHandle h) override;
  void Cancel(DiskHandle h) override;
  bool SendCdb(DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir, uint8_t* data,
               uint32_t dataLen, uint32_t timeoutMs, uint8_t sense[kSenseBytes]) override;

 private:
  DiskHandle Open(const std::string& disk);

  mutable std::mutex mutex_;
  std::set<std::string> disks_;
  std::map<DiskHandle, std::string> open_;
  std::set<DiskHandle> cancelled_;
  DiskHandle next_ = 1;
  std::deque<Reply> script_;
  Responder responder_;
  std::vector<Sent> log_;
  size_t refused_ = 0;
};

// The drives of scripted disks, for tests whose runs ask which disk is behind
// a letter or number: each disk that can be opened now has a storage device
// number (physical drive n: n; letter c: 100 + c), is located nowhere and has
// no arrival id. Installed for the life of the object.
class ScriptedDrives : public Drives {
 public:
  explicit ScriptedDrives(const ScriptedDisks& disks);
  ~ScriptedDrives() override;
  ScriptedDrives(const ScriptedDrives&) = delete;
  ScriptedDrives& operator=(const ScriptedDrives&) = delete;

  std::vector<char> Letters() override;
  DriveType TypeOf(char letter) override;
  std::vector<int> PhysicalNumbers() override;
  int DeviceNumber(int letterOrNumber) override;
  int DiskInterfaceCount() override;

 private:
  const ScriptedDisks& disks_;
};

// Installs a RawDisks for the life of the object and restores the default.
class ScopedDisks {
 public:
  explicit ScopedDisks(RawDisks& disks) { SetDisks(&disks); }
  ~ScopedDisks() { SetDisks(nullptr); }
  ScopedDisks(const ScopedDisks&) = delete;
  ScopedDisks& operator=(const ScopedDisks&) = delete;
};

}  // namespace platform
