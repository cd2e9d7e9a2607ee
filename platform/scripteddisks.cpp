/*
 * Scripted disk backend for tests: named disks ("E:", "PHYSICALDRIVE1") can be opened into handles
 * counting up from 1, and each command on an open handle is logged before it is answered by the
 * next queued reply, else by the responder, else by a default success. All state sits behind one
 * mutex, and the responder runs outside it. ScriptedDrives answers drive queries from the same
 * disk set, reading it live through Has and HasPhysical, and installs itself for its lifetime.
 */
#include "platform/scripteddisks.h"

#include <algorithm>
#include <cstring>

namespace platform {

ScriptedDisks::Reply ScriptedDisks::Ok(std::vector<uint8_t> data) {
  Reply r;
  r.data = std::move(data);
  return r;
}

ScriptedDisks::Reply ScriptedDisks::Sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  Reply r;
  // Fixed-format sense: response code 0x70, sense key in byte 2, additional length 10 in byte 7,
  // ASC and ASCQ in bytes 12 and 13.
  r.sense[0] = 0x70;
  r.sense[2] = key;
  r.sense[7] = 10;
  r.sense[12] = asc;
  r.sense[13] = ascq;
  return r;
}

ScriptedDisks::Reply ScriptedDisks::TransportFailure() {
  Reply r;
  r.transportOk = false;
  return r;
}

void ScriptedDisks::AddLetter(char letter) {
  std::lock_guard<std::mutex> lock(mutex_);
  disks_.insert(std::string(1, letter) + ":");
}

void ScriptedDisks::AddPhysical(int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  disks_.insert("PHYSICALDRIVE" + std::to_string(number));
}

void ScriptedDisks::RemoveAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  disks_.clear();
  // Open handles are dropped too, so commands on them are refused and counted.
  open_.clear();
}

bool ScriptedDisks::Has(char letter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disks_.count(std::string(1, letter) + ":") != 0;
}

bool ScriptedDisks::HasPhysical(int number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disks_.count("PHYSICALDRIVE" + std::to_string(number)) != 0;
}

ScriptedDrives::ScriptedDrives(const ScriptedDisks& disks) : disks_(disks) { SetDrives(this); }

ScriptedDrives::~ScriptedDrives() { SetDrives(nullptr); }

std::vector<char> ScriptedDrives::Letters() {
  std::vector<char> letters;
  for (char c = 'C'; c <= 'Z'; ++c)
    if (disks_.Has(c)) letters.push_back(c);
  return letters;
}

DriveType ScriptedDrives::TypeOf(char letter) {
  return disks_.Has(letter) ? DriveType::kRemovable : DriveType::kNoRootDir;
}

std::vector<int> ScriptedDrives::PhysicalNumbers() {
  std::vector<int> numbers;
  // Physical numbers stop below 'C' so they never overlap the letter keys DeviceNumber takes.
  for (int n = 0; n < 'C'; ++n)
    if (disks_.HasPhysical(n)) numbers.push_back(n);
  return numbers;
}

int ScriptedDrives::DeviceNumber(int key) {
  // A letter maps to 100 plus its code: 'E' (69) gives 169; unknown keys give -1.
  if (key >= 'C' && key <= 'Z') return disks_.Has(static_cast<char>(key)) ? 100 + key : -1;
  return key >= 0 && key < 'C' && disks_.HasPhysical(key) ? key : -1;
}

int ScriptedDrives::DiskInterfaceCount() {
  return static_cast<int>(Letters().size() + PhysicalNumbers().size());
}

void ScriptedDisks::Queue(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

void ScriptedDisks::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<ScriptedDisks::Sent> ScriptedDisks::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void ScriptedDisks::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
  // The refusal count restarts with the log.
  refused_ = 0;
}

size_t ScriptedDisks::Refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

bool ScriptedDisks::IsOpen(DiskHandle h) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.count(h) != 0;
}

DiskHandle ScriptedDisks::Open(const std::string& disk) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!disks_.count(disk)) return kNoDisk;
  // next_ only grows, so a closed handle's id never names a later disk.
  const DiskHandle h = next_++;
  open_[h] = disk;
  return h;
}

DiskHandle ScriptedDisks::OpenLetter(char letter) {
  char up = letter;
  if (up >= 'a' && up <= 'z') up = static_cast<char>(up - 32);
  return Open(std::string(1, up) + ":");
}

DiskHandle ScriptedDisks::OpenPhysical(int number) {
  if (number < 0) return kNoDisk;
  return Open("PHYSICALDRIVE" + std::to_string(number));
}

void ScriptedDisks::Close(DiskHandle h) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(h);
  cancelled_.erase(h);
}

void ScriptedDisks::Cancel(DiskHandle h) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only an open handle is marked; the next SendCdb on it consumes the mark.
  if (open_.count(h)) cancelled_.insert(h);
}

bool ScriptedDisks::SendCdb(DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir,
                            uint8_t* data, uint32_t dataLen, uint32_t timeoutMs,
                            uint8_t sense[kSenseBytes]) {
  // Sense is cleared first, so every failing return leaves zeros.
  if (sense) std::memset(sense, 0, kSenseBytes);
  Sent sent;
  Reply reply;
  bool scripted = false;
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(h);
    if (it == open_.end()) {
      ++refused_;
      return false;
    }
    // A cancelled command fails without being logged or counted as refused.
    if (cancelled_.erase(h)) return false;
    sent.handle = h;
    sent.disk = it->second;
    sent.cdb.assign(cdb, cdb + cdbLen);
    sent.dir = dir;
    sent.dataLen = dataLen;
    if (dir == kDataOut && data) sent.data.assign(data, data + dataLen);
    sent.timeoutMs = timeoutMs;
    log_.push_back(sent);
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
      scripted = true;
    } else {
      // The responder is copied and called after the lock is released, so it may call back into
      // this object.
      responder = responder_;
    }
  }
  if (!scripted && responder) reply = responder(sent);
  if (!reply.transportOk) return false;
  // Data in is cut to the caller's buffer: a 512-byte reply to a 36-byte request copies 36.
  const size_t n = std::min<size_t>(reply.data.size(), dataLen);
  if (dir == kDataIn && data && n) std::memcpy(data, reply.data.data(), n);
  if (sense) std::memcpy(sense, reply.sense.data(), kSenseBytes);
  return true;
}

}  // namespace platform
