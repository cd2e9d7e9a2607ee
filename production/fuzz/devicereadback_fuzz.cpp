// What the production flow reads back from a device, with the fuzzer's bytes
// as its answers: the controller reset and device-info read before a run
// that keeps its table or serial, the serial of the parameter table in
// controller RAM, the table patched over the running copy, and the code
// download checked by reading it back. Whatever comes back, the object's
// code image and table keep their sizes and the record its fields.
#include <cstring>
#include <memory>
#include <vector>

#include "platform/fuzz/fuzzinput.h"
#include "production/opdisk_pb.h"

namespace {

bool Zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::WorkDir();
  const bool reserve = in.Flag();
  const uint32_t snType = in.Range(0, 4);
  const bool infoRead = in.Flag();
  const uint32_t sectors = in.Range(0, 70);  // more than the 64 of the buffer too
  const std::vector<uint8_t> serial = in.Take(16);
  const uint8_t order = in.Byte();
  fuzz::DeviceFromInput device(in);

  auto op = std::make_unique<COpDisk_PB>();
  PortRecord record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  record.controllerType = 4;
  record.controllerFamily = 2;
  record.reserveBadBlockTable = reserve;
  record.createSnType = snType;
  record.deviceInfoRead = infoRead;
  if (!serial.empty()) std::memcpy(record.usbSerial, serial.data(), serial.size());
  record.badTableBlock = 0xFFFFFFFFu;
  record.hDevice = op->OpenDevice('E');
  FUZZ_REQUIRE(record.hDevice != COpDisk_PB::kNoHandle);

  // A code image of a known pattern, read-only marks set.
  for (uint32_t i = 0; i < CCfgImage_PB::kCodeBytes; ++i) op->code[i] = static_cast<uint8_t>(i * 7 + 1);
  op->loadedSectors = sectors;
  std::vector<uint8_t> image(op->code, op->code + CCfgImage_PB::kCodeBytes);

  // The reset before the run: nothing is sent when neither the table nor the
  // serial is kept.
  const size_t before = device.Commands();
  const int restarted = op->RestartAndReadDeviceInfo(&record);
  if (!reserve && snType != 3) FUZZ_REQUIRE(restarted == 1 && device.Commands() == before);

  // The steps in an order the input picks; each reads what the device gives.
  for (int step = 0; step < 4; ++step) {
    switch ((order >> (2 * step)) & 3) {
      case 0: {
        uint8_t out[17];
        std::memset(out, 0xEE, sizeof out);
        const int r = op->ReadDeviceSerial(record.hDevice, out);
        FUZZ_REQUIRE(out[16] == 0xEE);
        if (r != 1) FUZZ_REQUIRE(out[0] == 0xEE && out[15] == 0xEE);
        break;
      }
      case 1: {
        if (op->PatchDeviceMemory(&record) == 1) {
          // The running copy took the table (its read-only marks cleared).
          FUZZ_REQUIRE(Zero(op->paramTable + 89, 4));
          const std::vector<platform::ScriptedDisks::Sent> log = device.Disks().Log();
          FUZZ_REQUIRE(!log.empty() && log.back().data.size() == 512);
          FUZZ_REQUIRE(std::memcmp(log.back().data.data(), op->paramTable,
                                   CCfgImage_PB::kTableCopyBytes) == 0);
        }
        image.assign(op->code, op->code + CCfgImage_PB::kCodeBytes);
        break;
      }
      case 2: {
        const size_t sent = device.Commands();
        const int started = op->DownloadCode(record.hDevice, 2);
        if (sectors == 0 || sectors > CCfgImage_PB::kCodeBytes / 512) {
          // Nothing to send: nothing is sent and nothing changes.
          FUZZ_REQUIRE(started == 0 && device.Commands() == sent);
        } else {
          // The buffer keeps its read-only marks; only the byte the download
          // clears changes.
          image[560] = 0;
        }
        FUZZ_REQUIRE(std::memcmp(image.data(), op->code, CCfgImage_PB::kCodeBytes) == 0);
        break;
      }
      default: {
        if (op->SetSerial(&record) == 1 && snType == 3) {
          FUZZ_REQUIRE(std::memcmp(op->paramTable + 113, record.usbSerial, 16) == 0);
          FUZZ_REQUIRE(record.usbSerial[0] != 0);
        }
        image.assign(op->code, op->code + CCfgImage_PB::kCodeBytes);
        break;
      }
    }
  }
  op->CloseDevice(record.hDevice);
  return 0;
}
