#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rawdisks.h"

struct sg_io_hdr;

namespace platform::lnx {

// The system calls SgDisks makes on a SCSI generic node: open, the node's
// device numbers, SG_IO and close. Tests put one of their own in its place and
// answer the requests themselves; the product always takes SystemSgNodes().
class SgNodes {
 public:
  virtual ~SgNodes() = default;
  // open(path, O_RDWR | O_CLOEXEC): a descriptor, or -1.
  virtual int Open(const std::string& path) = 0;
  // fstat of the descriptor: true with the device number (makedev) when it is
  // open on a character device.
  virtual bool CharDevice(int fd, uint64_t* rdev) = 0;
  // ioctl(fd, SG_IO, io): 0, or -1 when the request did not go.
  virtual int SgIo(int fd, sg_io_hdr* io) = 0;
  virtual void Close(int fd) = 0;
};

SgNodes& SystemSgNodes();

// The drive table: which USB disk a drive letter or physical drive number
// names, by its block device name ("sdb"). Detection fills it; tests may too.
class DriveTable {
 public:
  void SetLetter(char letter, const std::string& block);
  void SetPhysical(int number, const std::string& block);
  // Replaces the whole table at once (letters in upper case): a worker that
  // opens its disk meanwhile sees the old table or the new one, never a gap.
  void Assign(std::map<char, std::string> letters, std::map<int, std::string> physical);
  void Clear();
  std::string Letter(char letter) const;   // "" when none
  std::string Physical(int number) const;  // "" when none

 private:
  mutable std::mutex mutex_;
  std::map<char, std::string> letters_;
  std::map<int, std::string> physical_;
};

DriveTable& SgDriveTable();

// SG_IO on the SCSI generic node of a USB mass-storage disk. A disk that is
// not on USB, or whose USB interface is not a mass-storage one, never opens.
class SgDisks : public RawDisks {
 public:
  // sysRoot and devRoot stand for "/sys" and "/dev" (tests point them at a tree
  // of their own, and may give nodes of their own).
  explicit SgDisks(DriveTable& table, std::string sysRoot = "/sys", std::string devRoot = "/dev",
                   SgNodes& nodes = SystemSgNodes());
  ~SgDisks() override;

  DiskHandle OpenLetter(char letter) override;
  DiskHandle OpenPhysical(int number) override;
  void Close(DiskHandle h) override;
  void Cancel(DiskHandle h) override;
  // A read that brings fewer bytes than asked (the driver's residue) leaves
  // zeros in the rest of data, as the pass-through frame's data area does.
  // False also when the device's answer cannot be a success: a check
  // condition whose sense names no error, a write with a residue, or a
  // READ(10) with a residue. A short vendor read is judged by its sense data.
  bool SendCdb(DiskHandle h, const uint8_t* cdb, uint32_t cdbLen, uint8_t dir, uint8_t* data,
               uint32_t dataLen, uint32_t timeoutMs, uint8_t sense[kSenseBytes]) override;

  // The /dev node of block device name when it is a USB mass-storage disk
  // with a SCSI generic node, else "".
  std::string GenericNodeOf(const std::string& block) const;

 private:
  struct Node;
  DiskHandle OpenBlock(const std::string& block);
  std::shared_ptr<Node> Find(DiskHandle h);

  DriveTable& table_;
  std::string sys_, dev_;
  SgNodes& nodes_;
  std::mutex mutex_;
  std::map<DiskHandle, std::shared_ptr<Node>> open_;
  DiskHandle next_ = 1;
};

// Rewrites descriptor-format sense data (response code 0x72/0x73) into the
// fixed format that callers read (key in byte 2, ASC and ASCQ in 12 and 13);
// fixed-format and empty sense stay as they are. Read in place, a descriptor
// sense would put the ASC where the key belongs and leave 12..13 zero, so an
// error could pass for success.
void ToFixedSense(uint8_t sense[kSenseBytes]);

// The process's Linux backend over SgDriveTable().
RawDisks& SystemDisks();

}  // namespace platform::lnx
