// Firmware identification, flash-id reads and the first-family object chain.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "device/inifile.h"
#include "device/tests/devicetest_util.h"
#include "firstfamily/opdisk.h"
#include "platform/paths.h"
#include "platform/scripteddisks.h"

namespace {

namespace fs = std::filesystem;
using platform::ScriptedDisks;

// A private program folder, set before any COpDisk is built (its construction
// writes the settings file).
class ProgramRoot {
 public:
  ProgramRoot() {
    // A random suffix keeps concurrent or repeated runs apart, and the trailing slash lets callers
    // append relative paths such as "CFG/Config.ini" directly.
    root_ = (fs::temp_directory_path() / ("dupler_ffid_" + std::to_string(std::random_device{}())))
                .string() +
            "/";
    // The PNORPAGES folder must exist because the scan-image test writes SCAN.BIN into it.
    fs::create_directories(root_ + "CFG/KR3302/PB/PNORPAGES");
    platform::Paths::SetProgramDir(root_);
  }
  ~ProgramRoot() {
    // The program-folder setting is cleared before the tree is removed.
    platform::Paths::SetProgramDir("");
    fs::remove_all(root_);
  }
  const std::string& path() const { return root_; }
  std::string Settings() const { return root_ + "CFG/Config.ini"; }

 private:
  std::string root_;
};

// Returns a zero-filled buffer of `size` bytes with `text` copied at its start and cut at `size`;
// with the default 100, "KR3302" fills bytes 0 to 5 and the zeros after it end the string.
std::vector<uint8_t> Block(const std::string& text, size_t size = 100) {
  std::vector<uint8_t> b(size, 0);
  std::memcpy(b.data(), text.data(), std::min(text.size(), size));
  return b;
}

class IdentifyFirmwareTest : public ::testing::Test {
 protected:
  // disks is declared before scoped, so it exists when scoped binds to it; letter E must be added
  // for OpenDevice('E') to find a disk.
  IdentifyFirmwareTest() : scoped(disks) { disks.AddLetter('E'); }

  void SetA1(int value) {
    // Writes straight into the settings file; the signature-table test relies on op seeing a
    // change made after op was built.
    CIniFile ini(root.Settings().c_str());
    ini.WriteInt("USER_CUSTOM", "A1_01", value);
  }
  // The type the disk answering `block` gets, with its ROM flag.
  uint32_t Identify(const std::vector<uint8_t>& block, uint32_t* romFlag = nullptr,
                    std::vector<uint8_t>* idOut = nullptr) {
    // Only the identify command (0xA1) gets the block, and every other command succeeds without
    // data. The block is captured by value because the responder stays in disks after this call
    // returns.
    disks.SetResponder([block](const ScriptedDisks::Sent& s) {
      return s.cdb[0] == 0xA1 ? ScriptedDisks::Ok(block) : ScriptedDisks::Ok();
    });
    // The 0xEE fill and the flag of 99 show whether IdentifyFirmware wrote both outputs.
    std::vector<uint8_t> id(100, 0xEE);
    uint32_t flag = 99;
    const auto h = op.OpenDevice('E');
    const uint32_t type = op.IdentifyFirmware(h, id.data(), 100, &flag);
    op.CloseDevice(h);
    if (romFlag) *romFlag = flag;
    if (idOut) *idOut = id;
    return type;
  }

