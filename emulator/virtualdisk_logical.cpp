// Standard SCSI commands and the logical-disk area commands of one virtual disk.
#include <algorithm>
#include <cstring>

#include "emulator/virtualdisk_impl.h"

namespace emulator {

namespace {
constexpr uint32_t kMaxChunkSectors = 128;

void Blank(uint8_t* dst, const uint8_t* src, size_t srcLen, size_t width) {
  std::memset(dst, ' ', width);
  std::memcpy(dst, src, std::min(srcLen, width));
}
}  // namespace

Sense VirtualDisk::Impl::TestUnitReady(const Request& r) {
  if ((r.cdbLen != 6 && r.cdbLen != 12) || !r.Zero(1, r.cdbLen - 1) || !r.NoData())
    return sense::kInvalidField;
  if (!Presents()) return sense::kGood;
  if (logical.Busy()) return logical.TestUnitReady();
  return logical.Presented();
}

Sense VirtualDisk::Impl::Inquiry(const Request& r) {
  if (r.cdbLen != 6 || !r.Zero(1, 3) || r.B(5) || !r.In() || r.dataLen == 0 || r.dataLen > 255)
    return sense::kInvalidField;
  uint8_t inq[36] = {};
  inq[0] = 0x00;  // direct access
  inq[1] = 0x80;  // removable
  inq[2] = 0x02;
  inq[3] = 0x02;
  inq[4] = 31;
  if (Presents()) {
    // The table's texts end at a NUL; INQUIRY pads with blanks.
    const uint8_t* t = controller.Table();
    Blank(inq + 8, t + 16, strnlen(reinterpret_cast<const char*>(t + 16), 8), 8);
    Blank(inq + 16, t + 24, strnlen(reinterpret_cast<const char*>(t + 24), 16), 16);
  } else {
    Blank(inq + 8, reinterpret_cast<const uint8_t*>(config.inquiryVendor.data()),
          config.inquiryVendor.size(), 8);
    Blank(inq + 16, reinterpret_cast<const uint8_t*>(config.inquiryProduct.data()),
          config.inquiryProduct.size(), 16);
  }
  std::memcpy(inq + 32, "1.00", 4);
  std::memset(r.data, 0, r.dataLen);
  std::memcpy(r.data, inq, std::min<uint32_t>(r.dataLen, sizeof inq));
  return sense::kGood;
}

Sense VirtualDisk::Impl::StartStop(const Request& r) {
  if ((r.cdbLen != 6 && r.cdbLen != 12) || !r.Zero(1, 3) || r.B(4) > 3 ||
      !r.Zero(5, r.cdbLen - 1) || !r.NoData())
    return sense::kInvalidField;
  return sense::kGood;
}

Sense VirtualDisk::Impl::ReadCapacity(const Request& r) {
  if (r.cdbLen < 10 || !r.Zero(1, r.cdbLen - 1) || !r.In() || r.dataLen < 8)
    return sense::kInvalidField;
  if (!Presents()) return sense::kNoMedium;
  if (Sense s = logical.Presented(); !s.Good()) return s;  // no area presented, or switching
  std::memset(r.data, 0, r.dataLen);
  StoreBe32(r.data, logical.CurrentSectors() - 1);
  StoreBe32(r.data + 4, LogicalDisk::kSector);
  return sense::kGood;
}

// READ(10), WRITE(10) and the vendor write 0xBE, all in the READ(10) layout.
// They arrive with CDB length 16 as well; the bytes past 9 are then zero.
Sense VirtualDisk::Impl::LbaTransfer(const Request& r) {
  const uint8_t op = r.B(0);
  const bool write = op != 0x28;
  const uint8_t byte1 = r.B(1);
  const bool byte1Ok = byte1 == 0 || (op == 0x2A && byte1 == 0xFF);
  const uint32_t lba = r.Be32(2), count = r.Be16(7);
  if ((r.cdbLen != 10 && r.cdbLen != 12 && r.cdbLen != 16) || !byte1Ok || r.B(6) || r.B(9) ||
      !r.Zero(10, 15) || count > kMaxChunkSectors || r.dataLen != count * LogicalDisk::kSector ||
      (count && (write ? !r.Out() : !r.In())))
    return sense::kInvalidField;
  if (!Presents()) return sense::kNoMedium;
  const uint32_t spp = nand.SectorsPerPage();
  const uint64_t pages = (count + spp - 1) / spp;
  if (write) {
    // The firmware writes into fresh blocks: each block the transfer spans costs an erase.
    busyUs += pages * config.ProgramUs() + uint64_t(logical.BlocksSpanned(lba, count)) * config.EraseUs();
    return logical.Write(lba, count, r.data, op == 0xBE);
  }
  busyUs += pages * config.ReadUs();
  return logical.Read(lba, count, r.data);
}

Sense VirtualDisk::Impl::AreaCommand(const Request& r) {
  const uint8_t op = r.B(0);
  if (r.cdbLen != 16) return sense::kInvalidField;
  if (op == 0xBC) {  // SetDiskOffset: 1 = 1, 2..5 start, 6 area, 4 bytes in
    if (r.B(1) != 1 || !r.Zero(7, 15) || !r.In() || r.dataLen != 4) return sense::kInvalidField;
    if (!Presents()) return sense::kInvalidOpcode;
    Sense s = logical.SetAreaStart(r.B(6), r.Be32(2));
    if (s.Good()) std::memset(r.data, 0, 4);
    return s;
  }
  if (op == 0xBF) {  // ChangeDiskPos: 2 = 1 select at once, 0 keep; 3 from; 4 to
    if (r.B(1) || r.B(2) > 1 || !r.Zero(5, 15) || !r.NoData()) return sense::kInvalidField;
    if (!Presents()) return sense::kInvalidOpcode;
    return logical.Switch(r.B(4), r.B(2) == 0);
  }
  // 0xD0: the area presented now.
  if (!r.Zero(2, 15) || !r.In() || r.dataLen != 1) return sense::kInvalidField;
  if (!Presents()) return sense::kInvalidOpcode;
  r.data[0] = logical.Current();
  return sense::kGood;
}

Sense VirtualDisk::Impl::Eject(const Request& r) {
  // 0xF0, "prepare for removal": the host pulls the disk next.
  if (r.cdbLen != 12 || r.B(1) > 1 || !r.Zero(2, 11) || !r.NoData()) return sense::kInvalidField;
  return sense::kGood;
}

}  // namespace emulator
