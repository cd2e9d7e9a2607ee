#include "control/usbportlocator.h"

#include "platform/drives.h"
#include "platform/usbtopology.h"

CUsbPortLocator::CUsbPortLocator() = default;

CUsbPortLocator::~CUsbPortLocator() = default;

int CUsbPortLocator::GetDeviceNumber(int letterOrNumber) {
  return platform::TheDrives().DeviceNumber(letterOrNumber);
}

std::string CUsbPortLocator::GetPortLocation(int letterOrNumber) {
  found = 0;
  location.clear();
  hubName.clear();
  if (GetDeviceNumber(letterOrNumber) < 0) return location;
  platform::UsbLocation at;
  if (!platform::TheUsbTopology().Locate(letterOrNumber, &at)) return location;
  const std::string text =
      at.hubId + "_" + std::to_string(at.hubPortCount) + "_" + std::to_string(at.port);
  // A text the port record cannot hold whole could never be matched again.
  if (at.hubId.empty() || at.hubId.find('_') != std::string::npos || text.size() >= kLocationBytes)
    return location;
  hubName = at.hubId;
  location = text;
  found = at.onRootHub ? 1 : 0;
  return location;
}
