#include "platform/linux/sgdisks.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "platform/linux/sysfstree.h"

namespace platform::lnx {
namespace fs = std::filesystem;

void DriveTable::SetLetter(char letter, const std::string& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  letters_[letter] = block;
}

void DriveTable::SetPhysical(int number, const std::string& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  physical_[number] = block;
}

void DriveTable::Assign(std::map<char, std::string> letters, std::map<int, std::string> physical) {
  std::lock_guard<std::mutex> lock(mutex_);
  letters_ = std::move(letters);
  physical_ = std::move(physical);
}

void DriveTable::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  letters_.clear();
  physical_.clear();
}

std::string DriveTable::Letter(char letter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  auto it = letters_.find(letter);
  return it == letters_.end() ? std::string() : it->second;
}

std::string DriveTable::Physical(int number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = physical_.find(number);
  return it == physical_.end() ? std::string() : it->second;
}

DriveTable& SgDriveTable() {
  static DriveTable table;
  return table;
}

struct SgDisks::Node {
  explicit Node(SgNodes& n) : nodes(n) {}
  ~Node() {
    if (fd >= 0) nodes.Close(fd);
  }
  SgNodes& nodes;
  int fd = -1;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> closed{false};
};

namespace {

class SystemNodes : public SgNodes {
 public:
  int Open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }
  bool CharDevice(int fd, uint64_t* rdev) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    *rdev = st.st_rdev;
    return true;
  }
  int SgIo(int fd, sg_io_hdr* io) override { return ::ioctl(fd, SG_IO, io); }
  void Close(int fd) override { ::close(fd); }
};

}  // namespace

SgNodes& SystemSgNodes() {
  static SystemNodes nodes;
  return nodes;
}

namespace {

// The SCSI sense data also arrive when the driver only flags them.
constexpr unsigned kDriverSense = 0x08;
constexpr uint8_t kRead10 = 0x28;

}  // namespace

SgDisks::SgDisks(DriveTable& table, std::string sysRoot, std::string devRoot, SgNodes& nodes)
    : table_(table), sys_(std::move(sysRoot)), dev_(std::move(devRoot)), nodes_(nodes) {}

SgDisks::~SgDisks() = default;

std::string SgDisks::GenericNodeOf(const std::string& block) const {
  const std::string generic = SysfsTree(sys_).GenericNameOf(block);
  return generic.empty() ? std::string() : (fs::path(dev_) / generic).string();
}

DiskHandle SgDisks::OpenBlock(const std::string& block) {
  const std::string node = GenericNodeOf(block);
  const uint64_t checked = SysfsTree(sys_).GenericDeviceOf(block);
  if (node.empty() || checked == 0) return kNoDisk;
  // The node is opened by name after sysfs was asked: the node opened must
  // be the one sysfs named, not another device that took the name meanwhile.
  auto n = std::make_shared<Node>(nodes_);
  n->fd = nodes_.Open(node);
  if (n->fd < 0) return kNoDisk;
  uint64_t opened = 0;
  if (!nodes_.CharDevice(n->fd, &opened) || opened != checked) return kNoDisk;
  std::lock_guard<std::mutex> lock(mutex_);
  const DiskHandle h = next_++;
  open_[h] = std::move(n);
  return h;
}

DiskHandle SgDisks::OpenLetter(char letter) { return OpenBlock(table_.Letter(letter)); }

DiskHandle SgDisks::OpenPhysical(int number) { return OpenBlock(table_.Physical(number)); }

std::shared_ptr<SgDisks::Node> SgDisks::Find(DiskHandle h) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(h);
  return it == open_.end() ? nullptr : it->second;
}

// A command in flight keeps its node (and so its file descriptor) alive: a
// descriptor closed under it could be reused by the next open and the command
// would reach another disk.
void SgDisks::Close(DiskHandle h) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(h);
  if (it == open_.end()) return;
  it->second->closed = true;
  open_.erase(it);
}

void SgDisks::Cancel(DiskHandle h) {
  if (auto n = Find(h)) n->cancelled = true;
}

bool SgDisks::SendCdb(DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir, uint8_t* data,
                      uint32_t dataLen, uint32_t timeoutMs, uint8_t sense[kSenseBytes]) {
  if (sense) std::memset(sense, 0, kSenseBytes);
  std::shared_ptr<Node> n = Find(h);
  if (!n || !cdb || cdbLen == 0 || cdbLen > 16 || dataLen > kMaxDataBytes) return false;
  if (dataLen && !data) return false;
  if (n->cancelled.exchange(false)) return false;

  uint8_t cmd[16] = {};
  std::memcpy(cmd, cdb, cdbLen);
  uint8_t senseBuf[kSenseBytes] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction =
      dataLen == 0 ? SG_DXFER_NONE : (dir == kDataOut ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV);
  io.cmd_len = static_cast<unsigned char>(cdbLen);
  io.mx_sb_len = kSenseBytes;
  io.dxfer_len = dataLen;
  io.dxferp = data;
  io.cmdp = cmd;
  io.sbp = senseBuf;
  io.timeout = timeoutMs;
  const int rc = nodes_.SgIo(n->fd, &io);
  // A handle closed or cancelled while its command ran: the command fails,
  // whatever the device answered.
  if (rc < 0 || n->cancelled.exchange(false) || n->closed) return false;
  if (io.host_status != 0 || (io.driver_status & ~kDriverSense) != 0) return false;
  if (dataLen && io.dxfer_direction == SG_DXFER_FROM_DEV && io.resid > 0) {
    const uint32_t got = static_cast<uint32_t>(io.resid) >= dataLen ? 0 : dataLen - io.resid;
    std::memset(data + got, 0, dataLen - got);
  }
  ToFixedSense(senseBuf);
  const bool noError = (senseBuf[2] & 0x0F) == 0 && senseBuf[12] == 0 && senseBuf[13] == 0;
  // A status other than GOOD whose sense names no error (none sent, or all
  // zero) tells nothing: never a success.
  if (io.status != 0 && noError) return false;
  // Data the device took short, or a READ(10) that brought less than asked,
  // would pass for a whole transfer; a vendor read may answer short.
  if (noError && io.resid > 0 && (io.dxfer_direction == SG_DXFER_TO_DEV || cmd[0] == kRead10))
    return false;
  if (sense) std::memcpy(sense, senseBuf, kSenseBytes);
  return true;
}

void ToFixedSense(uint8_t sense[kSenseBytes]) {
  const uint8_t code = sense[0] & 0x7F;
  if (code != 0x72 && code != 0x73) return;
  const uint8_t key = sense[1] & 0x0F, asc = sense[2], ascq = sense[3];
  std::memset(sense, 0, kSenseBytes);
  sense[0] = code == 0x72 ? 0x70 : 0x71;
  sense[2] = key;
  sense[7] = 10;  // additional length of the fixed format
  sense[12] = asc;
  sense[13] = ascq;
}

RawDisks& SystemDisks() {
  static SgDisks disks(SgDriveTable());
  return disks;
}

}  // namespace platform::lnx
