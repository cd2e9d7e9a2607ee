/*
 * Answers drive questions through the platform. GetPortLocation stores the location, its hub part
 * and found from DiskLocationText, then returns the location.
 */
#include "control/usbportlocator.h"

#include "device/diskidentity.h"
#include "platform/drives.h"
#include "platform/usbtopology.h"

CUsbPortLocator::CUsbPortLocator() = default;

CUsbPortLocator::~CUsbPortLocator() = default;

int CUsbPortLocator::GetDeviceNumber(int letterOrNumber) {
  return platform::TheDrives().DeviceNumber(letterOrNumber);
}

std::string CUsbPortLocator::GetPortLocation(int letterOrNumber) {
  bool root = false;
  location = DiskLocationText(letterOrNumber, &root);
  const size_t cut = location.find('_');
  // With no '_', hubName is empty, as it also is for an empty location.
  hubName = location.substr(0, cut == std::string::npos ? 0 : cut);
  // found is 1 only when a location came back and its port is a root hub's.
  found = !location.empty() && root ? 1 : 0;
  return location;
}
