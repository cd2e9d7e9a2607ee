#include "app/requiredfiles.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "app/stringtable.h"
#include "control/businesslogic.h"
#include "device/inifile.h"
#include "platform/paths.h"

namespace {

// The folders below CFG\ that the loaders take images from: identification's
// scan images, the production flows' scan and code images by layout.
constexpr const char* kImageFolders[] = {
    "KR3301\\",
    "KR3301\\SCTNORPAGES\\",
    "KR3302\\",
    "KR3302\\PB\\NORPAGES\\",
    "KR3302\\PB\\STNORPAGES\\",
    "KR3302\\PB\\SCTNORPAGES\\",
    "KR3302\\PB\\PNORPAGES\\",
    "KR3302\\PB\\STPNORPAGES\\",
    "KR3302\\PB\\SCTPNORPAGES\\",
    "KR3302\\PB\\SCTSTPNORPAGES\\",
    "KR3302\\PB\\1SECTORS\\",
    "KR3302\\PB\\4PAGES\\",
    "KR3302\\PB\\3SECTORS\\",
    "KR3302\\PBEx\\NORPAGES\\",
    "KR3302\\PBEx\\STNORPAGES\\",
    "KR3302\\PBEx\\SCTNORPAGES\\",
    "KR3302\\PBEx\\PNORPAGES\\",
    "KR3302\\PBEx\\STPNORPAGES\\",
    "KR3302\\PBEx\\SCTPNORPAGES\\",
    "KR3302\\PBEx\\1SECTORS\\",
    "KR3302\\PBEx\\4PAGES\\",
};

std::string Setting(CIniFile& settings, const char* key) {
  char name[513] = {};
  settings.GetString("USER_CONFIG", key, "", name, sizeof name);
  return name;
}

bool Exists(const std::string& systemPath) {
  std::error_code ec;
  return std::filesystem::exists(platform::Paths::ResolveExisting(systemPath), ec);
}

}  // namespace

std::vector<std::string> RequiredFiles::List(CIniFile& settings) {
  std::vector<std::string> files = {"CFG\\Flash.vh"};
  // SCAN.BIN by that name is what identification and the scan firmware read;
  // the production images are named by the settings. A name with a drive
  // ("c:\...") is not in a controller folder and is not looked for here.
  std::set<std::string> names = {"SCAN.BIN"};
  for (const char* key : {"SCAN_FILE", "CODE_FILE"}) {
    const std::string name = Setting(settings, key);
    if (!name.empty() && !(name.size() > 1 && name[1] == ':')) names.insert(name);
  }
  for (const char* folder : kImageFolders)
    for (const std::string& name : names) files.push_back(std::string("CFG\\") + folder + name);
  return files;
}

std::vector<std::string> RequiredFiles::Missing(CIniFile& settings) {
  std::vector<std::string> missing;
  std::set<std::string> named;
  for (const std::string& file : List(settings)) {
    if (Exists(file)) continue;
    // The outermost folder of the path that is missing, else the file.
    std::string report = file;
    for (size_t at = file.find('\\'); at != std::string::npos; at = file.find('\\', at + 1)) {
      const std::string folder = file.substr(0, at + 1);
      if (!Exists(folder)) {
        report = folder;
        break;
      }
    }
    if (named.insert(report).second) missing.push_back(report);
  }
  return missing;
}

std::string RequiredFiles::Warning(const std::vector<std::string>& missing, uint32_t langId) {
  if (missing.empty()) return "";
  const bool chinese = langId == kLangChinese;
  // An image missing from a few folders is named by its paths; one missing
  // from more (a SCAN_FILE or CODE_FILE that was never copied) on one line
  // with the other names missing from those same folders, so that the
  // warning stays short enough for a small screen.
  constexpr size_t kNamedPaths = 3;
  auto name = [](const std::string& path) { return path.substr(path.rfind('\\') + 1); };
  std::map<std::string, std::vector<std::string>> foldersOf;
  for (const std::string& m : missing)
    if (!name(m).empty()) foldersOf[name(m)].push_back(m.substr(0, m.size() - name(m).size()));
  std::string text = chinese ? "缺少程序需要的文件:\n" : "Files the program needs are missing:\n";
  std::set<std::string> told;
  for (const std::string& m : missing) {
    const std::string file = name(m);
    if (file.empty() || foldersOf[file].size() <= kNamedPaths) {
      text += "  " + m + "\n";
      continue;
    }
    if (!told.insert(file).second) continue;
    std::string names = file;
    for (const std::string& other : missing) {
      const std::string otherFile = name(other);
      if (otherFile.empty() || told.count(otherFile) || foldersOf[otherFile] != foldersOf[file])
        continue;
      told.insert(otherFile);
      names += ", " + otherFile;
    }
    const std::string count = std::to_string(foldersOf[file].size());
    text += "  " + names +
            (chinese ? ": 在" + count + "个控制器文件夹中缺失\n"
                     : ": missing in " + count + " controller folders\n");
  }
  text += chinese ? "需要它们的设备无法识别或量产。"
                  : "Disks that need them cannot be identified or produced.";
  return text;
}

std::string RequiredFiles::NotReadyReason(const PortRecord& record, CIniFile& flashDatabase,
                                          uint32_t langId) {
  const bool chinese = langId == kLangChinese;
  std::vector<char> sections(2 * 1024 * 1024, 0);
  const uint32_t read = flashDatabase.GetSectionNames(sections.data(), uint32_t(sections.size()));
  if (read == 0 || sections[0] == 0)
    return chinese ? "没有Flash数据库 (CFG\\Flash.vh)" : "No flash database (CFG\\Flash.vh)";

  // The controllers whose identification runs a scan image on the device.
  const uint32_t type = record.controllerType;
  if (type == 1 || type == 5 || type == 7 || type == 9 || type == 11) {
    const std::string image = CBusinessLogic::ScanBinPath(&record);
    if (!Exists(image)) {
      // Shown as the operator would type it: one separator between names.
      std::string shown;
      for (const char c : image)
        if (c != '\\' || shown.empty() || shown.back() != '\\') shown += c;
      return (chinese ? "缺少 " : "Missing ") + shown;
    }
  }

  const std::string name(record.flashName, strnlen(record.flashName, sizeof record.flashName));
  bool known = false;
  for (const char* s = sections.data(); *s && !known; s += std::strlen(s) + 1) known = name == s;
  if (!known) return chinese ? "未知Flash" : "Unknown flash";
  return chinese ? "设备识别失败" : "Disk not identified";
}
