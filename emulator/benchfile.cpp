/*
 * Builds a Bench from a bench description read through platform::Profile, checking everything it
 * can before it builds anything. Load lists the section names and treats each as either "HUB <id>"
 * or "DISK <name>". A SectionReader then reads and range-checks that section's keys into a HubDesc
 * or a DiskDesc. Next, the hub tree and every port claim are checked as a whole. Only then are the
 * hubs added to the bench, roots first and each child once its parent exists, and after them the
 * disks are added and plugged. Each failure stops the load and leaves one error text naming the
 * file, the section and, where known, the key.
 */
#include "emulator/benchfile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "emulator/bench.h"
#include "emulator/diskconfig.h"
#include "platform/profile.h"

namespace emulator {
namespace {

namespace fs = std::filesystem;

// Size of the buffer for name lists, such as section names and key names; Load treats a result of
// kListBytes - 2 as a list that did not fit.
constexpr uint32_t kListBytes = 64 * 1024;
constexpr uint32_t kValueBytes = 4096;

// ASCII upper-casing, with the char cast to unsigned char as toupper requires; every
// case-insensitive match here (kinds, keys, hub ids, models) compares upper-cased copies.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The buffer holds names, each ending in a NUL, and the list ends at an empty name or at `used`.
// For example, "HUB A\0DISK x\0\0" gives {"HUB A", "DISK x"}.
std::vector<std::string> SplitList(const std::vector<char>& buf, uint32_t used) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < used && buf[i]) {
    std::string name(&buf[i]);
    i += name.size() + 1;
    out.push_back(std::move(name));
  }
  return out;
}

// A hub as read, kept until the whole file has been checked; an empty parent makes it a root.
struct HubDesc {
  std::string section;
  std::string id;
  int ports = 0;
  std::string parent;  // "" for a root hub
  int parentPort = 0;
};

// A disk as read; an empty hub leaves it unplugged after the load.
struct DiskDesc {
  std::string section;
  DiskConfig config;
  std::string hub;  // "" = not plugged
  int port = 0;
  bool locatable = true;
};

// Reads one section with the key checks shared by hubs and disks. Every
// failure is kept as the first error text; later reads are then skipped.
class SectionReader {
 public:
  // error must not be null, since Fail writes through it; Load always passes a string of its own
  // or the caller's.
  SectionReader(const std::string& file, const std::string& section, std::string* error)
      : file_(file), section_(section), error_(error) {}

  bool Failed() const { return failed_; }

  // Only the first failure is kept, in the form "file: [section] key: what", and the key part is
  // left out when key is empty.
  void Fail(const std::string& key, const std::string& what) {
    if (failed_) return;
    failed_ = true;
    *error_ = file_ + ": [" + section_ + "]" + (key.empty() ? "" : " " + key) + ": " + what;
  }

  // Unknown keys are most often typing errors: refuse them.
  void CheckKeys(const std::set<std::string>& known) {
    // Asking with a null key returns the section's key names as a NUL-separated list. Keys are
    // upper-cased before the lookup, so `known` must be written in upper case.
    std::vector<char> buf(kListBytes);
    const uint32_t used = platform::Profile::GetString(section_.c_str(), nullptr, nullptr,
                                                       buf.data(), kListBytes, file_.c_str());
    for (const std::string& key : SplitList(buf, used))
      if (!known.count(Upper(key))) Fail(key, "unknown key");
  }

  // A key that is present but has an empty value counts as missing.
  bool Has(const char* key) const { return !Text(key).empty(); }

  // def is returned when the key is absent; the value is read into a buffer of kValueBytes.
  std::string Text(const char* key, const char* def = "") const {
    std::vector<char> buf(kValueBytes);
    platform::Profile::GetString(section_.c_str(), key, def, buf.data(), kValueBytes, file_.c_str());
    return std::string(buf.data());
  }

