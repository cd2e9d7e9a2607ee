// ECC histogram for the window and the optional bad-block log file.
#include <cstdio>
#include <ctime>
#include <string>

#include "device/portmessages.h"
#include "platform/logfiles.h"
#include "scan/badtableimage_pb.h"

int CBadTableImage_PB::ReportEccHistogram(PortMessageSink* hwnd, PortRecord* port, int final) {
  if (!port) return 1;
  const int base = final ? 90 : 94;
  std::memset(levelCounts, 0, sizeof levelCounts);
  int last = -1;
  if (TablesFit(port)) {
    const uint64_t total = static_cast<uint64_t>(port->chipsNum) * port->blockOfChips;
    for (uint32_t d = 0; d < port->chipsNum; ++d)
      for (uint32_t b = 0; b < port->blockOfChips; ++b) {
        AddLevels(levelCounts, blockStatus[d][b]);
        if (!hwnd) continue;
        const int percent =
            base + static_cast<int>((static_cast<uint64_t>(d) * port->blockOfChips + b) * 4 / total);
        if (percent > last) {
          SendProgress(hwnd, port, percent);
          last = percent;
        }
      }
  }
  levelCounts[24] = eccInfo;
  if (hwnd) {
    SendProgress(hwnd, port, last < 0 ? base : last);
    EccReport report;
    std::memcpy(report.counts, levelCounts, sizeof report.counts);
    hwnd->Send(WM_PORT_ECC, port->portIndex, reinterpret_cast<intptr_t>(&report));
  }
  port->badBlockCount = CountAtThreshold(port);
  return 1;
}

namespace {

// A flash name or id from the database may hold characters no file name can.
std::string FileNamePart(const char* text, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && text[i]; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool bad = c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' ||
                     c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
    out += bad ? '_' : static_cast<char>(c);
  }
  return out;
}

}  // namespace

void CBadTableImage_PB::WriteBadBlockLog(PortRecord* port) {
  if (!port || !port->saveBadBlkTable || !TablesFit(port)) return;
  const std::tm local = platform::LogFiles::LocalNow();
  // Zero-padded, so that two different times never give the same name.
  char when[32];
  std::snprintf(when, sizeof when, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // A drive number (below 'C') is written as a number, not as a control byte.
  const unsigned char letter = static_cast<unsigned char>(port->driveLetter);
  const std::string drive =
      letter >= 'C' && letter <= 'Z' ? std::string(1, static_cast<char>(letter)) : std::to_string(letter);
  const std::string stem = FileNamePart(port->flashName, sizeof port->flashName) +
                           FileNamePart(port->flashIdText, sizeof port->flashIdText) + "_" + when +
                           "_" + drive;
  // "Log" and "LOG" are one folder; an earlier log is never replaced (a second
  // one within the same second gets a suffix).
  std::FILE* f = platform::LogFiles::Create("Log", stem, ".txt");
  if (!f) return;
  for (uint32_t c = 0; c < port->chipsNum; ++c) {
    std::fprintf(f, "*****************Chip %u*****************", c + 1);
    std::fputs("\r\n", f);
    for (uint32_t b = 0; b < port->blockOfChips; ++b) {
      std::fprintf(f, "%02X   ", blockStatus[c][b]);
      if ((b + 1) % 16 == 0) std::fputs("\r\n", f);
    }
  }
  std::fclose(f);
}
