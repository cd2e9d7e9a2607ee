// modeldata SOURCE.txt OUTDIR: writes the scrambled model data files
// MTDATA.bin and GDATA.bin from their readable source (cfg/modeldata.txt).
// Scrambling is the program's own unscrambling, a byte-wise XOR.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scan/badtableimage_pb.h"

namespace {

// Returns false so that bool functions can report and give up in one statement, as in return
// Fail(...) or the f.good() || Fail(...) form below.
bool Fail(const std::string& where, const std::string& what) {
  std::cerr << "modeldata: " << where << ": " << what << "\n";
  return false;
}
// The same report for main, turned into exit code 1.
int Error(const std::string& where, const std::string& what) {
  Fail(where, what);
  return 1;
}

// "0..126/2, 5, 7" -> pages.
bool ParseList(const std::string& text, std::vector<uint8_t>& out, const std::string& where) {
  // Items are split at commas; an item holding only spaces is skipped, and pages from all items
  // are appended to out in order.
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    std::stringstream s(item);
    std::string token;
    if (!(s >> token)) continue;
    unsigned first = 0, last = 0, step = 1;
    char extra = 0;
    const size_t dots = token.find("..");
    if (dots == std::string::npos) {
      // The trailing %c makes any text after the number raise the count above 1, so "5x" is
      // rejected.
      if (std::sscanf(token.c_str(), "%u%c", &first, &extra) != 1) return Fail(where, "bad page " + token);
      last = first;
    } else if (std::sscanf(token.c_str(), "%u..%u/%u%c", &first, &last, &step, &extra) != 3 &&
               std::sscanf(token.c_str(), "%u..%u%c", &first, &last, &extra) != 2) {
      return Fail(where, "bad range " + token);
    }
    // Pages are stored as single bytes, so 255 is the last page; a reversed range or a zero step
    // is refused.
    if (last > 255 || first > last || step == 0) return Fail(where, "bad range " + token);
    for (unsigned p = first; p <= last; p += step) out.push_back(static_cast<uint8_t>(p));
  }
  // The limit applies to the whole list after expansion, matching a 64-byte slot in the group
  // record.
  if (out.size() > 64) return Fail(where, "more than 64 pages");
  return true;
}

bool Write(const std::string& path, const std::vector<std::vector<uint8_t>>& records) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const auto& r : records) f.write(reinterpret_cast<const char*>(r.data()), std::streamsize(r.size()));
  f.close();
  return f.good() || Fail(path, "cannot write");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: modeldata SOURCE.txt OUTDIR\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) return Error(argv[1], "cannot read");
  std::map<unsigned, std::vector<uint8_t>> models, groups;
  std::string line;
  // Line numbers start at 1 and feed only the error prefix.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = std::string(argv[1]) + ":" + std::to_string(number);
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::stringstream s(line);
    std::string kind;
    unsigned id = 0;
    if (!(s >> kind)) continue;
    // An id is stored in record byte 0, hence the 255 limit.
    if (!(s >> id) || id > 255) return Error(where, "bad id");
    if (kind == "model") {
      std::string pattern, extra;
      if (!(s >> pattern) || (s >> extra) || pattern.size() > 256 ||
          pattern.find_first_not_of("U-") != std::string::npos)
        return Error(where, "a model needs one pattern of U and -");
      if (models.count(id)) return Error(where, "model given twice");
      std::vector<uint8_t> record(CBadTableImage_PB::kMdRecordBytes, 0);
      record[0] = static_cast<uint8_t>(id);
      // Byte 0 holds the id and bytes 1..256 hold one byte per page. A pattern shorter than 256
      // repeats, so "U-" gives 00 FF 00 FF ...; extraction fails on an empty pattern, so the
      // modulo never divides by zero.
      for (size_t p = 0; p < 256; ++p) record[1 + p] = pattern[p % pattern.size()] == 'U' ? 0x00 : 0xFF;
      models[id] = record;
    } else if (kind == "group") {
      std::string rest;
      std::getline(s, rest);
      std::vector<std::string> parts(1);
      for (char c : rest) {
        if (c == '|') parts.emplace_back();
        else parts.back() += c;
      }
      // Text after the id is split at '|'; "a|b|c" yields exactly three parts.
      if (parts.size() != 3) return Error(where, "a group needs three lists");
      std::vector<uint8_t> lists[3];
      for (int k = 0; k < 3; ++k)
        if (!ParseList(parts[k], lists[k], where)) return 1;
      if (lists[1].size() != lists[0].size() || lists[2].size() != lists[0].size())
        return Error(where, "the three lists share one length");
      if (groups.count(id)) return Error(where, "group given twice");
      std::vector<uint8_t> record(CBadTableImage_PB::kGDataRecordBytes, 0);
      record[0] = static_cast<uint8_t>(id);
      for (int k = 0; k < 3; ++k)
        std::copy(lists[k].begin(), lists[k].end(), record.begin() + 1 + 64 * k);
      record[193] = static_cast<uint8_t>(lists[0].size());
      groups[id] = record;
    } else {
      return Error(where, "unknown line " + kind);
    }
  }

  // std::map iterates by ascending id, so the records come out sorted whatever the source order.
  // XOR is its own inverse, so the unscramblers produce the scrambled form.
  std::vector<std::vector<uint8_t>> md, gdata;
  for (auto& [id, r] : models) {
    std::vector<uint8_t> out(r.size());
    uint32_t n = 0;
    CBadTableImage_PB::UnscrambleMdChunk(r.data(), static_cast<uint32_t>(r.size()), out.data(), &n);
    md.push_back(out);
  }
  for (auto& [id, r] : groups) {
    std::vector<uint8_t> out(r.size());
    const uint32_t n = static_cast<uint32_t>(r.size());
    CBadTableImage_PB::UnscrambleGDataRecord(r.data(), &n, out.data());
    gdata.push_back(out);
  }
  const std::string dir = argv[2];
  // With && short-circuiting, GDATA.bin is not written if MTDATA.bin fails.
  return Write(dir + "/MTDATA.bin", md) && Write(dir + "/GDATA.bin", gdata) ? 0 : 1;
}
