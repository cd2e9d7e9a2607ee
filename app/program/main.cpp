// Dupler: the production-line tool for USB flash disks.
//   dupler                      the disks plugged into this machine
//   dupler --bench FILE         an emulated bench of disks instead (the demo, training)
//   dupler --help               what the program does, and where bench files are described
#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dialogs/settingsdialogs.h"
#include "app/window/dupler2app.h"
#include "app/window/dupler2dlg.h"
#include "control/liveworkers.h"
#include "control/workerthread.h"
#include "device/vh128cmd.h"
#include "emulator/bench.h"
#include "emulator/benchfile.h"
#include "emulator/usebench.h"
#include "firstfamily/opdisk.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {

constexpr const char* kUsage =
    "usage: dupler [--bench FILE [--wait-scale X] [--produce] [--screenshot PNG]] [--help]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Help() {
  std::fputs(
      "Dupler, the production-line tool for USB flash disks on KR3301/KR3302/KR3308: it finds\n"
      "the disks on up to 20 USB ports, shows each in a port slot and produces them.\n"
      "  --bench FILE      an emulated bench of disks instead of this machine's (format in\n"
      "                    emulator/README.md, \"Bench files\"; the demo: benches/demo.ini,\n"
      "                    taken from beside the program when the current folder has none)\n"
      "  --wait-scale X    bench time runs X times real time (0: no waiting at all)\n"
      "  --produce         produce every disk of the bench, print each port's result, end\n"
      "  --screenshot PNG  with --produce: save a picture of the window at the end\n",
      stdout);
  std::fputs(kUsage, stdout);
  return 0;
}

std::string Absolute(const char* given) {
  // Taken from the folder the program was started in, whatever folder it
  // works in later.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(given, ec);
  return ec ? std::string(given) : full.lexically_normal().string();
}

// A bench file: taken from the folder the program was started in; a relative
// name that is not there is looked for beside the program, where the demo
// bench is installed (benches/demo.ini).
std::string BenchFilePath(const char* given) {
  const std::string here = Absolute(given);
  std::error_code ec;
  if (std::filesystem::path(given).is_absolute() || std::filesystem::exists(here, ec)) return here;
  const std::filesystem::path beside = std::filesystem::path(platform::Paths::ProgramDir()) / given;
  return std::filesystem::exists(beside, ec) ? beside.lexically_normal().string() : here;
}

// Drives the window through a whole production of the bench: Start once the
// first detection has placed the disks, then, when every port has ended,
// prints each port's result, saves the picture and closes.
class Producer {
 public:
  Producer(CDupler2Dlg& window, emulator::Bench& bench, std::string screenshot, int* exitCode)
      : window_(window), bench_(bench), screenshot_(std::move(screenshot)), exitCode_(exitCode) {
    QObject::connect(&poll_, &QTimer::timeout, [this] { Step(); });
    poll_.start(100);
  }

 private:
  int Placed() const {
    int n = 0;
    for (int k = 0; k < kSlotCount; ++k) n += window_.ports[k].occupied ? 1 : 0;
    return n;
  }
  int Plugged() const {
    int n = 0;
    for (int d = 0; d < bench_.DiskCount(); ++d) n += bench_.IsPlugged(d) ? 1 : 0;
    return n;
  }

  void Step() {
    ++ticks_;
    if (!started_) {
      // Every plugged disk placed, or a few seconds of detection given.
      const bool detecting = window_.Timer(CDupler2Dlg::kLetterTimer)->isActive() ||
                             window_.Timer(CDupler2Dlg::kPhysicalTimer)->isActive();
      if (detecting || (Placed() < Plugged() && ticks_ < 50)) return;
      for (int k = 0; k < kSlotCount; ++k) startedSlots_[k] = window_.ports[k].occupied != 0;
      NoteUnplaced();
      // With automatic production a disk's run starts on its arrival, and
      // Start, which presses every port's button, would stop it: then only
      // the ports not running get their button.
      bool running = false;
      for (int k = 0; k < kSlotCount; ++k) running = running || IsPortRunning(window_.ports[k]);
      if (!running) {
        window_.OnStart();
      } else {
        for (int k = 0; k < kSlotCount; ++k)
          if (!IsPortRunning(window_.ports[k]))
            window_.OnPortButton(CDupler2Dlg::kFirstPortButton + k);
      }
      started_ = true;
      return;
    }
    // Ended, and the button timer has brought Refresh back for the picture.
    if (!window_.NoPortRunning() || !window_.refreshButton->isEnabled()) return;
    Finish();
  }

  // The bench's disks that are plugged but have no slot when Start is given:
  // each gets a failure line of its own, so that the count is of every disk
  // the run was given.
  void NoteUnplaced() {
    std::vector<bool> placed(size_t(bench_.DiskCount()), false);
    for (int k = 0; k < kSlotCount; ++k) {
      if (!window_.ports[k].occupied) continue;
      const int d = bench_.DiskAt(static_cast<unsigned char>(window_.ports[k].driveLetter));
      if (d >= 0) placed[size_t(d)] = true;
    }
    slotsFull_ = Placed() == kSlotCount;
    for (int d = 0; d < bench_.DiskCount(); ++d) {
      if (!bench_.IsPlugged(d) || placed[size_t(d)]) continue;
      unplaced_.push_back(KeyOf(d));
    }
  }

  // The disk's key as the window's detection names it: its drive letter, or
  // its physical drive number; -1 when it has none.
  int KeyOf(int disk) const {
    if (window_.phyDisk == 1) return bench_.PhysicalOf(disk);
    const char letter = bench_.LetterOf(disk);
    return letter == ' ' ? -1 : letter;
  }

