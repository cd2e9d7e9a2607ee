#pragma once
#include <cstdint>

#include "production/cfgimage_pb.h"
#include "production/formatimage_pb.h"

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
  // Results of the disk stage.
  static constexpr int kDiskDone = 4000;
  static constexpr int kErrSetDiskOffset = 5001;          // 0xBC at the start of an area
  static constexpr int kErrChangeDiskPos = 5002;          // 0xBF, switching to an area
  static constexpr int kErrWriteFileSys = 5003;           // an area's file system or files
  static constexpr int kErrWriteCdrom = 5004;             // the CD-ROM area
  static constexpr int kErrCreateToolDisk = 5005;         // the tool disk
  static constexpr int kErrCopyBootFile = 5006;           // the boot files
  static constexpr int kErrDisableLogicReadWrite = 5007;  // 0xB7
  static constexpr int kErrFullWriteData = 5008;          // 0xB8

  COpDisk_PB();
  ~COpDisk_PB() override;
  COpDisk_PB(const COpDisk_PB&) = delete;
  COpDisk_PB& operator=(const COpDisk_PB&) = delete;

  // The boot sector of the volume the disk presents now, for the capacity
  // line of detection: one sector at LBA 59..68, then 0..63, until one starts
  // with 0xEB and ends with 55 AA. 1 found, or 1 with LBA 63 in the buffer
  // when none matched; 0 when a read failed.
  int FindBootSector(Handle h, uint8_t* buffer);

  // ---- areas and file systems --------------------------------------------
  // The last stage of a production, on the production firmware running with
  // the area map: each area selected in turn and given its file system, the
  // tool disk, the CD-ROM image or the boot files, then the user's folders,
  // then 0xB7, 0xB8, 0xB7. Sets usedSectors and logicalSectors. kDiskDone,
  // or the code of the first step that failed (5001..5008).
  int PartitionAndFormat(PortMessageSink* hwnd, PortRecord* record);
  // The builder's image into the area presented now: SystemAreaSectors()
  // sectors from LBA 0 by WRITE(10) in chunks of 128, then read back and
  // compared (only the first chunk with formatCompare 1).
  bool WriteFileSystemImage(PortMessageSink* hwnd, Handle h, uint32_t port, PortRecord* record);
  // The tool disk in the area presented now (N sectors): a FAT image of at
  // least 8192 sectors (or the whole area) holding ENCRYPT\PASSWORD.EXE,
  // written by 0xBE and read back, then 0xB8.
  bool CreateToolDisk(PortMessageSink* hwnd, Handle h, uint32_t port, uint32_t areaSectors,
                      const PortPartition* entry);
  // The ISO image of entry 0 into area 0 by 0xBE in chunks of 128 sectors,
  // its volume names patched to the CD label. False when area 0 cannot be
  // selected, the image is missing, unreadable, not of the size the settings
  // found, larger than the area, or a write fails.
  bool WriteCdrom(PortMessageSink* hwnd, PortRecord* record);
  // The CD label (entry 0's) over the volume identifier of the primary volume
  // descriptor and of every Joliet descriptor found in the first `length`
  // bytes of the image; nothing else is touched. An empty label changes
  // nothing.
  void PatchCdLabel(const PortRecord* record, uint8_t* firstChunk, uint32_t length);
  // CFG\BOOT\IO.SYS, MSDOS.SYS and COMMAND.COM into the builder's image.
  bool CopyBootFiles();
  // Entry `entry`'s folder (when its file check is set) onto area `area`:
  // 0xB8, the area presented with keep, the drive waited for, the folder
  // copied by the shell onto the drive, the device opened again. 0 done (or
  // nothing to copy), else a failure code: 5008 0xB8, 5002 the area switch or
  // the device gone, 5003 the copy.
  int CopyFolderToArea(PortMessageSink* hwnd, Handle h, uint32_t area, PortRecord* record,
                       uint32_t entry);
  // A folder's whole content onto a drive ("X:"), through the shell's copy.
  bool CopyFolderFiles(const char* folder, const char* drive);
  bool ShellCopy(const char* from, const char* to);
  // Partition layout of a boot disk by REBOOT_TYPE: 0 -> 1, 1 -> 2, else 3.
  static uint32_t MbrModeForReboot(uint32_t rebootType);

  // The FAT image builder of the disk stage.
  CFormatImage_PB formatImage;

 private:
  // Every part of the class reports under the one source name the window knows.
  static constexpr const char* kSourceName = "production/opdisk_pb.cpp";

  // Area i placed at its start and presented: 0, 5001 or 5002.
  int SelectArea(Handle h, uint32_t area);
  // A FAT area: selected, built with the entry's type and label, written
  // (once more when that fails). 0 (also for an empty area) or a failure code.
  int FormatArea(PortMessageSink* hwnd, PortRecord* record, uint32_t area, uint32_t fatType,
                 const char* label, uint32_t imageSectors);
  // The boot area of a boot disk: as FormatArea, with boot code and files.
  int FormatBootArea(PortMessageSink* hwnd, PortRecord* record, const char* label,
                     uint32_t imageSectors);
  // The image just built onto the area presented now, tried twice.
  bool WriteImageWithRetry(PortMessageSink* hwnd, PortRecord* record);
  // The folder copies of the disk type, each to the area of its entry.
  int CopyFolders(PortMessageSink* hwnd, PortRecord* record);
  // The device opened again by drive letter into the record.
  void ReopenDevice(PortRecord* record);
  int Fail(PortMessageSink* hwnd, const PortRecord* record, int code, int line);
};