  // Members are built in declaration order, so root sets the program folder before op's
  // construction writes the settings file, and op is destroyed before the folder is removed.
  ProgramRoot root;
  ScriptedDisks disks;
  platform::ScopedDisks scoped;
  COpDisk op;
};

TEST_F(IdentifyFirmwareTest, ConstructionMakesSureTheA1SwitchExists) {
  CIniFile ini(root.Settings().c_str());
  int32_t v = -1;
  // GetInt returns 1 when the key is present; the fixture's op created it with 0.
  EXPECT_EQ(ini.GetInt("USER_CUSTOM", "A1_01", -1, v), 1);
  EXPECT_EQ(v, 0);
  SetA1(1);
  COpDisk again;
  EXPECT_EQ(ini.GetInt("USER_CUSTOM", "A1_01", -1, v), 1);
  EXPECT_EQ(v, 1) << "a set switch is kept";
  // A hex string in place of a number checks that a later construction only adds the key when it
  // is absent and leaves an existing value as written.
  ini.WriteString("USER_CUSTOM", "A1_01", "0x0");
  COpDisk third;
  char text[16];
  ini.GetString("USER_CUSTOM", "A1_01", "", text, sizeof text);
  EXPECT_STREQ(text, "0x0") << "a present switch stays as the site wrote it";
}

TEST_F(IdentifyFirmwareTest, SignatureTableInOrder) {
  struct Row {
    const char* block;
    uint32_t type;  // with A1_01 = 1
    uint32_t romFlag;
  };
  // Production blocks carry their variant at byte 11.
  const Row rows[] = {
      {"ABCDEFGHJ 20080630v1.00", 1, 0},
      {"ABCDEFGHJ 20080630v1", 1, 0},
      {"Varnholme 20090420 UBCODE", 1, 0},
      {"ABCDEFGHJ 20090501v1.00", 3, 1},
      {"ABCDEFGHJ 20090501v0.98", 3, 1},
      {"ABCDEFGHJ 20090501v0.99", 0, 0},
      {"ABCDEFGUP 20091115v1.00", 5, 0},
      {"ABCDEFGHJ 20100315v1.00", 9, 0},
      {"HGFEDCBAKR3301V1", 1, 0},
      {"HGFEDCBAKR3302V1", 3, 0},
      {"HGFEDCBAKR3302V2", 9, 0},
      {"HGFEDCBAKR3308V1", 5, 0},
      {"HGFEDCBAKR3308V2", 7, 0},
      {"HGFEDCBAKR3308V3", 11, 0},
      {"KR3302V1COEA1000", 4, 0},
      {"KR3302V2COEA1000", 10, 0},
      {"KR3308V1COEA1000", 6, 0},
      {"KR3308V2COEA1000", 8, 0},
      {"KR3301V1COEA1000", 2, 0},
      {"Q27V1ABCDEFA1000", 12, 0},
      {"HGFEDCBAXYZA1000", 4, 0},  // any other "HGFEDCBA" block
      {"ABCDEFGUP00A1000", 6, 0},
      {"Varnholme00302V1", 2, 0},
      {"ABCDEFGUP50a1000", 8, 0},
      {"STUVWXYZ000302v1", 10, 0},
      {"KR3302V1COEa1000", 4, 0},  // the variant without regard to case
      {"KR3302V1COEB1000", 0, 0},  // another variant
      {"Q27V1ABCDEF", 0, 0},       // no variant
      {"KR3302", 0, 0},
      {"", 0, 0},
  };
  SetA1(1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.block);
    uint32_t flag = 0;
    // Identify starts the flag at 99, so rows expecting 0 prove the flag is written even when no
    // signature matches.
    EXPECT_EQ(Identify(Block(r.block), &flag), r.type);
    EXPECT_EQ(flag, r.romFlag);
  }
  // Without the switch the KR3308 version 1 and 2 types are not this tool's.
  SetA1(0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.block);
    // With the switch off, types 5 to 8 fall to 0: "ABCDEFGUP 20091115v1.00" goes from 5 to 0
    // while "HGFEDCBAKR3308V3" keeps 11.
    const uint32_t want = r.type >= 5 && r.type <= 8 ? 0 : r.type;
    EXPECT_EQ(Identify(Block(r.block)), want);
  }
}

TEST_F(IdentifyFirmwareTest, IdOutIsTheBlockAsFirstReadAndAFailedReadIsZeros) {
  std::vector<uint8_t> id;
  const auto block = Block(
      "KR3302V1COEA1000"
      "1.1.5");
  // The block carries "1.1.5" after its 16-byte signature, and idOut must hold all 100 bytes, not
  // only the signature.
  EXPECT_EQ(Identify(block, nullptr, &id), 4u);
  EXPECT_EQ(id, block);

  disks.SetResponder([&](const ScriptedDisks::Sent&) {
    auto r = ScriptedDisks::Sense(5, 0x20, 0);
    r.data = Block("KR3302V1COEA1000");  // data that came with a failure counts for nothing
    return r;
  });
  std::vector<uint8_t> got(100, 0xEE);
  uint32_t flag = 7;
  const auto h = op.OpenDevice('E');
  // The 0xEE fill becoming zeros and the flag going from 7 to 0 show that a failed read clears
  // both outputs.
  EXPECT_EQ(op.IdentifyFirmware(h, got.data(), 100, &flag), 0u);
  EXPECT_EQ(got, std::vector<uint8_t>(100, 0));
  EXPECT_EQ(flag, 0u);
}

