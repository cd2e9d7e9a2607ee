#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "platform/guid.h"
#include "production/cfgimage_pb.h"

namespace {

// Hands out the GUIDs a test queued; none left is a failed draw.
class QueuedGuids : public platform::Guid {
 public:
  bool Create(uint8_t (&out)[16]) override {
    if (queue.empty()) return false;
    std::memcpy(out, queue.front().data(), 16);
    queue.pop_front();
    return true;
  }
  std::deque<std::string> queue;
};

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetGuid(&guids);
    cfg = std::make_unique<CCfgImage_PB>();
    std::memset(cfg->paramTable + 113, '?', 16);
    record = PortRecord{};
    record.serialCounter = -1;
  }
  void TearDown() override { platform::SetGuid(nullptr); }
  std::string Table() const {
    return std::string(reinterpret_cast<char*>(cfg->paramTable + 113), 16);
  }
  std::string Serial() const { return std::string(record.usbSerial, 16); }
  void Fixed(const char* text) {
    std::memset(record.usbSnFixed, 0, 16);
    std::memcpy(record.usbSnFixed, text, std::min<size_t>(std::strlen(text), 16));
    std::memcpy(record.usbSerial, record.usbSnFixed, 16);  // as the settings loader leaves it
  }
  // GUID bytes whose low nibbles spell 0..F, high nibbles that must not show.
  static std::string Guid0F() {
    std::string g(16, '\0');
    for (int k = 0; k < 16; ++k) g[k] = static_cast<char>(0xA0 | k);
    return g;
  }

  QueuedGuids guids;
  std::unique_ptr<CCfgImage_PB> cfg;
  PortRecord record{};
};

TEST_F(SerialTest, CounterSerialsFromTheSettings) {
  struct Case {
    const char* name;
    const char* fixed;
    uint32_t min, max;
    int32_t counter;
    const char* serial;  // nullptr: the step fails
  } cases[] = {
      {"base, min and index added", "ABCDEFGH00000010", 5, 100, 3, "ABCDEFGH00000018"},
      {"last of the range", "ABCDEFGH00000000", 100, 150, 50, "ABCDEFGH00000096"},
      {"past USB_SN_MAX", "ABCDEFGH00000000", 100, 150, 51, nullptr},
      {"no hex digit: base 0", "PREFIX12zz", 1, 9, 1, "PREFIX1200000002"},
      {"0x prefix as %x reads it", "SN-0000-0x1F", 0, 9, 0, "SN-0000-0000001F"},
      {"max below min", "ABCDEFGH00000000", 9, 1, 0, nullptr},
      {"no index given", "ABCDEFGH00000000", 0, 1000, -1, nullptr},
      {"past 32 bits", "ABCDEFGHFFFFFFF0", 0, 100, 16, nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    record.createSnType = 2;
    Fixed(c.fixed);
    record.usbSnMin = c.min;
    record.usbSnMax = c.max;
    record.serialCounter = c.counter;
    if (c.serial) {
      EXPECT_EQ(cfg->SetSerial(&record), 1) << c.name;
      EXPECT_EQ(Table(), c.serial) << c.name;
    } else {
      EXPECT_EQ(cfg->SetSerial(&record), 0) << c.name;
      EXPECT_EQ(Table(), std::string(16, '?')) << c.name;
    }
    EXPECT_EQ(record.serialCounter, c.counter) << c.name;  // never capped into a repeat
  }
}

TEST_F(SerialTest, ReproducedDisksCountFromTheSettingsNotFromTheirOwnSerial) {
  record.createSnType = 2;
  Fixed("ABCDEFGH00000100");
  record.usbSnMin = 0;
  record.usbSnMax = 1000;
  // Detection put the disk's serial from an earlier production into usbSerial.
  std::memcpy(record.usbSerial, "OLDDISK_00000105", 16);
  record.serialCounter = 7;
  ASSERT_EQ(cfg->SetSerial(&record), 1);
  EXPECT_EQ(Table(), "ABCDEFGH00000107");

  // The fixed form, too, is the settings' text.
  record.createSnType = 1;
  ASSERT_EQ(cfg->SetSerial(&record), 1);
  EXPECT_EQ(Table(), "ABCDEFGH00000100");
}

TEST_F(SerialTest, RandomSerialsFromTheGuidLowNibbles) {
  guids.queue = {Guid0F()};
  record.createSnType = 0;
  ASSERT_EQ(cfg->SetSerial(&record), 1);
  EXPECT_EQ(Table(), "0123456789ABCDEF");
  EXPECT_EQ(Serial(), "0123456789ABCDEF");  // shown and logged later

  // No GUID: the step fails and writes nothing.
  SetUp();
  record.createSnType = 0;
  EXPECT_EQ(cfg->SetSerial(&record), 0);
  EXPECT_EQ(Table(), std::string(16, '?'));
  EXPECT_EQ(cfg->RandomSerial(&record), 0);

  guids.queue = {std::string(16, '\x3C')};
  ASSERT_EQ(cfg->RandomSerial(&record), 1);
  EXPECT_EQ(Serial(), std::string(16, 'C'));
  EXPECT_EQ(Table(), std::string(16, '?'));  // RandomSerial leaves the table alone
}

TEST_F(SerialTest, KeepTheDevicesSerialButNeverAnEarlierDisks) {
  record.createSnType = 3;
  // A produced disk (production firmware, table read back): its own serial.
  record.controllerType = 4;
  record.deviceInfoRead = 1;
  std::memcpy(record.usbSerial, "DEVICE0123456789", 16);
  ASSERT_EQ(cfg->SetSerial(&record), 1);
  EXPECT_EQ(Table(), "DEVICE0123456789");

  // A produced disk whose table held no serial: a new one, kept in the record.
  std::memset(record.usbSerial, 0, 16);
  guids.queue = {Guid0F()};
  ASSERT_EQ(cfg->SetSerial(&record), 1);
  EXPECT_EQ(Table(), "0123456789ABCDEF");
  EXPECT_EQ(Serial(), "0123456789ABCDEF");

  // The next disk on the slot is fresh (boot ROM): the serial left in the
  // record is the last disk's, never this one's.
  record.controllerType = 3;
  guids.queue = {std::string(16, '\x05')};
  ASSERT_EQ(cfg->SetSerial(&record), 1);
  EXPECT_EQ(Table(), std::string(16, '5'));
  EXPECT_EQ(Serial(), std::string(16, '5'));

  // A production-firmware disk whose table could not be read brought none.
  record.controllerType = 6;
  record.deviceInfoRead = 0;
  guids.queue = {std::string(16, '\x07')};
  ASSERT_EQ(cfg->SetSerial(&record), 1);
  EXPECT_EQ(Table(), std::string(16, '7'));
  EXPECT_EQ(cfg->SetSerial(&record), 0);  // and without a GUID nothing is made
}

TEST_F(SerialTest, OtherModesWriteZeros) {
  record.createSnType = 4;
  std::memcpy(record.usbSerial, "ABCDEFGH00000010", 16);
  ASSERT_EQ(cfg->SetSerial(&record), 1);
  EXPECT_EQ(Table(), std::string(16, '\0'));
  EXPECT_EQ(Serial(), "ABCDEFGH00000010");
}

}  // namespace
