/*
 * FlashIdMap::Build reads an INI flash database and maps each section's FLASH_ID, as stored, to
 * the section's name. Publish replaces the process-wide map. Current hands out a shared holder,
 * and a reader keeps the map it holds even after a later Publish. Before any build, and after a
 * missing file or a null publish, Current still returns an empty map rather than null.
 */
#include "control/flashidmap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/debuglog.h"

namespace {

namespace fs = std::filesystem;

std::string WriteDatabase(const std::string& text) {
  const std::string path = (fs::temp_directory_path() /
                            ("dupler_flashmap_" + std::to_string(std::random_device{}()) + ".ini"))
                               .string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(FlashIdMap, SectionsByTheirIdAsStored) {
  const std::string path = WriteDatabase(
      "[FIRST]\nFLASH_ID=ADDA1095\nSECTOR_OF_PAGE=4\n"
      "[SECOND]\nFLASH_ID=ADDA1095\n"
      "[k9f1g08u0b]\nFLASH_ID=ECF10095\n"
      "[LOWER]\nFLASH_ID=2c68044a\n"
      "[USERA]\nSECTOR_OF_PAGE=4\n"
      "[USERB]\nSECTOR_OF_PAGE=8\n"
      "[LONG]\nFLASH_ID=0123456789ABCDEF0123456789ABCDEF0123\n");
  std::vector<std::string> debug;
  // The sink collects Build's debug lines and is detached right after, so later tests log nowhere.
  platform::SetDebugSink([&](const std::string& line) { debug.push_back(line); });
  const auto map = FlashIdMap::Build(path.c_str());
  platform::SetDebugSink(nullptr);

  EXPECT_EQ(map->DatabasePath(), path);
  // The seven sections give five keys: FIRST and SECOND share one id, and USERA and USERB share
  // the empty id.
  EXPECT_EQ(map->Size(), 5u);
  ASSERT_NE(map->Find("ADDA1095"), nullptr);
  EXPECT_EQ(*map->Find("ADDA1095"), "SECOND") << "the later section wins";
  EXPECT_EQ(*map->Find("ECF10095"), "k9f1g08u0b") << "names as stored";
  EXPECT_EQ(*map->Find("2c68044a"), "LOWER");
  EXPECT_EQ(map->Find("2C68044A"), nullptr) << "ids are not normalised";
  EXPECT_EQ(*map->Find(""), "USERB") << "sections without an id share the empty one";
  // The 36-character id is stored cut to its first 31 characters.
  EXPECT_EQ(*map->Find("0123456789ABCDEF0123456789ABCDE"), "LONG") << "cut to 31 characters";
  // Exactly one debug line is expected, and it names the lowercase id.
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find("2c68044a"), std::string::npos);
  fs::remove(path);
}

TEST(FlashIdMap, PublishedMapOutlivesItsReplacement) {
  EXPECT_EQ(FlashIdMap::Current()->Size(), 0u);
  EXPECT_EQ(FlashIdMap::Current()->DatabasePath(), "");

  const std::string a = WriteDatabase("[A]\nFLASH_ID=ECF10095\n");
  const std::string b = WriteDatabase("[B]\nFLASH_ID=98DA9015\n");
  FlashIdMap::Publish(FlashIdMap::Build(a.c_str()));
  // A reader's copy of the holder, taken before the map is replaced.
  const auto held = FlashIdMap::Current();
  FlashIdMap::Publish(FlashIdMap::Build(b.c_str()));
  EXPECT_EQ(*held->Find("ECF10095"), "A") << "a reader keeps the map it took";
  EXPECT_EQ(FlashIdMap::Current()->Find("ECF10095"), nullptr);
  EXPECT_EQ(*FlashIdMap::Current()->Find("98DA9015"), "B");

  // A database file that does not exist builds an empty map, which still gets published.
  FlashIdMap::Publish(FlashIdMap::Build((a + ".missing").c_str()));
  EXPECT_EQ(FlashIdMap::Current()->Size(), 0u);
  FlashIdMap::Publish(nullptr);
  EXPECT_EQ(FlashIdMap::Current()->Size(), 0u);
  for (const auto& p : {a, b, a + ".missing"}) fs::remove(p);
}

}  // namespace
