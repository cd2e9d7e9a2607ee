#include "platform/linux/sysfstree.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace platform::lnx {
namespace fs = std::filesystem;

namespace {

// prefix followed by lower-case letters and digits only: no path can be
// smuggled in through a name.
bool NameIs(const std::string& name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (name.size() <= n || name.compare(0, n, prefix) != 0) return false;
  for (size_t i = n; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of at most `digits` digits (so that it fits its type).
bool ParseNumber(const std::string& s, size_t digits, uint64_t* out) {
  if (!AllDigits(s) || s.size() > digits) return false;
  *out = std::stoull(s);
  return true;
}

std::string ReadWord(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

// A USB device below a hub: "<bus>-<port>" on a root hub, "<hub>.<port>"
// below an external hub ("1-1.4", "2-12", "1-1.4.2").
bool IsUsbDeviceName(const std::string& name) {
  const size_t dash = name.find('-');
  if (dash == std::string::npos || !AllDigits(name.substr(0, dash))) return false;
  size_t start = dash + 1;
  for (;;) {
    const size_t dot = name.find('.', start);
    if (!AllDigits(name.substr(start, dot == std::string::npos ? dot : dot - start))) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// A "major:minor" attribute as makedev gives it; 0 when there is none.
uint64_t ReadDeviceNumber(const fs::path& file) {
  const std::string word = ReadWord(file);
  const size_t colon = word.find(':');
  uint64_t major = 0, minor = 0;
  if (colon == std::string::npos || !ParseNumber(word.substr(0, colon), 7, &major) ||
      !ParseNumber(word.substr(colon + 1), 7, &minor))
    return 0;
  return makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
}

// The first block device built on the one in dir ("" when none).
std::string FirstHolder(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / "holders", ec))
    return entry.path().filename().string();
  return std::string();
}

bool IsRootHubName(const std::string& name) {
  return name.size() > 3 && name.compare(0, 3, "usb") == 0 && AllDigits(name.substr(3));
}

}  // namespace

SysfsTree::SysfsTree(std::string sysRoot) : sys_(std::move(sysRoot)) {}

std::string SysfsTree::StorageInterfaceOf(const std::string& block) const {
  if (!NameIs(block, "sd")) return std::string();
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(sys_) / "block" / block / "device", ec);
  if (ec) return std::string();
  const fs::path top = fs::canonical(fs::path(sys_), ec);
  if (ec) return std::string();
  // The first interface above the SCSI device decides: a disk of a USB device
  // whose interface is of another class (a vendor bridge) stays out.
  for (fs::path p = real.parent_path(); !p.empty() && p != top && p != p.root_path();
       p = p.parent_path()) {
    if (fs::exists(p / "bInterfaceClass", ec))
      return ReadWord(p / "bInterfaceClass") == "08" ? p.string() : std::string();
  }
  return std::string();
}

std::string SysfsTree::GenericNameOf(const std::string& block) const {
  if (StorageInterfaceOf(block).empty()) return std::string();
  std::error_code ec;
  std::string generic;
  const fs::path dir = fs::path(sys_) / "block" / block / "device" / "scsi_generic";
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (NameIs(name, "sg")) generic = name;
  }
  return generic;
}

uint64_t SysfsTree::GenericDeviceOf(const std::string& block) const {
  const std::string generic = GenericNameOf(block);
  if (generic.empty()) return 0;
  return ReadDeviceNumber(fs::path(sys_) / "block" / block / "device" / "scsi_generic" / generic /
                          "dev");
}

std::string SysfsTree::DeleteAttributeOf(const std::string& block) const {
  if (StorageInterfaceOf(block).empty()) return std::string();
  std::error_code ec;
  const fs::path attribute = fs::path(sys_) / "block" / block / "device" / "delete";
  return fs::exists(attribute, ec) ? attribute.string() : std::string();
}

std::vector<SysfsTree::UsbDisk> SysfsTree::UsbDisks() const {
  std::vector<UsbDisk> disks;
  std::error_code ec;
  for (fs::directory_iterator entry(fs::path(sys_) / "block", ec);
       !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
    UsbDisk d;
    d.block = entry->path().filename().string();
    const std::string iface = StorageInterfaceOf(d.block);
    if (iface.empty()) continue;
    const fs::path dir = fs::path(sys_) / "block" / d.block;
    const uint64_t dev = ReadDeviceNumber(dir / "dev");
    if (dev == 0) continue;
    d.devices.emplace_back(dev, d.block);
    const std::string seq = ReadWord(dir / "diskseq");
    if (!ParseNumber(seq, 19, &d.sequence)) d.sequence = 0;
    const fs::path usb = fs::path(iface).parent_path();
    const std::string address = ReadWord(usb / "busnum") + ":" + ReadWord(usb / "devnum");
    std::error_code pathEc;
    if (address != ":") {
      // The unit: the last field of the SCSI address ("h:c:t:lun").
      const std::string scsi = fs::canonical(dir / "device", pathEc).filename().string();
      d.identity = usb.string() + "#" + address + "#" + fs::path(iface).filename().string() + "#" +
                   scsi.substr(scsi.find_last_of(':') + 1);
    } else {
      // The sequence number is never given twice while the system runs; the
      // path tells disks apart on kernels without it.
      d.identity = fs::canonical(dir, pathEc).string() + "#" + seq;
    }
    d.removable = ReadWord(dir / "removable") == "1";
    d.heldBy = FirstHolder(dir);
    std::error_code partEc;
    for (fs::directory_iterator part(dir, partEc); !partEc && part != fs::directory_iterator();
         part.increment(partEc)) {
      const std::string name = part->path().filename().string();
      std::error_code isEc;
      if (!NameIs(name, d.block.c_str()) || !fs::exists(part->path() / "partition", isEc)) continue;
      if (const uint64_t partDev = ReadDeviceNumber(part->path() / "dev"))
        d.devices.emplace_back(partDev, name);
      if (d.heldBy.empty()) d.heldBy = FirstHolder(part->path());
    }
    if (partEc) continue;
    disks.push_back(std::move(d));
  }
  std::sort(disks.begin(), disks.end(), [](const UsbDisk& a, const UsbDisk& b) {
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    if (a.block.size() != b.block.size()) return a.block.size() < b.block.size();
    return a.block < b.block;
  });
  return disks;
}

// The disk's USB device is the parent of its mass-storage interface, and the
// hub is the parent of that device: sysfs names the port in the device's own
// name ("1-1.4" is port 4 of hub "1-1", "2-12" port 12 of root hub "usb2"), so
// no walk of the hub tree from the top is needed.
bool SysfsTree::Locate(const std::string& block, UsbLocation* out) const {
  const std::string iface = StorageInterfaceOf(block);
  if (iface.empty()) return false;
  const fs::path device = fs::path(iface).parent_path();
  const fs::path hub = device.parent_path();
  const std::string deviceName = device.filename().string();
  const std::string hubName = hub.filename().string();
  if (!IsUsbDeviceName(deviceName)) return false;
  const bool root = IsRootHubName(hubName);
  if (!root && !IsUsbDeviceName(hubName)) return false;

  const size_t cut = deviceName.find_last_of(root ? '-' : '.');
  if (cut == std::string::npos) return false;
  // The device must hang where its name says: "<bus>-<port>" below "usb<bus>",
  // "<hub>.<port>" below "<hub>".
  const std::string parentPart = deviceName.substr(0, cut);
  if (parentPart != (root ? hubName.substr(3) : hubName)) return false;
  uint64_t port = 0, ports = 0;
  if (!ParseNumber(deviceName.substr(cut + 1), 3, &port)) return false;
  if (!ParseNumber(ReadWord(hub / "maxchild"), 3, &ports)) return false;
  if (port < 1 || port > ports) return false;

  if (out) {
    out->hubId = hubName;
    out->hubPortCount = static_cast<int>(ports);
    out->port = static_cast<int>(port);
    out->onRootHub = root;
  }
  return true;
}

}  // namespace platform::lnx