  // Decimal or 0x hex, within [lo, hi]; def when the key is missing.
  uint32_t Number(const char* key, uint32_t def, uint32_t lo, uint32_t hi) {
    // Once the section has failed, later numbers fall back to their defaults without being parsed.
    // Example: PORTS=0x0A with lo 4 and hi 10 gives 10.
    if (failed_) return def;
    const std::string t = Text(key);
    if (t.empty()) return def;
    uint32_t v = 0;
    if (!ParseNumber(t, &v)) {
      Fail(key, "\"" + t + "\" is not a number");
      return def;
    }
    if (v < lo || v > hi) {
      Fail(key, t + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
      return def;
    }
    return v;
  }

  // Only 0 and 1 are accepted, so "true" or "yes" fails as not a number.
  bool Flag(const char* key, bool def) { return Number(key, def ? 1 : 0, 0, 1) != 0; }

  // Hex digit pairs, blanks allowed between pairs.
  std::vector<uint8_t> HexBytes(const char* key) {
    // ' ', '-' and ':' are dropped anywhere, even inside a pair, and a leading "0x" is stripped
    // once. So "0x2C-DA" becomes "2CDA", which gives {0x2C, 0xDA}. An empty value gives no bytes
    // and no failure.
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : Text(key))
      if (c != ' ' && c != '-' && c != ':') digits += c;
    if (digits.size() > 2 && (digits[1] == 'x' || digits[1] == 'X') && digits[0] == '0')
      digits = digits.substr(2);
    if (digits.size() % 2 != 0) {
      Fail(key, "needs whole hex bytes (two digits each)");
      return {};
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
      const int hi = HexDigit(digits[i]), lo = HexDigit(digits[i + 1]);
      if (hi < 0 || lo < 0) {
        Fail(key, "\"" + digits.substr(i, 2) + "\" is not a hex byte");
        return {};
      }
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
  }

  // Blocks as "chip:block" (or "block" for chip 0), separated by blanks or commas.
  std::vector<uint32_t> BlockList(const char* key, uint32_t chips, uint32_t blocks) {
    // Each block is packed as chip in the top 8 bits and block in the low 24. For example, "1:300"
    // gives 0x0100012C; the BLOCKS limit of 65536 fits in 24 bits.
    std::vector<uint32_t> out;
    for (const std::string& item : Items(key)) {
      if (failed_) break;
      uint32_t chip = 0, block = 0;
      if (!ChipBlock(item, &chip, &block)) Fail(key, "\"" + item + "\" is not chip:block");
      else if (chip >= chips || block >= blocks)
        Fail(key, "block " + item + " lies outside " + std::to_string(chips) + " chip(s) of " +
                      std::to_string(blocks) + " blocks");
      else out.push_back(chip << 24 | block);
    }
    return out;
  }

  // Exact bit errors as "chip:block:page:sector=count" (count 255: uncorrectable).
  std::vector<PlacedErrors> ErrorTable(const char* key, const DiskConfig& c) {
    // find returns npos when there is no '=', and substr(0, npos) then keeps the whole item; the
    // `eq` test in `ok` rejects that case. Example of a good item: "0:12:3:1=255".
    std::vector<PlacedErrors> out;
    for (const std::string& item : Items(key)) {
      if (failed_) break;
      const size_t eq = item.find('=');
      const std::vector<std::string> parts = Split(item.substr(0, eq), ':');
      PlacedErrors e;
      uint32_t* fields[] = {&e.chip, &e.block, &e.page, &e.sector};
      bool ok = eq != std::string::npos && parts.size() == 4 && ParseNumber(item.substr(eq + 1), &e.count);
      for (size_t i = 0; ok && i < 4; ++i) ok = ParseNumber(parts[i], fields[i]);
      if (!ok) Fail(key, "\"" + item + "\" is not chip:block:page:sector=count");
      else if (e.chip >= c.chips || e.block >= c.blocksPerChip || e.page >= c.pagesPerBlock ||
               e.sector >= c.sectorsPerPage || e.count > 255)
        Fail(key, "\"" + item + "\" lies outside the disk's geometry or counts above 255");
      else out.push_back(e);
    }
    return out;
  }

  // Blocks that wear out, as "chip:block=erases" (or "block=erases" on chip 0).
  std::vector<WearLimit> WearTable(const char* key, uint32_t chips, uint32_t blocks) {
    // Example: "2:40=1000" on a disk of at least 3 chips gives chip 2, block 40, erases 1000.
    std::vector<WearLimit> out;
    for (const std::string& item : Items(key)) {
      if (failed_) break;
      const size_t eq = item.find('=');
      WearLimit w;
      const bool ok = eq != std::string::npos && ChipBlock(item.substr(0, eq), &w.chip, &w.block) &&
                      ParseNumber(item.substr(eq + 1), &w.erases);
      if (!ok) Fail(key, "\"" + item + "\" is not chip:block=erases");
      else if (w.chip >= chips || w.block >= blocks)
        Fail(key, "block " + item.substr(0, eq) + " lies outside the disk");
      else out.push_back(w);
    }
    return out;
  }

  // Reading stops at the first bad item; the items read before it are still returned.
  std::vector<uint32_t> NumberList(const char* key, uint32_t hi) {
    std::vector<uint32_t> out;
    for (const std::string& item : Items(key)) {
      uint32_t v = 0;
      if (!ParseNumber(item, &v) || v > hi) {
        Fail(key, "\"" + item + "\" is not a number in 0.." + std::to_string(hi));
        break;
      }
      out.push_back(v);
    }
    return out;
  }

 private:
  // Returns the value of one hex digit of either case, and -1 for anything else.
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Leading signs and blanks are refused here because strtoull would accept them, and "-1" would
  // wrap to a huge value. Base 0 reads decimal, "0x" hex and also leading-zero octal, so "010" is
  // 8. Trailing text and values above 32 bits fail.
  static bool ParseNumber(const std::string& t, uint32_t* v) {
    if (t.empty() || t[0] == '-' || t[0] == '+' || std::isspace(static_cast<unsigned char>(t[0])))
      return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(t.c_str(), &end, 0);
    if (errno != 0 || end == t.c_str() || *end != 0 || n > 0xFFFFFFFFull) return false;
    *v = static_cast<uint32_t>(n);
    return true;
  }

  // "chip:block", or "block" on chip 0.
  static bool ChipBlock(const std::string& item, uint32_t* chip, uint32_t* block) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) return ParseNumber(item, block);
    return ParseNumber(item.substr(0, colon), chip) && ParseNumber(item.substr(colon + 1), block);
  }

  // Always returns at least one piece: "a::b" gives {"a", "", "b"}, and "" gives {""}. Empty
  // pieces then fail ParseNumber.
  static std::vector<std::string> Split(const std::string& t, char sep) {
    std::vector<std::string> out(1);
    for (char c : t) {
      if (c == sep) out.emplace_back();
      else out.back() += c;
    }
    return out;
  }

  // Items are separated by blanks, commas or tabs, and runs of separators are merged. The blank
  // appended to the text flushes the last item.
  std::vector<std::string> Items(const char* key) const {
    std::vector<std::string> out;
    std::string cur;
    for (char c : Text(key) + " ") {
      if (c == ' ' || c == ',' || c == '\t') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }

  std::string file_;
  std::string section_;
  std::string* error_;
  // Set by the first Fail; a failed section returns false from ReadHub or ReadDisk.
  bool failed_ = false;
};

