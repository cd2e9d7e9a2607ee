#pragma once
#include <cstdint>

#include "production/cfgimage_pb.h"
#include "production/formatimage_pb.h"

class CIniFile;
class PortMessageSink;

// The production flow of the second controller family, the one every
// production run takes. It is the code image with its tables (the
// CCfgImage_PB it derives from) and owns the FAT image builder of the disk
// stage.
//
// Every step works on the object itself: there is one scan and table state
// per production (the CBadTableImage_PB inside the CCfgImage_PB this object
// is), never a second copy beside it.
//
// Failures are reported under the source name "opdisk_pb".
class COpDisk_PB : public CCfgImage_PB {
 public:
  COpDisk_PB();
  ~COpDisk_PB() override;
  COpDisk_PB(const COpDisk_PB&) = delete;
  COpDisk_PB& operator=(const COpDisk_PB&) = delete;

  // The boot sector of the volume the disk presents now, for the capacity
  // line of detection: one sector at LBA 59..68, then 0..63, until one starts
  // with 0xEB and ends with 55 AA. 1 found, or 1 with LBA 63 in the buffer
  // when none matched; 0 when a read failed.
  int FindBootSector(Handle h, uint8_t* buffer);

  // ---- the production run's steps ------------------------------------------
  // The disk by drive letter (below 'C' a physical drive number); kNoHandle
  // when it cannot be opened.
  Handle OpenDevice(int8_t letterOrNumber);
  void CloseDevice(Handle h);
  // A whole production of the disk open in record->hDevice: 4000, or the code
  // of the step that failed.
  int Produce(PortMessageSink* hwnd, PortRecord* record, CIniFile* settings);
  // Format mode 11: scan and count the bad blocks, write nothing. 0, or a
  // failure code.
  int RunScanOnly(PortMessageSink* hwnd, PortRecord* record, CIniFile* settings);
  // Format mode 13: produce again on the bad-block table the disk holds. 0, or
  // a failure code.
  int ProduceWithOldTable(PortMessageSink* hwnd, PortRecord* record, CIniFile* settings);
  // Controller type 4 keeping its table (or its serial): the controller reset
  // before the run. 1, or 0 when the reset failed.
  int RestartAndReadDeviceInfo(PortRecord* record);
  // A produced disk readied for its removal from the host: the scan image run
  // again, then 0xA2 and 0xA3 bare.
  void RunScanCodeBeforePopUp(PortRecord* record, CIniFile* settings);
  // Vendor command 0xF0 with the value in CDB byte 1.
  bool CmdF0(Handle h, uint8_t value);
  // Removes the disk (its drive letter or physical drive number) from the
  // host after its device was closed; does not wait. true when started.
  bool RunRemoveDrive(int8_t letterOrNumber, CIniFile* settings);

  // The FAT image builder of the disk stage.
  CFormatImage_PB formatImage;
};
