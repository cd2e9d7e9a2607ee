// diskfiles OUTDIR: writes the files the disk stage puts onto produced disks,
// all of them our own:
//   CFG/BOOT/IO.SYS, CFG/BOOT/MSDOS.SYS, CFG/BOOT/COMMAND.COM  (boot disks)
//   ENCRYPT/PASSWORD.EXE                                   (tool disks)
// The boot sectors this tool writes load no system, so the boot files are
// small programs that say what they are, and a settings text.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// IO.SYS: loaded at any segment by a system loader, it prints its notice
// through the BIOS and halts. It finds its text through call/pop, so it runs
// wherever it is loaded.
//   00  0E 1F        push cs / pop ds
//   02  FC           cld
//   03  E8 00 00     call next
//   06  5E     next: pop  si
//   07  83 C6 15     add  si, msg - next
//   0A  AC    print: lodsb
//   0B  84 C0        test al, al
//   0D  74 09        jz   done
//   0F  B4 0E        mov  ah, 0Eh           ; teletype output
//   11  BB 07 00     mov  bx, 0007h
//   14  CD 10        int  10h
//   16  EB F2        jmp  print
//   18  F4     done: hlt
//   19  EB FD        jmp  done
//   1B         msg:  db   "...", 0
Bytes IoSys() {
  const Bytes code = {0x0E, 0x1F, 0xFC, 0xE8, 0x00, 0x00, 0x5E, 0x83, 0xC6,
                      0x15, 0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB,
                      0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xF4, 0xEB, 0xFD};
  return code + Text("\r\nDupler boot disk: this disk carries no operating system.\r\n") + Bytes{0};
}

Bytes MsdosSys() {
  return Text(
      "; Dupler boot disk\r\n"
      "; Settings of the system that a boot disk of this tool would start.\r\n"
      "[Options]\r\n"
      "BootMenu=0\r\n"
      "Logo=0\r\n");
}

// COMMAND.COM: a DOS program (loaded at offset 100h) that prints its notice
// and ends.
//   100  BA 0C 01     mov dx, msg
//   103  B4 09        mov ah, 09h            ; print "$"-terminated text
//   105  CD 21        int 21h
//   107  B8 00 4C     mov ax, 4C00h          ; end, code 0
//   10A  CD 21        int 21h
//   10C         msg:  db "...$"
Bytes CommandCom() {
  const Bytes code = {0xBA, 0x0C, 0x01, 0xB4, 0x09, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
  return code + Text("Dupler boot disk: no command interpreter on this disk.\r\n$");
}

// PASSWORD.EXE: a DOS executable (MZ, a two-paragraph header) standing in for
// the tool that opens the private area of an encrypted disk.
//   0000  0E 1F        push cs / pop ds
//   0002  BA 0E 00     mov dx, msg
//   0005  B4 09        mov ah, 09h
//   0007  CD 21        int 21h
//   0009  B8 00 4C     mov ax, 4C00h
//   000C  CD 21        int 21h
//   000E        msg:   db "...$"
Bytes PasswordExe() {
  const Bytes code =
      Bytes{0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21} +
      Text(
          "Dupler password tool: the private area of this disk opens with its "
          "password on the production PC's tool.\r\n$");
  Bytes header(32, 0);
  const uint32_t size = uint32_t(header.size() + code.size());
  auto put16 = [&](size_t at, uint32_t v) {
    header[at] = uint8_t(v);
    header[at + 1] = uint8_t(v >> 8);
  };
  header[0] = 'M';
  header[1] = 'Z';
  put16(2, size % 512);                              // bytes on the last page
  put16(4, (size + 511) / 512);                      // pages
  put16(8, 2);                                       // header paragraphs
  put16(10, 0x20);                                   // least memory past the image (the stack)
  put16(12, 0xFFFF);                                 // most memory
  put16(16, (uint32_t(code.size()) + 0x200) & ~1u);  // SP (SS 0): the stack past the code
  put16(24, 0x1C);                                   // relocation table (empty)
  return header + code;
}

bool Write(const std::filesystem::path& path, const Bytes& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) std::cerr << "diskfiles: cannot write " << path << "\n";
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: diskfiles OUTDIR\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const bool ok = Write(out / "CFG" / "BOOT" / "IO.SYS", IoSys()) &&
                  Write(out / "CFG" / "BOOT" / "MSDOS.SYS", MsdosSys()) &&
                  Write(out / "CFG" / "BOOT" / "COMMAND.COM", CommandCom()) &&
                  Write(out / "ENCRYPT" / "PASSWORD.EXE", PasswordExe());
  return ok ? 0 : 1;
}
