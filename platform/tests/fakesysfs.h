#pragma once
// A small sysfs made by a test, in the shape the kernel gives it: PCI host
// controllers with their root hubs (usbN), hubs and USB devices named after
// their port ("1-1.4"), mass-storage interfaces with a SCSI host, target and
// device below them, and /sys/block links to the disks.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace fakesysfs {

namespace fs = std::filesystem;

class FakeSysfs {
 public:
  FakeSysfs() {
    root_ = fs::temp_directory_path() / ("dupler_sysfs_" + std::to_string(std::random_device{}()));
    fs::create_directories(sys() / "block");
    fs::create_directories(dev());
  }
  ~FakeSysfs() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  fs::path sys() const { return root_ / "sys"; }
  fs::path dev() const { return root_ / "dev"; }

  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // Root hub usb<bus> with `ports` ports on a host controller of its own.
  fs::path AddRootHub(int bus, int ports) {
    const fs::path hub = sys() / "devices/pci0000:00" / ("0000:00:14." + std::to_string(bus)) /
                         ("usb" + std::to_string(bus));
    MakeUsbDevice(hub);
    Write(hub / "maxchild", std::to_string(ports) + "\n");
    return hub;
  }

  // A hub with `ports` ports on port `port` of `parent`.
  fs::path AddHub(const fs::path& parent, int port, int ports) {
    const fs::path hub = parent / ChildName(parent, port);
    MakeUsbDevice(hub);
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
    MakeUsbDevice(device);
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

  // The disk goes, and with it its USB device (if it has one).
  void Unplug(const std::string& block) {
    fs::remove(sys() / "block" / block);
    auto it = usbDevices_.find(block);
    if (it != usbDevices_.end()) {
      fs::remove_all(it->second);
      usbDevices_.erase(it);
    }
  }

 private:
  // "<bus>-<port>" on a root hub, "<hub>.<port>" below another hub.
  static std::string ChildName(const fs::path& hub, int port) {
    const std::string name = hub.filename().string();
    if (name.rfind("usb", 0) == 0) return name.substr(3) + "-" + std::to_string(port);
    return name + "." + std::to_string(port);
  }

  static void MakeUsbDevice(const fs::path& dir) {
    fs::create_directories(dir);
    Write(dir / "devnum", "2\n");
  }

  void AddScsiDisk(const std::string& block, const fs::path& parent, const std::string& sg,
                   uint64_t diskseq, bool removable) {
    const std::string h = std::to_string(nextHost_++);
    const fs::path scsi = parent / ("host" + h) / ("target" + h + ":0:0") / (h + ":0:0:0");
    const fs::path blockDir = scsi / "block" / block;
    fs::create_directories(scsi / "scsi_generic" / sg);
    fs::create_directories(blockDir);
    fs::create_directory_symlink(scsi, blockDir / "device");
    Write(scsi / "delete", "");  // written "1", the kernel takes the device off
    Write(blockDir / "removable", removable ? "1\n" : "0\n");
    Write(blockDir / "diskseq", std::to_string(diskseq) + "\n");
    fs::create_directory_symlink(blockDir, sys() / "block" / block);
    Write(dev() / sg, "");
  }

  fs::path root_;
  int nextHost_ = 0;
  std::map<std::string, fs::path> usbDevices_;
};

}  // namespace fakesysfs
