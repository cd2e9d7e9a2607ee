#pragma once
// A port-message sink for the fuzz targets: it reads every payload the way
// the window would (texts to their terminator, the ECC counts), so a message
// built from bad input that points past its data is caught.
#include <cstring>

#include "device/portmessages.h"
#include "device/portmessagesink.h"

namespace fuzz {

class CheckingSink : public PortMessageSink {
 public:
  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override {
    ++messages;
    switch (msg) {
      case WM_PORT_PROGRESS:
      case WM_PORT_READY:
        seen += reinterpret_cast<const ProgressMsg*>(wParam)->text.size();
        break;
      case WM_PORT_ERROR_TEXT:
      case WM_PORT_LOG_TEXT:
      case WM_BANNER_TEXT:
        if (lParam) seen += std::strlen(reinterpret_cast<const char*>(lParam));
        break;
      case WM_PORT_ECC:
        if (lParam) {
          const auto* report = reinterpret_cast<const EccReport*>(lParam);
          for (uint32_t c : report->counts) seen += c;
        }
        break;
      default:
        break;
    }
    return 0;
  }
  size_t messages = 0;
  size_t seen = 0;
};

}  // namespace fuzz
