#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "device/portrecord.h"
#include "firstfamily/badtableimage.h"
#include "firstfamily/xramimage.h"

// The first family's configuration image: the controller code with its
// FlashGeometry block (code byte 561) and DeviceParamTable (code byte 572),
// the image of one flash block that the configuration area is written from,
// and the zone tables and stored scan results a device starts its mapping
// from. All level and table work goes through the member table object.
class CCfgImage : public CBadTableImage, public CXRAMImage {
 public:
  static constexpr uint32_t kCodeBytes = 32768;
  static constexpr uint32_t kGeometryAt = 561;
  static constexpr uint32_t kParamTableAt = 572;
  // The code inside the image: from image byte 2048, at most 39 sectors.
  static constexpr uint32_t kImageCodeAt = 2048;
  static constexpr uint32_t kImageCodeSectors = 39;

  // Zones: up to 4096 blocks of one chip each, 16 in all.
  static constexpr uint32_t kMaxZones = 16;
  static constexpr uint32_t kZoneBlocks = 4096;
  static constexpr uint32_t kZoneTableBytes = 2425;
  static constexpr uint32_t kZoneEntries = 401;    // good pages a zone table lists
  static constexpr uint32_t kFillEntries = 385;    // of them erased units, the rest bad fill
  static constexpr uint32_t kZoneBlockNumbers = 63;
  static constexpr uint32_t kZoneGoodBlocks = 100;
  static constexpr uint32_t kZoneBufferBytes = 65536;  // per zone of pageBitmaps and badFill
  static constexpr uint32_t kZonePageOffsets = 16;
  static constexpr uint32_t kMaxZonePages = 128;   // pages a block may have for the bitmaps
  static constexpr uint32_t kZoneTableTag = 0xAAAAAAAAu;
  static constexpr uint32_t kPageMapTag = 0xDDDDDDDDu;
  static constexpr uint32_t kErasedTag = 0xCCCCCCCCu;
  static constexpr uint32_t kBadFillTag = 0xBBBBBBBBu;

  CCfgImage();
  ~CCfgImage() override;

  // The member table object's read-back: 1 read and filled, 0 read failed.
  int ReadDeviceInfo(PortRecord* record);
  const CBadTableImage& TableObject() const { return badTable; }
  CBadTableImage& TableObject() { return badTable; }

  // The image of one configuration block: pageOfBlock x 8 sectors, zeroed. 1/0.
  int CreateImage(const PortRecord* geometry);
  // The member table's buffers, the zone state and the image. 1.
  int FreeImage();
  // The code the image carries back into the code buffer (the inverse of
  // placing it there). 0 without an image.
  int CopyCodeFromImage();
  // Parameter table bytes 89..92 (area read-only flags) := 0. 1.
  int ClearAreaFlags();
  // The code buffer into controller RAM and started: byte 560 cleared, the
  // results of the single commands ignored except the read-back compare, the
  // firmware identification read at the end. 1 when the read-back matched.
  int DownloadXRAMToRAM(Handle h, int8_t family);
  // The same without clearing byte 560 and without the identification; any
  // command that fails fails it.
  int DownloadXRAMChecked(Handle h, int8_t family);

  // The zone tables and the parameter fields they start from, and the scan
  // results stored on the flash (with their directory). 1/0; the zone
  // buffers are freed when it fails.
  int BuildGoodBlockMap(PortRecord* port);
  // The zone tables and their companions written zone by zone; family 1 then
  // loads the code with the new parameters. The zone buffers are freed on
  // every exit. 1/0.
  int WriteChipTables(PortRecord* port);
  // The two 1 MB zone buffers (page bitmaps and bad fill). 1.
  int FreeZoneTables();

  uint32_t GetCodeSectors() const { return codeSectors; }
  uint32_t GetCapacity() const { return capacity; }
  // Per chip a row of 512 pages where its scan results are kept; all ones =
  // none. Allocated on first use.
  uint32_t* ScanDirectory();

 protected:
  struct DownloadOptions {
    bool clearByte560;  // in the copy sent
    bool checkEach;     // any failed command fails the download
    bool readInfo;      // 0xA1 once the code runs
  };
  // Prepare, download, read back and compare, start: the one download of
  // code into controller RAM (1 to 64 sectors). 1 when it runs.
  int DownloadCode(Handle h, const uint8_t* code, uint32_t sectors, DownloadOptions options);

  CBadTableImage badTable;
  CXRAMImage xram;
  std::vector<uint8_t> codeBuffer;
  uint8_t* geometry;    // codeBuffer + 561
  uint8_t* paramTable;  // codeBuffer + 572
  std::unique_ptr<uint8_t[]> image;
  uint32_t imageSectors = 0;
  uint32_t capacity = 0;
  uint32_t passwordSectorAddress = kNone;
  uint32_t planeModeForParams = 0;
  uint32_t codeSectors = 0;
  // Zone state, on the heap while a production needs it.
  std::unique_ptr<uint8_t[]> workPage;         // 4096
  std::unique_ptr<uint8_t[]> zoneTables;       // kMaxZones x kZoneTableBytes
  std::unique_ptr<uint8_t[]> pageBitmaps;      // kMaxZones x kZoneBufferBytes
  std::unique_ptr<uint8_t[]> badFill;          // kMaxZones x kZoneBufferBytes
  uint8_t zonePageOffsets[kMaxZones][kZonePageOffsets] = {};
  std::vector<uint32_t> scanDirectory;         // 4096 entries
};
