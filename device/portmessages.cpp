/*
 * Turns source locations and log text into port messages for a window sink, and decodes the raw
 * parameters of any port message into a value record. ReportErrorLocation and ReportText pass the
 * slot by the address of their own parameter and the text as a temporary pointer, which works only
 * because Send handles the message before returning. RecordingPortSink decodes each message inside
 * Send, while those pointers are still live, stores the copy under its mutex, and then forwards
 * the raw message to the next sink.
 */
#include "device/portmessages.h"

#include <cstdio>
#include <cstring>

#include "device/byteorder.h"

namespace {

// Compares ASCII case-insensitively after checking that the lengths are equal, so
// "badtableimage_pb" matches but "BadTableImage_PB2" does not.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (ToUpperAscii(static_cast<int8_t>(a[i])) != ToUpperAscii(static_cast<int8_t>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string ErrorLocationText(const char* sourcePath, int line) {
  // A null path gives an empty base, so the result is just " <line>".
  std::string base = sourcePath ? sourcePath : "";
  // __FILE__ carries '/' here, '\' in paths from elsewhere: both separate.
  size_t sep = base.find_last_of("\\/");
  // The extension is stripped only after a separator is found, so "scan.cpp" with no folder keeps
  // its ".cpp". Example: "src/BadTableImage_PB.cpp" becomes "BadTableImage_PB" and is then
  // replaced by the fixed text.
  if (sep != std::string::npos) {
    base = base.substr(sep + 1);
    // rfind removes only the last extension: "a.b.cpp" gives "a.b".
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
  }
  if (EqualsNoCase(base, "BadTableImage_PB")) base = "量产失败!";
  char number[16];
  // Sixteen bytes hold any int, since " -2147483648" is 12 characters.
  std::snprintf(number, sizeof number, " %d", line);
  return base + number;
}

void ReportErrorLocation(PortMessageSink* window, int slot, const char* sourcePath, int line) {
  if (!window) return;
  std::string text = ErrorLocationText(sourcePath, line);
  // Both the address of the local slot and text.c_str() stop being valid when this function
  // returns, so the sink must not keep either pointer.
  window->Send(WM_PORT_ERROR_TEXT, reinterpret_cast<uintptr_t>(&slot),
               reinterpret_cast<intptr_t>(text.c_str()));
}

void ReportText(PortMessageSink* window, int slot, const char* text) {
  if (!window) return;
  window->Send(WM_PORT_LOG_TEXT, reinterpret_cast<uintptr_t>(&slot),
               reinterpret_cast<intptr_t>(text ? text : ""));
}

RecordedPortMessage DecodePortMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  RecordedPortMessage m;
  m.msg = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  auto textAt = [](intptr_t p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); };
  // A null slot pointer gives -1, the same value as the record's default "no slot".
  auto intAt = [](uintptr_t p) { return p ? *reinterpret_cast<const int*>(p) : -1; };
  switch (msg) {
    case WM_PORT_PROGRESS:
    case WM_PORT_READY:
      // Progress and ready share the ProgressMsg layout. A null wParam leaves the text, slot and
      // percent at their defaults.
      if (const auto* p = reinterpret_cast<const ProgressMsg*>(wParam)) {
        m.text = p->text;
        m.slot = p->slot;
        m.percent = p->percent;
      }
      break;
    case WM_PORT_RESULT:
      if (const auto* r = reinterpret_cast<const PortResult*>(wParam)) {
        m.slot = r->slot;
        m.result = r->result;
      }
      break;
    case WM_BANNER_TEXT:
      m.text = textAt(lParam);
      break;
    case WM_PORT_ARRIVED:
      // The arrival message carries its slot pointer in lParam, while the unplug message carries
      // it in wParam.
      m.slot = intAt(static_cast<uintptr_t>(lParam));
      break;
    case WM_PORT_UNPLUG:
      m.slot = intAt(wParam);
      break;
    case WM_PORT_RESET:
      // Reset, ECC and page-sectors messages carry the slot by value, not through a pointer.
      m.slot = static_cast<int>(wParam);
      m.value = lParam;
      break;
    case WM_PORT_ECC:
      m.slot = static_cast<int>(wParam);
      // All 25 counts are copied, because the sender's EccReport dies after Send returns.
      if (const auto* e = reinterpret_cast<const EccReport*>(lParam)) m.ecc = *e;
      break;
    case WM_PORT_ERROR_TEXT:
    case WM_PORT_LOG_TEXT:
      m.slot = intAt(wParam);
      m.text = textAt(lParam);
      break;
    case WM_PORT_PAGE_SECTORS:
      m.slot = static_cast<int>(wParam);
      m.value = lParam;
      break;
    // Unknown ids keep only the raw parameters, with slot at -1.
    default:
      break;
  }
  return m;
}

intptr_t RecordingPortSink::Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  RecordedPortMessage m = DecodePortMessage(msg, wParam, lParam);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(m));
  }
  // The lock is released before forwarding, so the next sink may itself call this recorder.
  // Without a next sink, Send returns 0.
  return next_ ? next_->Send(msg, wParam, lParam) : 0;
}

std::vector<RecordedPortMessage> RecordingPortSink::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so a caller can iterate over it while other threads keep sending.
  return messages_;
}

std::vector<RecordedPortMessage> RecordingPortSink::Messages(uint32_t msg) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedPortMessage> out;
  for (const auto& m : messages_)
    if (m.msg == msg) out.push_back(m);
  return out;
}

size_t RecordingPortSink::Count(uint32_t msg) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& m : messages_)
    if (m.msg == msg) ++n;
  return n;
}

void RecordingPortSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}