  // Why detection gave the disk no slot.
  std::string UnplacedReason(int key) const {
    if (key < 0) return "No drive letter";
    if (slotsFull_) return "No free port slot";
    for (int k = 0; k < kSlotCount; ++k)
      if (window_.ports[k].occupied && window_.ports[k].driveLetter == static_cast<char>(key))
        return "Placed after Start";
    CVH128CMD device;
    const CDevOP::Handle h = device.OpenDrive(static_cast<int8_t>(key));
    if (h == CDevOP::kNoHandle) return "Disk could not be opened";
    uint8_t block[100] = {};  // the 0xA1 identification block
    const bool read = device.ReadFirmwareInfo(h, block) != 0;
    device.CloseDrive(h);
    // A boot ROM that tells its version only by the scan image it runs is no
    // disk of this tool without that image.
    const char* image = read ? COpDisk::ScanImageToTell(block) : nullptr;
    std::error_code ec;
    if (image && !std::filesystem::exists(platform::Paths::ResolveExisting(image), ec))
      return std::string("Disk not identified: missing ") + image;
    return "Disk not identified";
  }

  static std::string KeyText(int key) {
    if (key >= 'C' && key <= 'Z') return std::string(1, static_cast<char>(key));
    return key >= 0 ? std::to_string(key) : "";
  }

  void Finish() {
    poll_.stop();
    int disks = 0;
    int produced = 0;
    for (int k = 0; k < kSlotCount; ++k) {
      if (!startedSlots_[k]) continue;
      ++disks;
      const SlotView& v = window_.display.slots[k];
      const bool ok = window_.ports[k].resultCode == 4000;
      produced += ok ? 1 : 0;
      std::printf("port %2d  %-2s %-5s %s\n", k + 1, v.buttonCaption.c_str(), ok ? "OK" : "FAIL",
                  v.text.c_str());
    }
    for (const int key : unplaced_) {
      ++disks;
      std::printf("port %2s  %-2s %-5s %s\n", "-", KeyText(key).c_str(), "FAIL",
                  UnplacedReason(key).c_str());
    }
    std::printf("%d of %d disks produced\n", produced, disks);
    bool failed = disks == 0 || produced < disks;
    if (!screenshot_.empty()) {
      if (window_.grab().save(QString::fromStdString(screenshot_))) {
        std::printf("screenshot: %s\n", screenshot_.c_str());
      } else {
        std::fprintf(stderr, "dupler: cannot save the screenshot %s\n", screenshot_.c_str());
        failed = true;
      }
    }
    std::fflush(stdout);
    *exitCode_ = failed ? 1 : 0;
    window_.OnCancel();
  }

  CDupler2Dlg& window_;
  emulator::Bench& bench_;
  std::string screenshot_;
  int* exitCode_;
  QTimer poll_;
  int ticks_ = 0;
  bool started_ = false;
  bool startedSlots_[kSlotCount] = {};
  std::vector<int> unplaced_;  // their keys as at Start
  bool slotsFull_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string benchPath;
  std::string screenshot;
  bool produce = false;
  double waitScale = 1.0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return Help();
    if (std::strcmp(a, "--bench") == 0 && i + 1 < argc) {
      benchPath = BenchFilePath(argv[++i]);
    } else if (std::strcmp(a, "--screenshot") == 0 && i + 1 < argc) {
      screenshot = Absolute(argv[++i]);
    } else if (std::strcmp(a, "--wait-scale") == 0 && i + 1 < argc) {
      char* end = nullptr;
      waitScale = std::strtod(argv[++i], &end);
      if (!end || *end || waitScale < 0) return Usage();
    } else if (std::strcmp(a, "--produce") == 0) {
      produce = true;
    } else {
      return Usage();
    }
  }
  if (benchPath.empty() && (produce || !screenshot.empty() || waitScale != 1.0)) return Usage();

  emulator::Bench bench;
  if (!benchPath.empty()) {
    std::string error;
    if (!emulator::BenchFile::Load(benchPath, bench, &error)) {
      std::fprintf(stderr, "dupler: %s\n", error.c_str());
      return 1;
    }
    platform::SetWaitScale(waitScale);
    platform::UseBench(bench);
    std::printf("Dupler on the bench %s\n", benchPath.c_str());
    std::fflush(stdout);
  }

  // An unattended run needs no screen: without one (and without a platform
  // chosen by the caller) Qt would abort instead of drawing off screen.
  if (produce && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  int exitCode = 0;
  {
    CDupler2App app;
    if (!benchPath.empty()) {
      // A bench is a world of its own: one run per bench file, beside the
      // machine's own.
      app.lockName =
          "Dupler-bench-" + std::to_string(std::hash<std::string>{}(benchPath) % 1000000007u);
    }
    if (produce) {
      // Nobody is there to close a message box: every message goes to the
      // error output, from the window's first settings load on, and the run
      // goes on.
      app.messageBox = [](const QString& text) {
        std::fprintf(stderr, "dupler: %s\n", qPrintable(text));
      };
      app.warningBox = [](const QString& text, const QString& caption) {
        std::fprintf(stderr, "dupler: %s: %s\n", qPrintable(caption), qPrintable(text));
      };
    }
    std::unique_ptr<Producer> producer;
    app.prepare = [&](CDupler2Dlg& window) {
      InstallSettingsDialogs(window);
      window.show();
      if (produce) producer = std::make_unique<Producer>(window, bench, screenshot, &app.exitCode);
    };
    if (!app.StartUp()) {
      exitCode = 1;
    } else {
      app.RunWindow();
      producer.reset();
    }
    exitCode = std::max(exitCode, app.ExitInstance());
  }
  if (!benchPath.empty()) platform::UseSystem();
  return exitCode;
}
