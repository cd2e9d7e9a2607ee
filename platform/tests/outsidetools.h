#pragma once
// Outside checkers for the tests of every layer: a scratch folder per test,
// a tool run with its output caught, sparse image files, seeded contents,
// file trees and sfdisk's JSON.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace outside {

namespace fs = std::filesystem;

// A folder of the running test, removed at its end.
class Scratch {
 public:
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "x";
    for (char& ch : name)
      if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    dir_ = fs::temp_directory_path() /
           ("dupler_" + name + "_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  fs::path operator/(const std::string& leaf) const { return dir_ / leaf; }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

struct RunResult {
  int rc = -1;
  std::string out;  // standard output and error
};

// Runs a shell command line as a user would type it.
inline RunResult Exec(const std::string& cmd, const Scratch& scratch) {
  const fs::path log = scratch / "cmd.log";
  const std::string full = cmd + " > '" + log.string() + "' 2>&1";
  RunResult r;
  const int status = std::system(full.c_str());
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  return r;
}

inline std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// The value of the first "key" in sfdisk's JSON, without quotes.
inline std::string JsonField(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at = json.find_first_not_of(" \"", at + key.size() + 3);
  const size_t end = json.find_first_of("\",\n}", at);
  return at == std::string::npos ? "" : json.substr(at, end - at);
}

inline std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Bytes from a seeded generator: file contents that differ per seed.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 gen(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

// Every file under root by its path below root, with its bytes; folders end
// in '/' and have none.
inline std::map<std::string, std::vector<uint8_t>> Tree(const fs::path& root) {
  std::map<std::string, std::vector<uint8_t>> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(item.path(), root).string();
    if (item.is_directory()) tree[name + "/"] = {};
    else tree[name] = ReadFile(item.path());
  }
  return tree;
}

// A sparse file of `sectors` sectors holding `count` sectors of `data` from
// sector `at` of the file.
inline void WriteSparse(const fs::path& path, uint64_t sectors, const uint8_t* data, uint64_t count,
                        uint64_t at = 0) {
  { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, sectors * 512);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at * 512));
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * 512));
  ASSERT_TRUE(out.good());
}

// Sectors [from, from + count) of an image file into a sparse file of their
// own (a partition's volume, for fsck.fat); runs of zeros stay holes.
inline void CutSparse(const fs::path& image, uint64_t from, uint64_t count, const fs::path& to) {
  std::ifstream in(image, std::ios::binary);
  { std::ofstream out(to, std::ios::binary | std::ios::trunc); }
  fs::resize_file(to, count * 512);
  std::fstream out(to, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<char> block(1 << 20);
  in.seekg(static_cast<std::streamoff>(from * 512));
  for (uint64_t done = 0; done < count * 512;) {
    const uint64_t n = std::min<uint64_t>(block.size(), count * 512 - done);
    in.read(block.data(), static_cast<std::streamsize>(n));
    const uint64_t got = static_cast<uint64_t>(in.gcount());
    if (got == 0) break;
    for (uint64_t s = 0; s < got; s += 512) {
      const uint64_t len = std::min<uint64_t>(512, got - s);
      bool zero = true;
      for (uint64_t k = 0; k < len && zero; ++k) zero = block[s + k] == 0;
      if (zero) continue;
      out.seekp(static_cast<std::streamoff>(done + s));
      out.write(block.data() + s, static_cast<std::streamsize>(len));
    }
    done += got;
  }
  ASSERT_TRUE(out.good());
}

}  // namespace outside
