// Slot assignment by location mode, and the saved locations of mode 1.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/businesslogic.h"
#include "control/liveworkers.h"
#include "control/usbportlocator.h"
#include "device/byteorder.h"

namespace {

constexpr const char* kHubFixed = "HUB_FIXED";
constexpr const char* kKeyPrefix = "HUB_FIXED_";
constexpr uint32_t kValueChars = 1024;

bool ValidSlot(long slot) { return slot >= 0 && slot < kSlotCount; }

std::string FixedKey(size_t i) { return kKeyPrefix + std::to_string(i); }

// A decimal number making up the whole text; -1 otherwise.
long WholeNumber(const char* text) {
  if (!*text) return -1;
  for (const char* c = text; *c; ++c)
    if (*c < '0' || *c > '9') return -1;
  if (std::strlen(text) > 9) return -1;
  return std::strtol(text, nullptr, 10);
}

// One of the saved keys at or after `from`: HUB_FIXED_<n>, names without
// regard to case as the settings file compares them.
bool StaleFixedKey(const char* key, size_t from) {
  const size_t prefix = std::strlen(kKeyPrefix);
  for (size_t i = 0; i < prefix; ++i)
    if (ToUpperAscii(static_cast<int8_t>(key[i])) != kKeyPrefix[i]) return false;
  const long n = WholeNumber(key + prefix);
  return n >= 0 && static_cast<size_t>(n) >= from;
}

void CopyLocation(char* out, const std::string& location) {
  std::memcpy(out, location.c_str(), location.size() + 1);  // the locator keeps it within 32
}

}  // namespace

bool CBusinessLogic::IsFreeSlot(const PortRecord& record) {
  const bool holdsLetter = record.driveLetter >= 'C' && record.driveLetter <= 'Z';
  return !record.occupied && !holdsLetter && !LiveWorkers::IsAlive(&record);
}

int CBusinessLogic::FirstFreeSlot(const PortRecord* ports) {
  for (int slot = 0; slot < kSlotCount; ++slot)
    if (IsFreeSlot(ports[slot])) return slot;
  return -1;
}

int CBusinessLogic::AssignSlot(int letter, PortRecord* ports, char* locationOut) {
  if (!ports) return -1;
  switch (locationMode) {
    case 0:
      return AssignSlotUnlocated(letter, ports, locationOut);
    case 1:
      return AssignSlotByPort(letter, ports, locationOut);
    case 2:
      return AssignSlotHub4(letter, ports, locationOut);
    default:
      return -1;
  }
}

int CBusinessLogic::AssignFromMap(std::map<std::string, int>& map, int letter, PortRecord* ports,
                                  char* locationOut) {
  CUsbPortLocator locator;
  const std::string location = locator.GetPortLocation(letter);
  auto it = map.find(location);
  int slot = -1;
  if (it != map.end() && ValidSlot(it->second) && IsFreeSlot(ports[it->second])) {
    slot = it->second;
  } else {
    slot = FirstFreeSlot(ports);
    if (slot >= 0) map[location] = slot;
  }
  if (slot >= 0) CopyLocation(locationOut, location);
  return slot;
}

int CBusinessLogic::AssignSlotUnlocated(int letter, PortRecord* ports, char* locationOut) {
  return AssignFromMap(unlocatedSlots, letter, ports, locationOut);
}

int CBusinessLogic::AssignSlotByPort(int letter, PortRecord* ports, char* locationOut) {
  return AssignFromMap(fixedSlots, letter, ports, locationOut);
}

int CBusinessLogic::AssignSlotHub4(int letter, PortRecord* ports, char* locationOut) {
  CUsbPortLocator locator;
  const std::string location = locator.GetPortLocation(letter);
  auto mapped = [&]() {
    auto it = hubSlots.find(location);
    return it != hubSlots.end() && ValidSlot(it->second) && IsFreeSlot(ports[it->second])
               ? it->second
               : -1;
  };
  int slot = -1;
  // A disk that cannot be located takes the first free slot.
  if (!location.empty()) {
    if (hubSlots.count(location)) {
      slot = mapped();
    } else {
      // The first digit of the hub's port count, on an external hub: the four
      // ports of a 4-port hub get four neighbouring slots, hub after hub.
      const size_t size = hubSlots.size();
      const size_t bar = location.find('_');
      const char digit =
          bar != std::string::npos && bar + 1 < location.size() ? location[bar + 1] : '\0';
      if (digit == '4' && !locator.IsFound() && size + 4 < kSlotCount) {
        const std::string stem = location.substr(0, location.size() - 1);
        const int base = static_cast<int>((size + 3) / 4 * 4) - 1;
        for (int k = 1; k <= 4; ++k) hubSlots[stem + std::to_string(k)] = k + base;
        slot = mapped();
      }
    }
  }
  if (slot < 0) slot = FirstFreeSlot(ports);
  if (slot >= 0) CopyLocation(locationOut, location);
  return slot;
}

void CBusinessLogic::SaveFixedLocations() {
  size_t written = 0;
  for (const auto& [location, slot] : fixedSlots) {
    const std::string value = location + "\\" + std::to_string(slot);
    settings.WriteString(kHubFixed, FixedKey(written).c_str(), value.c_str());
    ++written;
  }
  // Keys of an earlier, longer map would bring old locations back at the
  // next start.
  std::vector<char> keys(4096);
  while (settings.GetString(kHubFixed, nullptr, "", keys.data(), uint32_t(keys.size())) ==
         keys.size() - 2)
    keys.resize(keys.size() * 2);
  for (const char* key = keys.data(); *key; key += std::strlen(key) + 1)
    if (StaleFixedKey(key, written)) settings.WriteString(kHubFixed, key, nullptr);
}

void CBusinessLogic::LoadFixedLocations() {
  std::vector<char> value(kValueChars + 1);
  for (size_t i = 0;; ++i) {
    settings.GetString(kHubFixed, FixedKey(i).c_str(), "", value.data(), kValueChars + 1);
    if (!value[0]) break;
    char* bar = std::strrchr(value.data(), '\\');
    if (!bar) continue;
    *bar = '\0';
    const long slot = WholeNumber(bar + 1);
    const std::string location(value.data());
    // A slot outside the window's 20, or a location no disk can have (too
    // long, or with a control character, which no save could write back
    // whole), is not taken from the file.
    const bool control = std::any_of(location.begin(), location.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (!ValidSlot(slot) || location.size() >= CUsbPortLocator::kLocationBytes || control) continue;
    fixedSlots[location] = static_cast<int>(slot);
  }
}

void CBusinessLogic::ClearFixedLocations() { fixedSlots.clear(); }