// The boot-ROM identities each controller model can have.
const std::map<std::string, std::vector<int>>& ModelTypes() {
  // Built once, on first use. The first type in each list is the default CONTROLLER_TYPE for that
  // model.
  static const std::map<std::string, std::vector<int>> types = {
      {"KR3301", {1}}, {"KR3302", {3, 9}}, {"KR3308", {5, 7, 11}}};
  return types;
}

// Load has already checked the id. A root takes 1..15 ports. An external hub is first
// range-checked to 4..10 and then narrowed to 4, 7 or 10. Whether PARENT_PORT fits the parent and
// is free is checked later in Load, once all hubs are known.
bool ReadHub(const std::string& file, const std::string& section, const std::string& id,
             HubDesc* hub, std::string* error) {
  SectionReader r(file, section, error);
  r.CheckKeys({"PORTS", "PARENT", "PARENT_PORT"});
  hub->section = section;
  hub->id = id;
  hub->parent = r.Text("PARENT");
  if (!r.Has("PORTS")) r.Fail("PORTS", "missing");
  if (hub->parent.empty()) {
    hub->ports = static_cast<int>(r.Number("PORTS", 0, 1, 15));
    if (r.Has("PARENT_PORT")) r.Fail("PARENT_PORT", "a root hub has no parent port");
  } else {
    hub->ports = static_cast<int>(r.Number("PORTS", 0, 4, 10));
    if (!r.Failed() && hub->ports != 4 && hub->ports != 7 && hub->ports != 10)
      r.Fail("PORTS", "an external hub has 4, 7 or 10 ports");
    if (!r.Has("PARENT_PORT")) r.Fail("PARENT_PORT", "missing");
    hub->parentPort = static_cast<int>(r.Number("PARENT_PORT", 0, 1, 15));
  }
  return !r.Failed();
}

