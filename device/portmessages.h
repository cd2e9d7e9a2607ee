#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device/portmessagesink.h"
#include "device/progressmsg.h"

// Payload of WM_PORT_RESULT.
struct PortResult {
  int32_t slot = 0;
  int32_t result = 0;  // 4000 success, else a result code
};

// Payload of WM_PORT_ECC: block counts of error levels 0..23, then "Info".
struct EccReport {
  uint32_t counts[25] = {};
};

// What the window keeps per slot of a scan's ECC histogram.
struct EccRecord {
  char driveLetter = 0;
  uint32_t eccCount[24] = {};
};

// Sends "<base name> <line>" as WM_PORT_ERROR_TEXT: the base name is the part of
// sourcePath after its last '\' or '/', without its extension; the scan's own
// file reads "量产失败!" instead. A null window sends nothing.
void ReportErrorLocation(PortMessageSink* window, int slot, const char* sourcePath, int line);
// The base-name rule of ReportErrorLocation, on its own.
std::string ErrorLocationText(const char* sourcePath, int line);

// Sends text as WM_PORT_LOG_TEXT. A null window sends nothing.
void ReportText(PortMessageSink* window, int slot, const char* text);

// One message as a recording sink saw it, with copies of what its pointers
// named at Send time (the sender's payload dies after).
struct RecordedPortMessage {
  uint32_t msg = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  int slot = -1;        // from the payload or the parameter that carries it
  std::string text;     // progress/ready/banner/error/log text
  int32_t percent = 0;  // progress and ready
  int32_t result = 0;   // WM_PORT_RESULT
  EccReport ecc;        // WM_PORT_ECC
  intptr_t value = 0;   // drive letter (WM_PORT_RESET), sectors (WM_PORT_PAGE_SECTORS)
};

// Decodes a message's parameters into value copies (pointers are read here,
// so call it during Send).
RecordedPortMessage DecodePortMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);

// Test sink for every layer: keeps a copy of each message, optionally passes it
// on to another sink. Safe to call from several threads.
class RecordingPortSink : public PortMessageSink {
 public:
  explicit RecordingPortSink(PortMessageSink* next = nullptr) : next_(next) {}
  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

  std::vector<RecordedPortMessage> Messages() const;
  std::vector<RecordedPortMessage> Messages(uint32_t msg) const;  // of one id only
  size_t Count(uint32_t msg) const;
  void Clear();

 private:
  PortMessageSink* next_;
  mutable std::mutex mutex_;
  std::vector<RecordedPortMessage> messages_;
};
