#include "app/flashdatabase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/tests/tempdir.h"
#include "device/inifile.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void WriteFile(const fs::path& p, const std::vector<uint8_t>& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

const std::vector<uint8_t> kKey = Bytes(kFlashDbKey);

}  // namespace

// Published vectors (the common textbook triples).
TEST(RC4, PublishedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<uint8_t> key = Bytes(c.key), in = Bytes(c.plain), out(in.size());
    RC4Transform(key.data(), static_cast<uint32_t>(key.size()), in.data(), static_cast<uint32_t>(in.size()), out.data());
    EXPECT_EQ(out, Hex(c.cipher));
    // The cipher is its own inverse.
    std::vector<uint8_t> back(in.size());
    RC4Transform(key.data(), static_cast<uint32_t>(key.size()), out.data(), static_cast<uint32_t>(out.size()), back.data());
    EXPECT_EQ(back, in);
  }
}

// RFC 6229, 40-bit key 0102030405: keystream bytes 0..31, drawn in two calls
// so that i and j must carry over between them.
TEST(RC4, CryptKeepsStateBetweenCalls) {
  const uint8_t key[] = {1, 2, 3, 4, 5};
  RC4State state;
  RC4Init(state, key, sizeof key);
  EXPECT_EQ(state.i, 0);
  EXPECT_EQ(state.j, 0);
  std::vector<uint8_t> stream(32, 0);
  RC4Crypt(state, stream.data(), 7);
  RC4Crypt(state, stream.data() + 7, 25);
  EXPECT_EQ(stream, Hex("b2396305f03dc027ccc3524a0a1118a8"
                        "6982944f18fc82d589c403a47a0d0919"));
}

// Each 100-byte chunk has its own keystream: a 250-byte file deciphers as 100,
// 100 and 50, and byte 100 is ciphered with keystream byte 0 again.
TEST(ConvertFlashDatabase, DeciphersChunksWithFreshKeystream) {
  TempDir dir;
  std::vector<uint8_t> plain(250);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>('A' + i % 26);

  std::vector<uint8_t> cipher(plain.size());
  for (size_t off = 0; off < plain.size(); off += 100) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(100, plain.size() - off));
    RC4Transform(kKey.data(), static_cast<uint32_t>(kKey.size()), plain.data() + off, n, cipher.data() + off);
  }
  // Keystream byte 0 of the key repeats at the start of every chunk.
  std::vector<uint8_t> ks(1, 0);
  RC4Transform(kKey.data(), static_cast<uint32_t>(kKey.size()), ks.data(), 1, ks.data());
  EXPECT_EQ(cipher[100], plain[100] ^ ks[0]);
  EXPECT_EQ(cipher[200], plain[200] ^ ks[0]);

  WriteFile(dir / "Flash.vh", cipher);
  ASSERT_EQ(ConvertFlashDatabase((dir / "Flash.vh").c_str(), (dir / "plain.ini").c_str()), 1);
  EXPECT_EQ(ReadFile(dir / "plain.ini"), plain);

  // One continuous keystream would not give the text back.
  std::vector<uint8_t> continuous(plain.size());
  RC4Transform(kKey.data(), static_cast<uint32_t>(kKey.size()), cipher.data(), static_cast<uint32_t>(cipher.size()), continuous.data());
  EXPECT_NE(continuous, plain);
}

TEST(ConvertFlashDatabase, EmptyMissingAndUnwritable) {
  TempDir dir;
  WriteFile(dir / "empty.vh", {});
  WriteFile(dir / "target", Bytes("old contents"));
  EXPECT_EQ(ConvertFlashDatabase((dir / "empty.vh").c_str(), (dir / "target").c_str()), 1);
  EXPECT_TRUE(ReadFile(dir / "target").empty());  // truncated
  // The working copy is made private by whoever creates it: the copy must not
  // widen an owner-only file.
  fs::permissions(dir / "target", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ConvertFlashDatabase((dir / "empty.vh").c_str(), (dir / "target").c_str()), 1);
  EXPECT_EQ(fs::status(dir / "target").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(ConvertFlashDatabase((dir / "missing.vh").c_str(), (dir / "out").c_str()), 0);
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_EQ(ConvertFlashDatabase((dir / "empty.vh").c_str(), (dir / "no" / "such" / "dir").c_str()), 0);
  EXPECT_EQ(ConvertFlashDatabase(nullptr, (dir / "out").c_str()), 0);
  // A source that opens but cannot be read (a folder) is no database.
  EXPECT_EQ(ConvertFlashDatabase(dir.path().c_str(), (dir / "out").c_str()), 0);
}

// The database that ships beside the program deciphers into an INI file whose
// every section carries every key that identification and the settings read.
TEST(ShippedFlashDatabase, DeciphersAndEverySectionParses) {
  TempDir dir;
  ASSERT_TRUE(fs::exists("CFG/Flash.vh")) << "run from the program folder";
  ASSERT_EQ(ConvertFlashDatabase("CFG/Flash.vh", (dir / "flash.ini").c_str()), 1);

  CIniFile ini;
  ASSERT_NE(ini.SetPath((dir / "flash.ini").c_str()), 0);
  std::vector<char> names(1 << 16);
  ini.GetSectionNames(names.data(), static_cast<uint32_t>(names.size()));

  const char* keys[] = {"FLASH_ID", "ECC_MODE", "SECTOR_OF_PAGE", "PAGE_OF_BLOCK", "CYCLETIME", "CAHCE_PROGRAM",
                        "COPY_BACK", "BLOCK_OF_CHIPS", "FLASH_TYPE", "CELL_TYPE", "REAL_PAGE_OF_BLOCK", "FC_CYCLE",
                        "FC_FCRDSIM", "FC_FCUERDATCNT", "TYPE", "GTYPE", "TPTYPE", "BIT16"};
  std::set<std::string> ids;
  std::set<int32_t> pageSizes, pagesPerBlock;
  int sections = 0, slc = 0, mlc = 0;
  for (const char* name = names.data(); *name; name += std::strlen(name) + 1) {
    SCOPED_TRACE(name);
    ++sections;
    for (const char* key : keys) {
      char value[64];
      EXPECT_GT(ini.GetString(name, key, "", value, sizeof value), 0u) << key;
    }
    char id[32];
    ini.GetString(name, "FLASH_ID", "", id, sizeof id);
    EXPECT_EQ(std::strlen(id), 8u);
    EXPECT_TRUE(ids.insert(id).second) << "FLASH_ID " << id << " twice";
    int32_t spp = 0, ppb = 0, blocks = 0, cell = 0;
    ini.GetInt(name, "SECTOR_OF_PAGE", 0, spp);
    ini.GetInt(name, "PAGE_OF_BLOCK", 0, ppb);
    ini.GetInt(name, "BLOCK_OF_CHIPS", 0, blocks);
    ini.GetInt(name, "CELL_TYPE", 0, cell);
    EXPECT_TRUE(spp == 4 || spp == 8 || spp == 16);
    EXPECT_TRUE(ppb == 64 || ppb == 128 || ppb == 256);
    EXPECT_GT(blocks, 0);
    EXPECT_LE(blocks, 65535);  // travels as 16 bits
    pageSizes.insert(spp);
    pagesPerBlock.insert(ppb);
    (cell == 1 ? slc : mlc)++;
  }
  EXPECT_GE(sections, 12);
  EXPECT_GT(slc, 0);
  EXPECT_GT(mlc, 0);
  EXPECT_EQ(pageSizes, (std::set<int32_t>{4, 8, 16}));
  EXPECT_EQ(pagesPerBlock, (std::set<int32_t>{64, 128, 256}));
}
