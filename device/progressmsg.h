#pragma once
#include <cstdint>
#include <string>

// Payload of WM_PORT_PROGRESS and WM_PORT_READY: the sender builds it on its
// own stack and sends synchronously, the receiver copies what it needs.
struct ProgressMsg {
  std::string text;
  int32_t slot = 0;
  int32_t percent = 0;
};
