// The first run: the program and the developer's script, as a newcomer meets
// them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/tests/tempdir.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs a shell command in folder, its output and errors together.
Outcome RunIn(const fs::path& folder, const std::string& command) {
  const fs::path log = folder / "run.log";
  const std::string full =
      "cd '" + folder.string() + "' && " + command + " > '" + log.string() + "' 2>&1";
  Outcome r;
  const int raw = std::system(full.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  r.out = text.str();
  fs::remove(log);
  return r;
}

// The tests run in the program's folder.
const fs::path kProgram = fs::current_path() / "dupler";
const fs::path kTop = DUPLER_SOURCE_DIR;

TEST(Program, HelpSaysWhatItDoesAndWhereBenchFilesAreDescribed) {
  TempDir dir;
  const Outcome r = RunIn(dir.path(), "'" + kProgram.string() + "' --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("production-line tool for USB flash disks"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("emulator/README.md, \"Bench files\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("usage: dupler [--bench FILE"), std::string::npos) << r.out;

  const Outcome bad = RunIn(dir.path(), "'" + kProgram.string() + "' --nonsense");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("usage: dupler"), std::string::npos) << bad.out;
}

// The result lines ("port ...") a run printed.
size_t PortLines(const std::string& out) {
  size_t lines = 0;
  for (size_t at = out.find("\nport "); at != std::string::npos; at = out.find("\nport ", at + 1))
    ++lines;
  return lines;
}

// Copies the program and its folders into a program folder of its own (the
// window saves its settings when it ends).
fs::path OwnProgram(const fs::path& own) {
  fs::create_directories(own);
  fs::copy_file(kProgram, own / "dupler");
  for (const char* folder : {"CFG", "ENCRYPT", "AUTORUN", "benches"}) {
    // A settings file another test rewrites may vanish under the walk.
    std::error_code ec;
    const fs::path from = fs::current_path() / folder;
    fs::create_directories(own / folder, ec);
    for (auto it = fs::recursive_directory_iterator(from, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path target = own / folder / fs::relative(it->path(), from, ec);
      if (it->is_directory(ec))
        fs::create_directories(target, ec);
      else
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      ec.clear();
    }
  }
  return own / "dupler";
}

// The window on the offscreen platform, driven through a whole production of
// the bench: one result line per disk, and a picture of the window.
const std::string kOffscreen = "QT_QPA_PLATFORM=offscreen ";

// Gives keys of the settings file new values in place.
void SetKeys(const fs::path& ini, const std::vector<std::pair<std::string, std::string>>& keys) {
  std::ifstream in(ini);
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  for (const auto& [key, value] : keys) {
    const size_t at = config.find("\n" + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    const size_t end = config.find('\n', at + 1);
    config.replace(at + 1, end - at - 1, key + "=" + value);
  }
  std::ofstream(ini, std::ios::trunc) << config;
}
// No screen at all, and no platform chosen by the caller.
const std::string kNoDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";

// An unattended run needs no display; a picture that cannot be saved fails
// the run though every disk was produced.
TEST(Program, ProducesABenchTakenFromTheCallersFolder) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  fs::copy_file(fs::current_path() / "benches" / "demo.ini", dir / "sub" / "mine.ini");
  const fs::path program = OwnProgram(dir / "program");
  const Outcome r = RunIn(dir.path(), kNoDisplay + "'" + program.string() +
                                          "' --bench sub/mine.ini --wait-scale 0 --produce "
                                          "--screenshot shot.png");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("on the bench " + (dir / "sub" / "mine.ini").string()), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("12 of 12 disks produced"), std::string::npos) << r.out;
  EXPECT_EQ(PortLines(r.out), 12u) << r.out;
  EXPECT_GT(fs::file_size(dir / "shot.png"), 1000u);

  const Outcome unsaved = RunIn(dir.path(), kNoDisplay + "'" + program.string() +
                                                "' --bench sub/mine.ini --wait-scale 0 "
                                                "--produce --screenshot none/shot.png");
  EXPECT_EQ(unsaved.status, 1) << unsaved.out;
  EXPECT_NE(unsaved.out.find("12 of 12 disks produced"), std::string::npos) << unsaved.out;
  EXPECT_NE(unsaved.out.find("cannot save the screenshot " + (dir / "none" / "shot.png").string()),
            std::string::npos)
      << unsaved.out;

  const Outcome missing = RunIn(dir.path(), "'" + kProgram.string() + "' --bench none.ini");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.out.find((dir / "none.ini").string()), std::string::npos) << missing.out;
  const Outcome noBench = RunIn(dir.path(), "'" + kProgram.string() + "' --produce");
  EXPECT_EQ(noBench.status, 2) << "the machine's own disks are never produced unattended";
}

// A warning while the window loads its settings (an autorun disk whose ISO
// image is missing) has nobody to close it in an unattended run: it goes to
// the error output and every disk still gets its result line. The demo bench
// as the help names it is found beside the program from any folder.
TEST(Program, AnUnattendedRunPrintsItsStartUpWarningsAndEnds) {
  TempDir dir;
  const fs::path program = OwnProgram(dir / "program");
  SetKeys(dir / "program" / "CFG" / "Config.ini",
          {{"DISK_TYPE", "2"}, {"ISO_FILE", "AUTORUN\\NONE.ISO"}});
  // The bound only keeps a hang from stopping the suite.
  const Outcome r = RunIn(dir.path(), "timeout 120 env " + kOffscreen + "'" + program.string() +
                                          "' --bench benches/demo.ini --wait-scale 0 --produce");
  EXPECT_NE(r.status, 124) << "the run hung: " << r.out;
  EXPECT_NE(r.out.find("on the bench " + (dir / "program" / "benches" / "demo.ini").string()),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("dupler: Warning: Reading ISO is failure"), std::string::npos) << r.out;
  EXPECT_EQ(PortLines(r.out), 12u) << r.out;
  EXPECT_NE(r.out.find(" of 12 disks produced"), std::string::npos) << r.out;
}

// Without the scan image that tells a KR3308 boot ROM of 2010 its version,
// the bench's four KR3308 v3 disks are never placed: each still counts, with
// a failure line that names the image, and the run fails.
TEST(Program, ADiskThatGotNoSlotIsCountedAsAFailure) {
  TempDir dir;
  const fs::path program = OwnProgram(dir / "program");
  fs::remove(dir / "program" / "CFG" / "KR3302" / "PB" / "PNORPAGES" / "SCAN.BIN");
  const Outcome r = RunIn(dir.path(), "timeout 120 env " + kOffscreen + "'" + program.string() +
                                          "' --bench benches/demo.ini --wait-scale 0 --produce");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("8 of 12 disks produced"), std::string::npos) << r.out;
  EXPECT_EQ(PortLines(r.out), 12u) << r.out;
  // Disks 2, 5, 9 and 12 of the bench, by their letters in plugging order.
  for (const char letter : {'F', 'I', 'M', 'P'}) {
    const std::string line = std::string("\nport  -  ") + letter +
                             "  FAIL  Disk not identified: missing "
                             "CFG\\KR3302\\PB\\PNORPAGES\\SCAN.BIN\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << letter << "\n" << r.out;
  }
}

// With automatic production every disk's run starts on its arrival; the
// unattended run's Start must not press the buttons of runs going, which
// would stop them.
TEST(Program, AutomaticProductionRunsAreNotStoppedByTheStart) {
  TempDir dir;
  const fs::path program = OwnProgram(dir / "program");
  SetKeys(dir / "program" / "CFG" / "Config.ini", {{"AUTO_PRODUCT", "1"}});
  // Waits kept long enough that the runs are still going at the Start.
  const Outcome r = RunIn(dir.path(), "timeout 300 env " + kOffscreen + "'" + program.string() +
                                          "' --bench benches/demo.ini --wait-scale 0.05 --produce");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("12 of 12 disks produced"), std::string::npos) << r.out;
}

TEST(Program, DevWithoutACommandPrintsItsUsage) {
  TempDir dir;
  const Outcome r = RunIn(dir.path(), "'" + (kTop / "dev").string() + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: ./dev COMMAND"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("run [ARGS]"), std::string::npos) << r.out;
  const Outcome bad = RunIn(dir.path(), "'" + (kTop / "dev").string() + "' nonsense");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("unknown command 'nonsense'"), std::string::npos) << bad.out;
}

}  // namespace
