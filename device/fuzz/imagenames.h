#pragma once
// Shared by the image-loader fuzz targets: the names an image is looked up
// by, from the input. The record's own file names fill their fields,
// terminated or not; the settings' name is one line of text in a fresh
// CFG\Config.ini under USER_CONFIG's SCAN_FILE and CODE_FILE.
#include <cstring>
#include <string>
#include <vector>

#include "device/portrecord.h"
#include "platform/fuzz/fuzzinput.h"

namespace fuzz {

inline void WriteImageNames(Input& in, PortRecord& record) {
  const std::vector<uint8_t> own = in.Take(sizeof record.scanFile);
  if (!own.empty()) {
    std::memcpy(record.scanFile, own.data(), own.size());
    std::memcpy(record.codeFile, own.data(), own.size());
  }
  std::string name;
  for (uint8_t c : in.Take(in.Range(0, 40)))
    if (c != '\n' && c != '\r' && c != 0) name += static_cast<char>(c);
  WriteFile("CFG/Config.ini", "[USER_CONFIG]\nSCAN_FILE=" + name + "\nCODE_FILE=" + name + "\n");
}

}  // namespace fuzz
