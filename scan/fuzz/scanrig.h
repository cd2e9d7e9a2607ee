#pragma once
// The block scan of the fuzz targets: a port of a small geometry and options
// from the input, its tables, and a disk that answers from the input.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/fuzz/checkingsink.h"
#include "platform/fuzz/fuzzinput.h"
#include "scan/badtableimage_pb.h"

namespace fuzz {

struct ScanRig {
  // Reads the geometry and options (the first bytes of the input); the rest
  // of the input is the device's answers.
  explicit ScanRig(Input& in) : device(in) {
    WorkDir();
    std::memset(static_cast<void*>(&port), 0, sizeof port);
    port.chipsNum = in.Range(1, 4);
    port.blockOfChips = in.Range(1, 8);
    port.pageOfBlock = in.Range(1, 256);
    port.realPageOfBlock = in.Range(port.pageOfBlock, 256);
    port.sectorsPerPage = in.Range(1, 16);
    port.eccMode = in.Range(1, 5);
    port.levelOption = in.Range(0, 4);
    port.scanLevel = in.Range(0, 12);
    port.alternateBlocks = in.Flag();
    port.sectorMapUsed = in.Flag();
    port.controllerType = in.Range(1, 12);
    port.cellType = static_cast<uint8_t>(in.Range(0, 3));
    port.eccCnt = in.Range(0, 30);
    port.eccStep = static_cast<uint8_t>(in.Range(0, 30));
    port.eccSlope = in.Range(0, 64);
    port.eccUlpSwitch = in.Flag();
    port.bit16 = in.Flag();
    port.badTableBlock = 0xFFFFFFFFu;
    port.hDevice = device.Open();
    // The key's draws, the same for every run of one input.
    std::srand(1);
    table = std::make_unique<CBadTableImage_PB>();
    allocated = table->AllocTables(&port) == 1;
  }

  DeviceFromInput device;
  CheckingSink sink;
  PortRecord port;
  std::unique_ptr<CBadTableImage_PB> table;
  bool allocated = false;
};

}  // namespace fuzz