// A 2010 KR3308 boot ROM runs the scan image to tell version 2 from 3.
TEST_F(IdentifyFirmwareTest, KR3308RomOf2010RunsTheScanImage) {
  SetA1(1);
  const std::string scan = root.path() + "CFG/KR3302/PB/PNORPAGES/SCAN.BIN";
  // Two sectors of 0x5A with a KR3308 version 1 signature at offset 735, later checked in the copy
  // that reaches the disk.
  std::vector<uint8_t> image(2 * 512, 0x5A);
  std::memcpy(image.data() + 735, "HGFEDCBAKR3308V1", 16);
  std::ofstream(scan, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 1024);

  std::vector<uint8_t> ram;
  bool started = false;
  // Each pass resets ram and started so the second answer is not served from the first pass's
  // state; a version 3 answer expects type 11, version 1 type 7.
  for (const std::string answer : {"HGFEDCBAKR3308V3", "HGFEDCBAKR3308V1"}) {
    SCOPED_TRACE(answer);
    ram.clear();
    started = false;
    disks.SetResponder([&](const ScriptedDisks::Sent& s) {
      switch (s.cdb[0]) {
        case 0xA1:
          // Before the start command the disk answers with the 2010 boot-ROM block; after it, with
          // the pass's answer.
          return ScriptedDisks::Ok(Block(started ? answer : "ABCDEFGUP 20100130V2.00"));
        case 0xA2:
          // 0xA2 stores the sent image and 0xA3 echoes it back, so the read-back matches and the
          // image is started.
          ram = s.data;
          return ScriptedDisks::Ok();
        case 0xA3:
          return ScriptedDisks::Ok(ram);
        case 0xA4:
          // The prepare command also uses 0xA4 with byte 8 at 0, so only the start command (byte 8
          // = 1) sets started.
          started = s.cdb[8] == 1;
          return ScriptedDisks::Ok();
        default:
          return ScriptedDisks::Sense(5, 0x20, 0);
      }
    });
    std::vector<uint8_t> id(100);
    const auto h = op.OpenDevice('E');
    // Type 7 is one of 5 to 8, so this result depends on SetA1(1) above.
    EXPECT_EQ(op.IdentifyFirmware(h, id.data(), 100, nullptr), answer.back() == '3' ? 11u : 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id.data())), "ABCDEFGUP 20100130V2.00")
        << "idOut keeps the first block";
    ASSERT_EQ(ram.size(), 1024u);
    // The image file holds 0x5A at byte 560, so 0 here shows the sent copy has that byte cleared.
    EXPECT_EQ(ram[560], 0);
    EXPECT_EQ(std::memcmp(ram.data() + 735, "HGFEDCBAKR3308V1", 16), 0);
    EXPECT_TRUE(started);
  }

  // A scan image that does not read back is not started, and without a scan
  // image there is nothing to tell: not a disk of this tool.
  disks.SetResponder([&](const ScriptedDisks::Sent& s) {
    if (s.cdb[0] == 0xA1) return ScriptedDisks::Ok(Block("ABCDEFGUP 20100130V2.00"));
    // A read-back of 1024 zeros differs from the 0x5A image, so the check before starting fails.
    if (s.cdb[0] == 0xA3) return ScriptedDisks::Ok(std::vector<uint8_t>(1024, 0));
    return ScriptedDisks::Ok();
  });
  const auto h = op.OpenDevice('E');
  disks.ClearLog();
  // Null id and flag pointers with a length of 0 are accepted.
  EXPECT_EQ(op.IdentifyFirmware(h, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(disks.Log().back().cdb[0], 0xA3) << "not started";
  fs::remove(scan);
  disks.ClearLog();
  EXPECT_EQ(op.IdentifyFirmware(h, nullptr, 0, nullptr), 0u);
  // Only the identify read is sent: no prepare, write, read-back or start.
  EXPECT_EQ(disks.Log().size(), 1u) << "no scan image: nothing is downloaded";
}

TEST_F(IdentifyFirmwareTest, KnownFirmwareIds) {
  struct Case {
    const char* block;
    uint32_t length;
    int known;
  } cases[] = {
      {"Varnholme 20070501  x", 20, 1},
      {"Varnholme 20070501  x", 21, 0},
      {"Varnholme 2007", 14, 1},
      {"ABCDEFGHJ 2099", 20, 1},
      {"HGFEDCBAxyz", 20, 1},
      {"ABCDEFGUP 20091115v1.00", 0, 1},
      {"ABCDEFGUP 20100301v1.00", 9, 0},
      {"KR3302V1COE", 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    // Every command, whatever its opcode, is answered with the case's block; the first two cases
    // show the same text known at length 20 and not at 21.
    disks.SetResponder(
        [&](const ScriptedDisks::Sent&) { return ScriptedDisks::Ok(Block(c.block)); });
    const auto h = op.OpenDevice('E');
    EXPECT_EQ(op.IsKnownFirmwareId(h, c.length), c.known);
  }
}

TEST_F(IdentifyFirmwareTest, FlashIdIsTheStatusCommandOfOneChip) {
  std::vector<uint8_t> status(20, 0);
  status[0] = 0xEC;
  status[3] = 0x95;
  disks.Queue(ScriptedDisks::Ok(status));
  // The second reply, a sense error, goes to the second ReadFlashId.
  disks.Queue(ScriptedDisks::Sense(5, 0x24, 0));
  const auto h = op.OpenDevice('E');
  uint8_t got[20] = {};
  // Returns 1 and copies the status bytes into got; the second call gets the queued sense error
  // and returns 0.
  EXPECT_EQ(op.ReadFlashId(h, got, 7, 4), 1);
  EXPECT_EQ(got[0], 0xEC);
  EXPECT_EQ(got[3], 0x95);
  EXPECT_EQ(op.ReadFlashId(h, got, 7, 1), 0);
  const auto log = disks.Log();
  // Two log entries show each call sends exactly one command and a failure is not retried.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(devtest::CdbIs(log[0], "A5 04", 12));
  // The status command asks for 20 bytes.
  EXPECT_EQ(log[0].dataLen, 20u);
}

}  // namespace
