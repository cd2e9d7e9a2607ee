// Sector templates of the FAT image builder: master boot record, FAT12/16 boot
// sector, FAT32 boot sector + FSInfo + third sector, and the boot code they
// carry.
#include <cstring>

#include "production/formatimage_pb.h"

namespace {

// The one boot program of every template (MBR, FAT12/16 and FAT32 boot
// sectors). It does not load a system: it prints a notice and waits for a key,
// then hands back to the BIOS (int 19h) so the machine tries the next device.
// It finds its own text through call/pop, so the same bytes run wherever they
// sit in the sector and whatever CS:IP the BIOS jumped with.
//
//   00  FA           cli
//   01  31 C0        xor  ax, ax
//   03  8E D0        mov  ss, ax
//   05  BC 00 7C     mov  sp, 7C00h
//   08  FB           sti
//   09  0E           push cs
//   0A  1F           pop  ds
//   0B  FC           cld
//   0C  E8 00 00     call next
//   0F  5E     next: pop  si
//   10  83 C6 1B     add  si, msg - next      ; 2Ah - 0Fh
//   13  AC    print: lodsb
//   14  84 C0        test al, al
//   16  74 09        jz   wait
//   18  B4 0E        mov  ah, 0Eh             ; teletype output
//   1A  BB 07 00     mov  bx, 0007h           ; page 0, grey
//   1D  CD 10        int  10h
//   1F  EB F2        jmp  print
//   21  31 C0  wait: xor  ax, ax
//   23  CD 16        int  16h                 ; wait for a key
//   25  CD 19        int  19h                 ; boot the next device
//   27  F4     hang: hlt
//   28  EB FD        jmp  hang
//   2A         msg:  db   "...", 0
constexpr uint8_t kBootCode[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0x0E, 0x1F, 0xFC, 0xE8, 0x00,
    0x00, 0x5E, 0x83, 0xC6, 0x1B, 0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07,
    0x00, 0xCD, 0x10, 0xEB, 0xF2, 0x31, 0xC0, 0xCD, 0x16, 0xCD, 0x19, 0xF4, 0xEB, 0xFD,
};
constexpr char kBootMessage[] =
    "\r\nNot a system disk.\r\nRemove it and press any key to restart.\r\n";

void Signature(uint8_t* sector) {
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

}  // namespace

void CFormatImage_PB::WriteBootCode(uint8_t* at, uint32_t room) {
  std::memset(at, 0, room);
  static_assert(sizeof(kBootCode) == 0x2A, "message offset in the code");
  static_assert(sizeof(kBootCode) + sizeof(kBootMessage) <= 420, "fits every template");
  std::memcpy(at, kBootCode, sizeof(kBootCode));
  std::memcpy(at + sizeof(kBootCode), kBootMessage, sizeof(kBootMessage));
}

void CFormatImage_PB::FillMbrTemplate(uint8_t* sector) {
  std::memset(sector, 0, 512);
  WriteBootCode(sector, 440);  // code area ends at the disk signature
  Signature(sector);
}

void CFormatImage_PB::FillFat1216Template(uint8_t* sector, bool withMbr) {
  std::memset(sector, 0, 512);
  sector[0] = 0xEB;
  sector[1] = 0x3C;
  sector[2] = 0x90;
  std::memcpy(sector + 3, "MSDOS5.0", 8);
  Put16(sector + 11, 512);             // BPB_BytsPerSec
  sector[16] = 2;                      // BPB_NumFATs
  Put16(sector + 17, 512);             // BPB_RootEntCnt
  sector[21] = withMbr ? 0xF8 : 0xF0;  // BPB_Media
  Put16(sector + 24, 63);              // BPB_SecPerTrk
  Put16(sector + 26, 255);             // BPB_NumHeads
  sector[36] = withMbr ? 0x80 : 0x00;  // BS_DrvNum
  sector[38] = 0x29;                   // BS_BootSig
  std::memcpy(sector + 43, "NO NAME    ", 11);
  std::memcpy(sector + 54, "FAT16   ", 8);
  WriteBootCode(sector + 62, 448);
  Signature(sector);
}

void CFormatImage_PB::FillFat32Template(uint8_t* sectors) {
  std::memset(sectors, 0, 3 * 512);
  uint8_t* boot = sectors;
  boot[0] = 0xEB;
  boot[1] = 0x58;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "MSDOS5.0", 8);
  Put16(boot + 11, 512);
  Put16(boot + 14, 32);
  boot[16] = 2;
  boot[21] = 0xF8;
  Put16(boot + 24, 63);
  Put16(boot + 26, 255);
  Put32(boot + 44, 2);  // BPB_RootClus
  Put16(boot + 48, 1);  // BPB_FSInfo
  Put16(boot + 50, 6);  // BPB_BkBootSec
  boot[64] = 0x80;      // BS_DrvNum
  boot[66] = 0x29;      // BS_BootSig
  std::memcpy(boot + 71, "NO NAME    ", 11);
  std::memcpy(boot + 82, "FAT32   ", 8);
  WriteBootCode(boot + 90, 420);
  Signature(boot);

  uint8_t* info = sectors + 512;
  Put32(info + 0, 0x41615252);
  Put32(info + 484, 0x61417272);
  Put32(info + 488, 0xFFFFFFFF);
  Put32(info + 492, 0xFFFFFFFF);
  Put32(info + 508, 0xAA550000);

  Signature(sectors + 1024);
}
