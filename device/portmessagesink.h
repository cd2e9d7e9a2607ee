#pragma once
#include <cstdint>

// Port messages: workers and detection never touch the window; they send these
// synchronously to the window's sink, which updates the port slot on its own
// thread. The sender's payload lives until Send returns. Texts are
// zero-terminated UTF-8; payload types are in device/portmessages.h.
enum PortMessageId : uint32_t {
  WM_USER = 0x0400,
  WM_PORT_PROGRESS = WM_USER + 100,      // wParam ProgressMsg*
  WM_PORT_RESULT = WM_USER + 101,        // wParam PortResult*
  WM_BANNER_TEXT = WM_USER + 102,        // lParam const char* text
  WM_PORT_ARRIVED = WM_USER + 103,       // lParam int* slot
  WM_PORT_UNPLUG = WM_USER + 104,        // wParam int* slot
  WM_PORT_RESET = WM_USER + 105,         // wParam slot, lParam drive letter or 0
  WM_PORT_READY = WM_USER + 106,         // wParam ProgressMsg*
  WM_PORT_ECC = WM_USER + 107,           // wParam slot, lParam EccReport*
  WM_PORT_ERROR_TEXT = WM_USER + 1000,   // wParam int* slot, lParam const char* text
  WM_PORT_LOG_TEXT = WM_USER + 1001,     // wParam int* slot, lParam const char* text
  WM_PORT_PAGE_SECTORS = WM_USER + 1002, // wParam slot, lParam sectors per page
};

class PortMessageSink {
 public:
  virtual ~PortMessageSink() = default;
  // Handles the message before returning; every handler returns 0.
  virtual intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;
};
