#pragma once
#include <cstdint>
#include <functional>
#include <vector>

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

  // Results of the production flow besides 4000 and the disk stage's.
  static constexpr int kErrAllocTables = -1000;
  static constexpr int kErrLoadCode = -1001;
  static constexpr int kErrDownloadCode = -1002;
  static constexpr int kErrScan = -1003;
  static constexpr int kErrInitUDiskParam = -1004;
  static constexpr int kErrSetSerial = -1005;
  static constexpr int kErrPrepareBadTable = -1006;
  static constexpr int kErrBuildAreaTables = -1007;
  static constexpr int kErrBuildConfigTable = -1008;
  static constexpr int kErrWriteEncryptedSector = -1009;
  static constexpr int kErrWriteTables = -1010;
  static constexpr int kErrPartitionAndFormat = -1011;
  static constexpr int kErrModelData = -1012;   // MTDATA or GDATA records unavailable
  static constexpr int kErrNoCapacity = -1018;  // no block left for data
  // Results of the front steps of a model trial and of format modes 11 and 13.
  static constexpr int kErrTrialLoadCode = 4001;
  static constexpr int kErrTrialDownload = 4002;
  static constexpr int kErrScanParams = 4003;  // also Produce's, for controller family 1
  static constexpr int kErrTrialAllocTables = 4004;
  static constexpr int kErrOldTable = 4005;
  static constexpr int kErrTrialInitUDiskParam = 4006;
  static constexpr int kErrTrialSerial = 4008;  // also any failed step of format mode 13

  // The boot sector of the volume the disk presents now, for the capacity
  // line of detection: one sector at LBA 59..68, then 0..63, until one starts
  // with 0xEB and ends with 55 AA. 1 found; 0 when a read failed or none of
  // them is a boot sector (LBA 63 is left in the buffer then).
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

  // ---- the production steps and their variants -------------------------------
  // One candidate page model of format mode 3: its id and page map (0 = page
  // used) from MTDATA.bin, and the capacity it would give, in sectors.
  struct CandidateModel {
    uint8_t id = 0;
    uint8_t pageMap[256] = {};
    uint32_t score = 0;
  };

  // Table, area map, parameter table, password sector, table writing, the
  // final code download and the disk stage for one page model (256 bytes).
  // 0, or the code of the step that failed (-1002, -1006 .. -1011, -1018).
  int RunProductionSteps(PortMessageSink* hwnd, PortRecord* record, const uint8_t* pageModel);
  // Model 5: every page used.
  int ProduceDefault(PortMessageSink* hwnd, PortRecord* record);
  // The page model of "c:\TestModel.mod".
  int ProduceWithTestModel(PortMessageSink* hwnd, PortRecord* record);
  // Up to 256 bytes of "c:\TestModel.mod" over a zeroed model (name is not
  // used). 0, or -2 when the file is missing or empty.
  int LoadTestModel(const char* name, uint8_t* model);
  // Format modes 4 to 10: the page maps the scan ranks best, tried in turn
  // (with the cell group's page pairs for cell groups 2 and 5) until one
  // passes. Each try after the first starts again from the scan image, as
  // the first did. 0, -1012 without the GDATA record, or the last failure.
  int ProduceWithGData(PortMessageSink* hwnd, PortRecord* record, CIniFile* settings);
  // Format mode 3: the cell group's models of MTDATA.bin tried by the
  // capacity they give, best first. 0, -1012 without a model, or the last
  // model's failure.
  int ProduceWithModelFile(PortMessageSink* hwnd, PortRecord* record, CIniFile* settings);
  // The first record of each wanted id in "ENCRYPT\MD\" fileName, in file
  // order. 0 when at least one was found.
  static int ReadModelRecords(const char* fileName, const uint8_t* ids, uint32_t idCount,
                              std::vector<CandidateModel>& models);
  // The MTDATA scramble undone (at most 257 bytes). 0, -1 for a missing buffer.
  static int UnscrambleModelChunk(const uint8_t* chunk, uint32_t length, uint8_t* out,
                                  uint32_t* outLength);
  int TryModelsByCapacity(PortMessageSink* hwnd, PortRecord* record,
                          std::vector<CandidateModel>& models, CIniFile* settings);
  // Sectors the page map gives: its used pages (of the block's first
  // pageOfBlock, at most 256) x sectorsPerPage x the blocks that are not bad.
  // 0, -1 without a map.
  int ModelCapacity(const uint8_t* pageMap, const PortRecord* record, uint32_t badBlocks,
                    uint32_t* capacity);
  // One model trial: the front steps of Produce again (scan image, its
  // parameters, code image, area fields, serial), then the production steps.
  // 0, 4001, 4002, 4003, 4006, 4008, or the code of the production steps.
  int ProduceWithModel(PortMessageSink* hwnd, PortRecord* record, const uint8_t* pageMap,
                       CIniFile* settings);
  // The controller reset: 0xA4 with bytes 8 and 14 zero. 1/0.
  int ResetController(PortRecord* record);
  // The FAT builder's image given back. 1.
  int ReleaseFormatImage();

  // ---- without a caller in the flow ------------------------------------------
  // (ReadDeviceStatus, 0xA5, is the vendor command set's own.)
  // True when the identification block (0xA1) begins with one of the
  // signatures this tool knows ("Varnholme 20070501  " compared over
  // `length` bytes). An unreadable block is none.
  int IsKnownFirmware(Handle h, uint32_t length);
  // The firmware class 1..5 of the identification block's signature, 0 for
  // none (or an unreadable block).
  int IdentifyFirmware(Handle h);
  // The caller's image of `sectors` sectors (1..64) downloaded, checked and
  // started as DownloadCode does with the code buffer. The caller's data is
  // not changed. 1, or 0 when the read-back differs.
  int DownloadImage(Handle h, const uint8_t* data, uint32_t sectors);
  // The code image loaded and started: 4000, 4001 not loaded, 4002 not started.
  int LoadAndRunCode(PortRecord* record, CIniFile* settings);
  // The scan parameters (0xEC) with only the channel byte given.
  int SendModeParams(Handle h, PortRecord* record, uint8_t channel);
  // Production with page model 5 of MTDATA.bin (an all-zero map when the
  // old table is kept, except in format mode 3). 0, -1012 without the model,
  // or the code of the production steps.
  int ProduceWithFirstModel(PortMessageSink* hwnd, PortRecord* record);
  // The scan and table state given back. 1.
  int ReleaseTables();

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
  // A folder's whole content onto a drive ("X:"), through the shell's copy;
  // with accept, only when it takes the drive once it is open (see
  // platform::Shell::CopyFilesOnto).
  bool CopyFolderFiles(const char* folder, const char* drive,
                       const std::function<bool(platform::DiskHandle)>& accept = {});
  bool ShellCopy(const char* from, const char* to,
                 const std::function<bool(platform::DiskHandle)>& accept = {});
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
  // The device opened again by drive letter into the record, and the
  // record's handle watcher told. Only the disk detection placed in the
  // record is opened: false (and no handle) when another disk, or none, is
  // behind the letter now; true otherwise, also when the open failed.
  bool ReopenDevice(PortRecord* record);
  void TellHandle(const PortRecord* record);
  int Fail(PortMessageSink* hwnd, const PortRecord* record, int code, int line);
  // The scan image loaded, downloaded and started, and for controller family
  // 1 its scan parameters sent. 0, 4001, 4002 or 4003 (reported).
  int StartScanImage(PortMessageSink* hwnd, PortRecord* record, CIniFile* settings);
  // The code image loaded, its area fields cleared and the serial set. 0,
  // 4001, 4006 or 4008 (reported).
  int LoadCodeImage(PortMessageSink* hwnd, PortRecord* record, CIniFile* settings);
};
