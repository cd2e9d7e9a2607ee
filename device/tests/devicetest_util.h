#pragma once
// Helpers shared by the device tests: hex CDB expectations against the
// scripted disks' log.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scripteddisks.h"

namespace devtest {

// "A2 00 12 ?? ..." -> the bytes, "??" matching anything. Missing trailing
// bytes up to cdbLen must be 0.
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    s += b;
  }
  return s;
}

inline ::testing::AssertionResult CdbIs(const platform::ScriptedDisks::Sent& sent,
                                        const std::string& pattern, uint32_t cdbLen) {
  std::istringstream in(pattern);
  std::vector<std::string> want;
  std::string tok;
  while (in >> tok) want.push_back(tok);
  if (sent.cdb.size() != cdbLen)
    return ::testing::AssertionFailure() << "CDB length " << sent.cdb.size() << ", want " << cdbLen;
  for (size_t i = 0; i < sent.cdb.size(); ++i) {
    const std::string w = i < want.size() ? want[i] : "00";
    if (w == "??") continue;
    if (std::stoul(w, nullptr, 16) != sent.cdb[i])
      return ::testing::AssertionFailure()
             << "byte " << i << ": sent " << Hex(sent.cdb) << "\n  want " << pattern;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace devtest
