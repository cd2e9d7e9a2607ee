#pragma once
#include <cstdint>
#include <vector>

#include "device/portrecord.h"
#include "firstfamily/badtableimage.h"
#include "firstfamily/xramimage.h"

// The first family's configuration image: the controller code with its
// FlashGeometry block (code byte 561) and DeviceParamTable (code byte 572).
// Its member table object reads back what a produced disk keeps; building and
// writing the configuration area joins it with the first-family steps.
class CCfgImage : public CBadTableImage, public CXRAMImage {
 public:
  static constexpr uint32_t kCodeBytes = 32768;
  static constexpr uint32_t kGeometryAt = 561;
  static constexpr uint32_t kParamTableAt = 572;

  CCfgImage();
  ~CCfgImage() override;

  // The member table object's read-back: 1 read and filled, 0 read failed.
  int ReadDeviceInfo(PortRecord* record);
  const CBadTableImage& TableObject() const { return badTable; }

 protected:
  CBadTableImage badTable;
  CXRAMImage xram;
  uint32_t codeSectors = 0;
  std::vector<uint8_t> codeBuffer;
  uint8_t* geometry;    // codeBuffer + 561
  uint8_t* paramTable;  // codeBuffer + 572
};
