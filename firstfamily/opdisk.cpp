/*
 * Binds the settings file and passes the device open, close, flash-id and device-info calls on to
 * inherited helpers or the cfg member.
 */
#include "firstfamily/opdisk.h"

COpDisk::COpDisk() {
  settings.SetPath("CFG\\Config.ini");
  // Written only when absent: every production and detection builds one.
  int32_t a1 = 0;
  if (!settings.GetInt("USER_CUSTOM", "A1_01", 0, a1)) settings.WriteInt("USER_CUSTOM", "A1_01", 0);
}

COpDisk::~COpDisk() = default;

COpDisk::Handle COpDisk::OpenDevice(int8_t letterOrNumber) { return OpenDrive(letterOrNumber); }

void COpDisk::CloseDevice(Handle h) { CloseDrive(h); }

// The type argument is dropped; select goes to ReadDeviceStatus, with 0 as its third argument.
int COpDisk::ReadFlashId(Handle h, uint8_t* buffer, uint32_t, uint8_t select) {
  return ReadDeviceStatus(h, buffer, 0, select);
}

int COpDisk::ReadDeviceInfo(PortRecord* record) { return cfg.ReadDeviceInfo(record); }
