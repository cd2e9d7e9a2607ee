#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Where a disk is plugged, as slot assignment keys it: "%s_%d_%d" with the
// hub, that hub's port count and the port (1..n). The hub part never holds a
// '_', since the slot rules read the port count from the character after the
// first '_' and name a hub's other ports by replacing the last character.
// Built on the stack for each question; the platform's topology does the walk
// from the disk up to its hub.
class CUsbPortLocator {
 public:
  // The port record's usbLocation holds the text and its terminator.
  static constexpr size_t kLocationBytes = 32;

  CUsbPortLocator();
  ~CUsbPortLocator();

  // The location of the disk behind a drive letter ('C'..'Z') or physical
  // drive number (below 'C'); "" when it has no storage device number, cannot
  // be located, or its text would not fit kLocationBytes.
  std::string GetPortLocation(int letterOrNumber);
  // After a location was found: 1 when the port belongs to a root hub, 0 for
  // an external hub. 0 as well when nothing was found: an empty location tells
  // that case apart.
  uint8_t IsFound() const { return found; }
  // The disk's storage device number, -1 when there is no such disk.
  int GetDeviceNumber(int letterOrNumber);

 private:
  uint8_t found = 0;
  std::string location;
  std::string hubName;  // the hub the disk hangs on
};