bool ReadDisk(const std::string& file, const std::string& section, const fs::path& baseDir,
              DiskDesc* disk, std::string* error) {
  SectionReader r(file, section, error);
  r.CheckKeys({"NAME", "MODEL", "CONTROLLER_TYPE", "ROM_SIGNATURE", "FLASH_ID", "CHIPS", "BLOCKS",
               "PAGES", "SECTORS", "SPARE", "GTYPE", "CELL_GROUP", "FACTORY_BAD", "GROWN_BAD",
               "WEAK_PAGES", "BAD_SECTORS", "PAIRED_PAGES", "FACTORY_BAD_BLOCKS",
               "GROWN_BAD_BLOCKS", "WEAK_SECTORS", "NEIGHBOUR_DISTURB",
               "PROGRAM_DISTURB", "MULTI_CHIP_FLAG", "SEED", "IMAGE_FOLDER", "REAL_TIMING", "HUB",
               "PORT", "LOCATABLE", "DUAL_CHANNEL", "FACTORY_LAST_PAGE", "ERRORS", "WEAR_OUT",
               "READ_JITTER", "ASCENDING_PAGES", "PAGE_READ_US", "PAGE_PROGRAM_US",
               "BLOCK_ERASE_US"});
  DiskConfig& c = disk->config;
  disk->section = section;
  // NAME defaults to the section's full name text.
  c.name = r.Text("NAME", section.c_str());

  c.model = Upper(r.Text("MODEL"));
  const auto model = ModelTypes().find(c.model);
  if (c.model.empty()) r.Fail("MODEL", "missing (KR3301, KR3302 or KR3308)");
  else if (model == ModelTypes().end()) r.Fail("MODEL", "\"" + c.model + "\" is not KR3301, KR3302 or KR3308");
  // model->second is only read when nothing has failed, which also rules out an unknown model
  // whose iterator is end.
  if (!r.Failed()) {
    const std::vector<int>& types = model->second;
    c.controllerType = static_cast<int>(r.Number("CONTROLLER_TYPE", types[0], 1, 11));
    if (!r.Failed() && std::find(types.begin(), types.end(), c.controllerType) == types.end()) {
      std::string allowed;
      for (int t : types) allowed += (allowed.empty() ? "" : ", ") + std::to_string(t);
      r.Fail("CONTROLLER_TYPE", "a " + c.model + " boots as type " + allowed + ", not " +
                                    std::to_string(c.controllerType));
    }
  }
  c.romSignature = r.Text("ROM_SIGNATURE");

  // CHIPS defaults to 1; the other geometry keys default to the values DiskConfig already holds.
  // The geometry is read before the keys whose ranges depend on it.
  c.chips = r.Number("CHIPS", 1, 1, 4);
  c.blocksPerChip = r.Number("BLOCKS", c.blocksPerChip, 1, 65536);
  c.pagesPerBlock = r.Number("PAGES", c.pagesPerBlock, 1, 256);
  c.sectorsPerPage = r.Number("SECTORS", c.sectorsPerPage, 1, 16);
  c.spareBytesPerSector = r.Number("SPARE", c.spareBytesPerSector, 0, 1024);
  c.gType = r.Number("GTYPE", 0, 0, 255);
  c.cellGroup = r.Number("CELL_GROUP", 0, 0, 255);
  c.dualChannel = r.Flag("DUAL_CHANNEL", false);
  // The range depends on PAGES read just above: with 64 pages it is 0..63.
  c.factoryLastPage = r.Number("FACTORY_LAST_PAGE", 0, 0, c.pagesPerBlock - 1);
  c.ascendingPageOrder = r.Flag("ASCENDING_PAGES", true);
  c.pageReadUs = r.Number("PAGE_READ_US", 0, 0, 1000000);
  c.pageProgramUs = r.Number("PAGE_PROGRAM_US", 0, 0, 1000000);
  c.blockEraseUs = r.Number("BLOCK_ERASE_US", 0, 0, 1000000);

  if (!r.Has("FLASH_ID")) r.Fail("FLASH_ID", "missing (hex bytes answered for each chip)");
  c.flashId = r.HexBytes("FLASH_ID");
  // Either 4 bytes shared by every chip, or 4 bytes for each chip; with one chip both forms are 4
  // bytes.
  if (!r.Failed() && c.flashId.size() != 4 && c.flashId.size() != 4 * c.chips)
    r.Fail("FLASH_ID", "needs 4 bytes for every chip, or 4 bytes per chip (" +
                           std::to_string(4 * c.chips) + ")");

  ErrorProfile& e = c.errors;
  // Rates are in permille: 0 never and 1000 always.
  e.factoryBadPermille = r.Number("FACTORY_BAD", 0, 0, 1000);
  e.grownBadPermille = r.Number("GROWN_BAD", 0, 0, 1000);
  e.weakPagePermille = r.Number("WEAK_PAGES", 0, 0, 1000);
  e.badSectorPermille = r.Number("BAD_SECTORS", 0, 0, 1000);
  e.pairedPageWeakness = r.Flag("PAIRED_PAGES", false);
  e.factoryBadBlocks = r.BlockList("FACTORY_BAD_BLOCKS", c.chips, c.blocksPerChip);
  e.grownBadBlocks = r.BlockList("GROWN_BAD_BLOCKS", c.chips, c.blocksPerChip);
  // Sector positions within a page, from 0 to sectorsPerPage - 1.
  e.weakSectorPositions = r.NumberList("WEAK_SECTORS", c.sectorsPerPage - 1);
  e.neighbourDisturbPermille = r.Number("NEIGHBOUR_DISTURB", 0, 0, 1000);
  e.programDisturbPermille = r.Number("PROGRAM_DISTURB", 0, 0, 1000);
  e.placed = r.ErrorTable("ERRORS", c);
  e.wearOut = r.WearTable("WEAR_OUT", c.chips, c.blocksPerChip);
  e.readJitter = r.Number("READ_JITTER", 0, 0, 255);
  c.multiChipFlag = static_cast<uint8_t>(r.Number("MULTI_CHIP_FLAG", 0, 0, 255));
  // SEED defaults to 1 and may be any 32-bit value.
  c.seed = r.Number("SEED", 1, 0, 0xFFFFFFFFu);
  c.realTiming = r.Flag("REAL_TIMING", false);

  const std::string folder = r.Text("IMAGE_FOLDER");
  if (!folder.empty()) {
    fs::path p(folder);
    // A relative folder is resolved against the bench file's own folder, not the working
    // directory. For example, "images" next to the bench file becomes that folder's "images".
    c.imageFolder = (p.is_absolute() ? p : baseDir / p).lexically_normal().string();
  }

  disk->hub = r.Text("HUB");
  if (!disk->hub.empty()) {
    // The range here is only 1..15; whether the port exists on the named hub and is free is
    // checked in Load.
    if (!r.Has("PORT")) r.Fail("PORT", "missing (the disk names a HUB)");
    disk->port = static_cast<int>(r.Number("PORT", 0, 1, 15));
  } else if (r.Has("PORT")) {
    r.Fail("PORT", "given without a HUB");
  }
  disk->locatable = r.Flag("LOCATABLE", true);
  return !r.Failed();
}

}  // namespace

