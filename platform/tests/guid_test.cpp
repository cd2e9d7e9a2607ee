/*
 * Checks that system GUIDs are random version-4 values, and that a source set with SetGuid
 * replaces them until SetGuid(nullptr).
 */
#include "platform/guid.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class FixedGuid : public platform::Guid {
 public:
  bool Create(uint8_t (&out)[16]) override {
    std::memset(out, 0x11, sizeof out);
    return true;
  }
};

TEST(Guid, SystemGuidsAreRandomVersionFour) {
  uint8_t a[16], b[16];
  ASSERT_TRUE(platform::NewGuid(a));
  ASSERT_TRUE(platform::NewGuid(b));
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  for (const uint8_t* g : {a, b}) {
    EXPECT_EQ(g[7] >> 4, 4);       // version in the high byte of Data3
    EXPECT_EQ(g[8] & 0xC0, 0x80);  // the standard variant
  }
}

TEST(Guid, ATestSourceTakesOverAndIsRemovedAgain) {
  FixedGuid fixed;
  platform::SetGuid(&fixed);
  uint8_t g[16];
  ASSERT_TRUE(platform::NewGuid(g));
  EXPECT_EQ(g[0], 0x11);
  platform::SetGuid(nullptr);
  ASSERT_TRUE(platform::NewGuid(g));
  // The fixed source writes 0x11 into byte 7, whose high nibble is 1, so a version of 4 shows the
  // system source is back.
  EXPECT_EQ(g[7] >> 4, 4);
}

}  // namespace
