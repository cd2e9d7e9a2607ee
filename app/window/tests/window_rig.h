#pragma once
// A private program folder with the shipped CFG tree, an emulated bench and
// the main window on it, for the window's tests.
#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/flashdatabase.h"
#include "app/window/dupler2dlg.h"
#include "control/flashidmap.h"
#include "control/liveworkers.h"
#include "device/inifile.h"
#include "emulator/bench.h"
#include "emulator/benchfile.h"
#include "emulator/usebench.h"
#include "emulator/virtualdisk.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

class WindowRig {
 public:
  // The build's program folder, where the CFG tree and the demo bench are.
  static std::string Runtime() {
    static const std::string dir = platform::Paths::ProgramDir();
    return dir;
  }

  explicit WindowRig(double waitScale = 0) : runtime_(Runtime()) {
    root_ =
        (fs::temp_directory_path() / ("dupler_window_" + std::to_string(std::random_device{}())))
            .string() +
        "/";
    fs::create_directories(root_);
    for (const char* folder : {"CFG", "ENCRYPT", "AUTORUN"})
      CopyTree(runtime_ + folder, root_ + folder);
    platform::Paths::SetProgramDir(root_);
    platform::SetWaitScale(waitScale);
    database_ = root_ + "flash.ini";
    ConvertFlashDatabase((root_ + "CFG/Flash.vh").c_str(), database_.c_str());
    FlashIdMap::Publish(FlashIdMap::Build(database_.c_str()));
  }
  ~WindowRig() {
    window_.reset();
    // Nothing may outlive the bench: every worker has ended.
    platform::UseSystem();
    FlashIdMap::Publish(nullptr);
    platform::Paths::SetProgramDir("");
    platform::SetWaitScale(0);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Copies a folder of the build's program folder. Another test's program may
  // be rewriting a settings file there (beside it, then renamed over): a file
  // that vanishes under the walk is not copied.
  static void CopyTree(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (auto it = fs::recursive_directory_iterator(from, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path target = fs::path(to) / fs::relative(it->path(), from, ec);
      if (it->is_directory(ec))
        fs::create_directories(target, ec);
      else if (it->path().filename().string().find(".new") == std::string::npos)
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      ec.clear();
    }
  }

  const std::string& Root() const { return root_; }
  // The deciphered flash database the window reads.
  const std::string& Database() const { return database_; }
  emulator::Bench& Bench() { return bench_; }

  void Setting(const char* section, const char* key, const std::string& value) {
    CIniFile ini((root_ + "CFG/Config.ini").c_str());
    ini.WriteString(section, key, value.c_str());
  }
  std::string Read(const char* section, const char* key) {
    CIniFile ini((root_ + "CFG/Config.ini").c_str());
    char text[256] = {};
    ini.GetString(section, key, "", text, sizeof text);
    return text;
  }

  // The demo bench's disks (or the first n of them), plugged as the file says.
  void LoadDemoBench() {
    std::string error;
    ASSERT_TRUE(emulator::BenchFile::Load(runtime_ + "benches/demo.ini", bench_, &error)) << error;
  }

  // Opens the window on the bench; detection runs 200 ms later.
  CDupler2Dlg& Open() {
    platform::UseBench(bench_);
    if (drives_) platform::SetDrives(drives_);
    // Warnings from the start on: the settings load and the missing files.
    window_ = std::make_unique<CDupler2Dlg>(
        "CFG\\Config.ini", database_.c_str(),
        [this](const QString& text, const QString&) { warnings_.push_back(text); });
    window_->show();
    return *window_;
  }
  // The drive list the window sees in place of the bench's, from the next Open.
  void UseDrives(platform::Drives* drives) { drives_ = drives; }
  CDupler2Dlg& Window() { return *window_; }
  void Close() { window_.reset(); }

  int Placed() const {
    int n = 0;
    for (int k = 0; k < kSlotCount; ++k) n += window_->ports[k].occupied ? 1 : 0;
    return n;
  }
  int PluggedDisks() {
    int n = 0;
    for (int d = 0; d < bench_.DiskCount(); ++d) n += bench_.IsPlugged(d) ? 1 : 0;
    return n;
  }
  // Waits until every plugged disk has a slot.
  bool WaitPlaced(int ms = 60000) {
    return QTest::qWaitFor([&] { return Placed() == PluggedDisks(); }, ms);
  }
  bool WaitIdle(int ms = 300000) {
    return QTest::qWaitFor([&] { return window_->NoPortRunning(); }, ms);
  }
  int SlotOfDisk(int disk) {
    const char letter = bench_.LetterOf(disk);
    for (int k = 0; k < kSlotCount; ++k)
      if (window_->ports[k].occupied && window_->ports[k].driveLetter == letter) return k;
    return -1;
  }
  std::string SlotText(int k) const { return window_->display.slots[k].text; }

  std::vector<QString> warnings_;
  platform::Drives* drives_ = nullptr;

 private:
  std::string runtime_;
  std::string root_;
  std::string database_;
  emulator::Bench bench_;
  std::unique_ptr<CDupler2Dlg> window_;
};