bool BenchFile::Load(const std::string& path, Bench& bench, std::string* error) {
  std::string scratch;
  // From here on, *error is written without checks, and the readers are handed a non-null pointer.
  if (!error) error = &scratch;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *error = path + ": no such bench file";
    return false;
  }
  // ec is not checked; baseDir is only used to resolve relative IMAGE_FOLDER values.
  const fs::path baseDir = fs::absolute(fs::path(path), ec).parent_path();

  std::vector<char> buf(kListBytes);
  const uint32_t used = platform::Profile::GetSectionNames(buf.data(), kListBytes, path.c_str());
  // A result of kListBytes - 2 is treated as a list that was cut short, so the load stops rather
  // than run with only part of the sections.
  if (used == kListBytes - 2) {
    *error = path + ": too many sections";
    return false;
  }

  std::vector<HubDesc> hubs;
  std::vector<DiskDesc> disks;
  for (const std::string& section : SplitList(buf, used)) {
    const std::string upper = Upper(section);
    // kind is the upper-cased text before the first blank. name keeps its own case with leading
    // blanks dropped, so "hub  Root1" gives kind HUB and name "Root1".
    const size_t blank = upper.find(' ');
    const std::string kind = upper.substr(0, blank);
    std::string name = blank == std::string::npos ? "" : section.substr(blank + 1);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    if (kind == "HUB") {
      // Hub ids must be letters and digits only, with no '_', because location texts are split at
      // '_'.
      if (name.empty() || name.find_first_of("_ \\") != std::string::npos ||
          !std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
        *error = path + ": [" + section + "]: a hub id is 1 to 24 letters or digits";
        return false;
      }
      // Ids are compared case-insensitively, the same way FindHub looks them up.
      for (const HubDesc& h : hubs) {
        if (Upper(h.id) == Upper(name)) {
          *error = path + ": [" + section + "]: hub id used twice";
          return false;
        }
      }
      HubDesc hub;
      if (!ReadHub(path, section, name, &hub, error)) return false;
      hubs.push_back(std::move(hub));
    } else if (kind == "DISK") {
      DiskDesc disk;
      if (!ReadDisk(path, section, baseDir, &disk, error)) return false;
      disks.push_back(std::move(disk));
    } else {
      *error = path + ": [" + section + "]: unknown section (HUB <id> or DISK <name>)";
      return false;
    }
  }
  // A bench needs at least one hub, and the tree check below also requires that every chain of
  // parents ends at a root.
  if (hubs.empty()) {
    *error = path + ": no [HUB <id>] section";
    return false;
  }

  // Check the tree and the ports before building anything.
  std::map<std::string, size_t> hubIndex;
  // Maps upper-cased ids to positions in `hubs`, not to bench hub indexes; those are only known
  // after the build.
  for (size_t i = 0; i < hubs.size(); ++i) hubIndex[Upper(hubs[i].id)] = i;
  // Port claims as (hub position, port). Hubs and disks share this set, so a hub and a disk cannot
  // claim the same port.
  std::set<std::pair<size_t, int>> taken;
  for (const HubDesc& h : hubs) {
    if (h.parent.empty()) continue;
    auto it = hubIndex.find(Upper(h.parent));
    if (it == hubIndex.end()) {
      *error = path + ": [" + h.section + "] PARENT: no hub \"" + h.parent + "\"";
      return false;
    }
    // A hub must hang below a root: walking up may not come back to itself.
    size_t at = it->second;
    // The walk is bounded by the hub count. With A on B and B on A, the walk goes round until
    // steps exceeds hubs.size() and the loop is reported.
    for (size_t steps = 0; !hubs[at].parent.empty(); ++steps) {
      if (steps > hubs.size()) {
        *error = path + ": [" + h.section + "] PARENT: hubs hang on each other in a loop";
        return false;
      }
      auto up = hubIndex.find(Upper(hubs[at].parent));
      // An unknown parent further up is reported when the hub that names it is checked itself.
      if (up == hubIndex.end()) break;  // reported for that hub
      at = up->second;
    }
    if (h.parentPort > hubs[it->second].ports) {
      *error = path + ": [" + h.section + "] PARENT_PORT: hub " + h.parent + " has " +
               std::to_string(hubs[it->second].ports) + " ports";
      return false;
    }
    if (!taken.insert({it->second, h.parentPort}).second) {
      *error = path + ": [" + h.section + "] PARENT_PORT: port " + std::to_string(h.parentPort) +
               " of hub " + h.parent + " is taken";
      return false;
    }
  }
  for (const DiskDesc& d : disks) {
    if (d.hub.empty()) continue;
    auto it = hubIndex.find(Upper(d.hub));
    if (it == hubIndex.end()) {
      *error = path + ": [" + d.section + "] HUB: no hub \"" + d.hub + "\"";
      return false;
    }
    if (d.port > hubs[it->second].ports) {
      *error = path + ": [" + d.section + "] PORT: hub " + d.hub + " has " +
               std::to_string(hubs[it->second].ports) + " ports";
      return false;
    }
    if (!taken.insert({it->second, d.port}).second) {
      *error = path + ": [" + d.section + "] PORT: port " + std::to_string(d.port) + " of hub " +
               d.hub + " is taken";
      return false;
    }
  }

  // Build: roots first, then every hub whose parent exists, until all are in.
  std::map<size_t, int> built;
  // Each pass adds the roots and every hub whose parent is already built; a child listed before
  // its parent waits for a later pass. The checks above make every chain end at a root, so each
  // pass adds at least one hub.
  while (built.size() < hubs.size()) {
    for (size_t i = 0; i < hubs.size(); ++i) {
      if (built.count(i)) continue;
      const HubDesc& h = hubs[i];
      int index;
      if (h.parent.empty()) {
        index = bench.AddRootHub(h.ports, h.id, error);
      } else {
        auto parent = built.find(hubIndex[Upper(h.parent)]);
        if (parent == built.end()) continue;
        index = bench.AddHub(h.ports, parent->second, h.parentPort, h.id, error);
      }
      // The bench's own error text is prefixed with the file and section. Hubs already added stay
      // on the bench.
      if (index == Bench::kNone) {
        *error = path + ": [" + h.section + "]: " + *error;
        return false;
      }
      built[i] = index;
    }
  }
  for (const DiskDesc& d : disks) {
    // Every disk is added, and disks without a hub stay unplugged. Locatability is set before the
    // plug, so the arrival already carries it.
    const int disk = bench.AddDisk(d.config);
    bench.SetLocatable(disk, d.locatable);
    if (d.hub.empty()) continue;
    // built maps the hub's position in the file to its bench index; the bench still checks the
    // port and may refuse the plug.
    if (!bench.Plug(disk, built[hubIndex[Upper(d.hub)]], d.port, error)) {
      *error = path + ": [" + d.section + "]: " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace emulator
