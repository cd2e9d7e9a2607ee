#pragma once
// A small sysfs made by a test, in the shape the kernel gives it: PCI host
// controllers with their root hubs (usbN), hubs and USB devices named after
// their port ("1-1.4"), mass-storage interfaces with a SCSI host, target and
// device below them, and /sys/block links to the disks.
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/sgdisks.h"

namespace fakesysfs {

namespace fs = std::filesystem;

// SCSI generic nodes as a test makes them: each node path has the device
// number fstat gives for it (a test may change it, as if another device took
// the name), and SG_IO goes to the test's handler (none: refused, as a plain
// file refuses it).
class FakeSgNodes : public platform::lnx::SgNodes {
 public:
  using Handler = std::function<int(const std::string& node, sg_io_hdr* io)>;

  void SetDevice(const std::string& node, uint64_t rdev) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[node] = rdev;
  }
  void SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  // Called after each close, with the descriptor.
  void SetCloseHook(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    closeHook_ = std::move(hook);
  }
  // Descriptors closed so far, in order.
  std::vector<int> Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  size_t OpenCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.size();
  }

  int Open(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fs::exists(path)) return -1;
    open_[next_] = path;
    return next_++;
  }
  bool CharDevice(int fd, uint64_t* rdev) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(fd);
    if (it == open_.end()) return false;
    auto dev = devices_.find(it->second);
    if (dev == devices_.end()) return false;
    *rdev = dev->second;
    return true;
  }
  int SgIo(int fd, sg_io_hdr* io) override {
    std::string node;
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = open_.find(fd);
      if (it == open_.end()) return -1;
      node = it->second;
      handler = handler_;
    }
    return handler ? handler(node, io) : -1;
  }
  void Close(int fd) override {
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_.erase(fd);
      closed_.push_back(fd);
      hook = closeHook_;
    }
    if (hook) hook(fd);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> devices_;
  std::map<int, std::string> open_;
  std::vector<int> closed_;
  Handler handler_;
  std::function<void(int)> closeHook_;
  int next_ = 100;
};

