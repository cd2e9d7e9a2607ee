// Stands until the production flow lands: every step fails without touching
// the disk, so that a run through production control ends with a failure
// result. The flow's own definitions replace this file.
#include <string>
#include <vector>

#include "device/inifile.h"
#include "production/opdisk_pb.h"

COpDisk_PB::Handle COpDisk_PB::OpenDevice(int8_t letterOrNumber) {
  return OpenDrive(letterOrNumber);
}

void COpDisk_PB::CloseDevice(Handle h) { CloseDrive(h); }

int COpDisk_PB::Produce(PortMessageSink*, PortRecord*, CIniFile*) { return -1000; }

int COpDisk_PB::RunScanOnly(PortMessageSink*, PortRecord*, CIniFile*) { return 4004; }

int COpDisk_PB::ProduceWithOldTable(PortMessageSink*, PortRecord*, CIniFile*) { return 4004; }

int COpDisk_PB::RestartAndReadDeviceInfo(PortRecord*) { return 0; }

void COpDisk_PB::RunScanCodeBeforePopUp(PortRecord*, CIniFile*) {}

bool COpDisk_PB::CmdF0(Handle, uint8_t) { return false; }

bool COpDisk_PB::RunRemoveDrive(int8_t letterOrNumber, CIniFile*) {
  std::vector<char> folder(600, 0);
  std::string("CFG\\SYSTOM\\").copy(folder.data(), 11);
  return CDevOP_PB::RunRemoveDrive(static_cast<uint8_t>(letterOrNumber), folder.data()) != 0;
}
