// Writes a scan image (SCAN.BIN) and a code image (CODE.BIN) into each given
// folder below the CFG root: dupler_sampleimages <CFG root> <folder>...
//
// The images are ours: filler that stands for controller code, and at their
// fixed places the blocks that the host reads and patches (flash geometry at
// 561, parameter table at 572, identification from 735). The emulator tells a
// scan image from production code by the image's own bytes, as a controller
// would: the variant at 746..750 ("A1000" = production code) under a
// "HGFEDCBA" scan signature or a model id at 735 (emulator/README.md).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t kSector = 512;
constexpr size_t kScanSectors = 40;  // within the 52 sectors the production loader takes
constexpr size_t kCodeSectors = 42;  // the code sectors the system area stores for types 3..12
constexpr size_t kByte560 = 560;
constexpr size_t kGeometryAt = 561;
constexpr size_t kTableAt = 572;
constexpr size_t kIdentAt = 735;     // table byte 163
constexpr size_t kVariantAt = 746;   // table byte 174
constexpr size_t kVersionAt = 751;   // table byte 179

struct Family {
  const char* scanSignature;  // 16 characters at 735 while the scan image runs
  const char* modelId;        // 11 characters at 735 of production code
  uint16_t productId;
  uint8_t sectorsPerPage;
  uint16_t pagesPerBlock;
  uint16_t blocksPerChip;
};

// Which controller model's code a folder holds, by the loaders' folder names.
Family FamilyOf(const std::string& folder) {
  if (folder.rfind("KR3301", 0) == 0) return {"HGFEDCBAKR3301V1", "KR3301V1COE", 0x3301, 4, 64, 1024};
  if (folder.find("1SECTORS") != std::string::npos)
    return {"HGFEDCBAKR3302V1", "KR3302V1COE", 0x3302, 1, 32, 4096};
  if (folder.find("4PAGES") != std::string::npos)
    return {"HGFEDCBAKR3302V1", "KR3302V1COE", 0x3302, 4, 4, 8192};
  // PNORPAGES, STPNORPAGES, SCTPNORPAGES, SCTSTPNORPAGES: the third model.
  if (folder.find("PNORPAGES") != std::string::npos)
    return {"HGFEDCBAKR3308V1", "KR3308V1COE", 0x3308, 8, 128, 2048};
  return {"HGFEDCBAKR3302V1", "KR3302V1COE", 0x3302, 4, 64, 2048};
}

// Deterministic filler, different for every image.
class Filler {
 public:
  explicit Filler(const std::string& seedText) {
    for (char c : seedText) state_ = (state_ ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    if (!state_) state_ = 1;
  }
  uint8_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint8_t>(state_ >> 32);
  }

 private:
  uint64_t state_ = 0xCBF29CE484222325ull;
};

void PutText(std::vector<uint8_t>& img, size_t at, const char* text, size_t width) {
  const size_t n = std::strlen(text);
  for (size_t i = 0; i < width; ++i) img[at + i] = i < n ? static_cast<uint8_t>(text[i]) : 0;
}

void PutBE16(std::vector<uint8_t>& img, size_t at, uint16_t v) {
  img[at] = static_cast<uint8_t>(v >> 8);
  img[at + 1] = static_cast<uint8_t>(v);
}

void PutBE32(std::vector<uint8_t>& img, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) img[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void PutLE16(std::vector<uint8_t>& img, size_t at, uint16_t v) {
  img[at] = static_cast<uint8_t>(v);
  img[at + 1] = static_cast<uint8_t>(v >> 8);
}

std::vector<uint8_t> BuildImage(const std::string& folder, bool production) {
  const Family f = FamilyOf(folder);
  std::vector<uint8_t> img((production ? kCodeSectors : kScanSectors) * kSector);
  Filler filler(folder + (production ? "/CODE" : "/SCAN"));
  for (uint8_t& b : img) b = filler.Next();

  // A header a person can read in a hex dump; nothing decides on it.
  PutText(img, 0, production ? "KR33 CODE IMAGE" : "KR33 SCAN IMAGE", 16);
  img[kByte560] = 1;  // the host clears it in every copy it downloads

  // FlashGeometry: four bytes of the image's own, then the defaults the
  // host overwrites for each device.
  const size_t g = kGeometryAt;
  img[g + 0] = 0x00;
  img[g + 1] = 0x01;
  img[g + 2] = 0x00;
  img[g + 3] = 0x00;
  img[g + 4] = f.sectorsPerPage;
  PutBE16(img, g + 5, f.pagesPerBlock);
  PutBE16(img, g + 7, static_cast<uint16_t>(f.pagesPerBlock * f.sectorsPerPage));
  PutBE16(img, g + 9, f.blocksPerChip);

  // DeviceParamTable: 565 bytes of defaults; the host writes up to byte 552.
  const size_t t = kTableAt;
  std::memset(&img[t], 0, 565);
  PutLE16(img, t + 4, 0xFFF0);  // vendor and product ids for the bench
  PutLE16(img, t + 6, f.productId);
  PutText(img, t + 16, "Generic USB Flash Disk  ", 24);
  img[t + 44] = 0;                                     // areaMode: one area
  for (int i = 0; i < 4; ++i) img[t + 53 + i] = 8;     // areaType
  for (int i = 0; i < 4; ++i) PutBE32(img, t + 73 + 4 * i, 0xFFFFFFFFu);  // areaLast: empty
  for (int i = 0; i < 4; ++i) img[t + 93 + i] = static_cast<uint8_t>(i);  // areaOrder
  img[t + 162] = 2;                                    // pageMapMode
  img[t + 461] = 0x55;                                 // tableMark 'U'

  if (production) {
    PutText(img, kIdentAt, f.modelId, 11);
    PutText(img, kVariantAt, "A1000", 5);
    PutText(img, kVersionAt, "1.1.5", 8);
  } else {
    // The signature runs through the variant field; for the KR3302 v1
    // signature it reads "302V1" there, which is why the "HGFEDCBA" prefix
    // marks a scan image whatever the variant field says.
    PutText(img, kIdentAt, f.scanSignature, 16);
    PutText(img, kVersionAt, "SCAN", 8);
  }
  return img;
}

bool WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <CFG root> <folder>...\n", argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::string folder = argv[i];
    for (bool production : {false, true}) {
      const fs::path file = root / folder / (production ? "CODE.BIN" : "SCAN.BIN");
      if (!WriteFile(file, BuildImage(folder, production))) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], file.string().c_str());
        return 1;
      }
    }
  }
  return 0;
}