class FakeSysfs {
 public:
  FakeSysfs() {
    // In memory where the system offers it, as sysfs is: every question of
    // the drive table walks the tree again.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    root_ = base / ("dupler_sysfs_" + std::to_string(std::random_device{}()));
    fs::create_directories(sys() / "block");
    fs::create_directories(dev());
    fs::create_directories(proc() / "self");
    Write(proc() / "self" / "mountinfo", "");
    Write(proc() / "swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
  }
  ~FakeSysfs() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  fs::path sys() const { return root_ / "sys"; }
  fs::path dev() const { return root_ / "dev"; }
  // The mount and swap tables ("/proc").
  fs::path proc() const { return root_ / "proc"; }
  // The SCSI generic nodes made so far, with the numbers sysfs gives them.
  FakeSgNodes& Nodes() { return nodes_; }

  // Device number of a disk or partition made here ("sdb", "sdb1"), as its
  // dev attribute gives it.
  uint64_t DevOf(const std::string& name) const { return numbers_.at(name); }
  static std::string Text(uint64_t dev) {
    return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  }

  // Partition `part` (1..15) of a disk made here; dev 0 numbers it after its
  // disk, as the kernel does.
  void AddPartition(const std::string& block, int part, uint64_t dev = 0) {
    const std::string name = block + std::to_string(part);
    const fs::path dir = sys() / "block" / block / name;
    fs::create_directories(dir);
    numbers_[name] = dev ? dev : numbers_.at(block) + static_cast<uint64_t>(part);
    Write(dir / "dev", Text(numbers_[name]) + "\n");
    Write(dir / "partition", std::to_string(part) + "\n");
    fs::create_directories(dir / "holders");
  }
  // A block device (a device mapper) built on a disk or partition made here.
  void AddHolder(const std::string& block, const std::string& name, const std::string& holder) {
    const fs::path dir = name == block ? sys() / "block" / block : sys() / "block" / block / name;
    fs::create_directories(dir / "holders" / holder);
  }
  // A line of the mount table: the device numbered dev mounted at `at`.
  void Mount(uint64_t dev, const std::string& at, const std::string& source = "/dev/fake") {
    std::ofstream(proc() / "self" / "mountinfo", std::ios::app)
        << ++mounts_ << " 1 " << Text(dev) << " / " << at << " rw,relatime shared:1 - ext4 "
        << source << " rw\n";
  }
  // A line of the swap table.
  void Swap(const std::string& path) {
    std::ofstream(proc() / "swaps", std::ios::app) << path << "\t\tfile\t\t1024\t\t0\t\t-2\n";
  }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // Root hub usb<bus> with `ports` ports on a host controller of its own.
  fs::path AddRootHub(int bus, int ports) {
    const fs::path hub = sys() / "devices/pci0000:00" / ("0000:00:14." + std::to_string(bus)) /
                         ("usb" + std::to_string(bus));
    MakeUsbDevice(hub, bus);
    Write(hub / "maxchild", std::to_string(ports) + "\n");
    return hub;
  }

  // A hub with `ports` ports on port `port` of `parent`.
  fs::path AddHub(const fs::path& parent, int port, int ports) {
    const fs::path hub = parent / ChildName(parent, port);
    MakeUsbDevice(hub, BusOf(parent));
    Write(hub / "maxchild", std::to_string(ports) + "\n");
    return hub;
  }

  // A disk `block` of a USB device on port `port` of `hub`, with one interface
  // of class ifClass ("08" mass storage), its SCSI generic node `sg` (also
  // made under dev()), the kernel's disk sequence number and removable flag.
  fs::path AddUsbDisk(const std::string& block, const fs::path& hub, int port,
                      const std::string& sg, uint64_t diskseq, bool removable = true,
                      const std::string& ifClass = "08") {
    const fs::path device = hub / ChildName(hub, port);
    MakeUsbDevice(device, BusOf(hub));
    const fs::path iface = device / (device.filename().string() + ":1.0");
    fs::create_directories(iface);
    Write(iface / "bInterfaceClass", ifClass + "\n");
    AddScsiDisk(block, iface, sg, diskseq, removable);
    usbDevices_[block] = device;
    return device;
  }

  // A disk of a SATA controller.
  void AddSataDisk(const std::string& block, const std::string& sg, uint64_t diskseq) {
    AddScsiDisk(block, sys() / "devices/pci0000:00/0000:00:17.0/ata1", sg, diskseq, false);
  }

  // A new medium in the disk: the kernel counts its sequence number on.
  void ChangeMedium(const std::string& block, uint64_t diskseq) {
    Write(sys() / "block" / block / "diskseq", std::to_string(diskseq) + "\n");
  }

  // The disk goes, and with it its USB device (if it has one), whose address
  // on the bus is free again.
  void Unplug(const std::string& block) {
    fs::remove(sys() / "block" / block);
    auto it = usbDevices_.find(block);
    if (it != usbDevices_.end()) {
      buses_[BusOf(it->second)].used.erase(std::stoi(ReadWord(it->second / "devnum")));
      fs::remove_all(it->second);
      usbDevices_.erase(it);
    }
  }

  // The address of the disk's USB device on its bus (devnum).
  int AddressOf(const std::string& block) const {
    return std::stoi(ReadWord(usbDevices_.at(block) / "devnum"));
  }

 private:
  // "<bus>-<port>" on a root hub, "<hub>.<port>" below another hub.
  static std::string ChildName(const fs::path& hub, int port) {
    const std::string name = hub.filename().string();
    if (name.rfind("usb", 0) == 0) return name.substr(3) + "-" + std::to_string(port);
    return name + "." + std::to_string(port);
  }

  static std::string ReadWord(const fs::path& file) {
    std::string word;
    std::ifstream(file) >> word;
    return word;
  }
  static int BusOf(const fs::path& usbDevice) { return std::stoi(ReadWord(usbDevice / "busnum")); }

  // Numbered on its bus as the kernel numbers devices: the root hub 1, the
  // others 2..127 in turn, passing the numbers in use, and round again.
  void MakeUsbDevice(const fs::path& dir, int bus) {
    Bus& b = buses_[bus];
    int devnum = 1;
    if (!b.used.empty()) {
      do {
        devnum = b.next;
        b.next = b.next >= 127 ? 2 : b.next + 1;
      } while (b.used.count(devnum));
    }
    b.used.insert(devnum);
    fs::create_directories(dir);
    Write(dir / "busnum", std::to_string(bus) + "\n");
    Write(dir / "devnum", std::to_string(devnum) + "\n");
  }

  void AddScsiDisk(const std::string& block, const fs::path& parent, const std::string& sg,
                   uint64_t diskseq, bool removable) {
    const std::string h = std::to_string(nextHost_++);
    const fs::path scsi = parent / ("host" + h) / ("target" + h + ":0:0") / (h + ":0:0:0");
    const fs::path blockDir = scsi / "block" / block;
    fs::create_directories(scsi / "scsi_generic" / sg);
    fs::create_directories(blockDir / "holders");
    // sd disks on major 8 by sixteen minors, sg nodes on major 21.
    numbers_[block] = makedev(8, 16 * static_cast<unsigned>(nextDisk_++));
    Write(blockDir / "dev", Text(numbers_[block]) + "\n");
    const uint64_t sgDev = makedev(21, static_cast<unsigned>(std::stoul(sg.substr(2))));
    Write(scsi / "scsi_generic" / sg / "dev", Text(sgDev) + "\n");
    nodes_.SetDevice((dev() / sg).string(), sgDev);
    fs::create_directory_symlink(scsi, blockDir / "device");
    Write(scsi / "delete", "");  // written "1", the kernel takes the device off
    Write(blockDir / "removable", removable ? "1\n" : "0\n");
    Write(blockDir / "diskseq", std::to_string(diskseq) + "\n");
    fs::create_directory_symlink(blockDir, sys() / "block" / block);
    Write(dev() / sg, "");
  }

  fs::path root_;
  int nextHost_ = 0;
  int nextDisk_ = 0;
  struct Bus {
    std::set<int> used;
    int next = 2;
  };
  std::map<int, Bus> buses_;
  int mounts_ = 20;
  std::map<std::string, uint64_t> numbers_;
  FakeSgNodes nodes_;
  std::map<std::string, fs::path> usbDevices_;
};

}  // namespace fakesysfs
