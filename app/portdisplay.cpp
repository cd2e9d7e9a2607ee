/*
 * Turns port messages into the per-slot texts, states and colours the window draws. Send decodes
 * each message's parameters for one handler, and each handler that changes what is shown ends with
 * Changed so the window repaints. Handlers share state: OnProgress keeps the bad-block text that
 * OnResult's success line reuses, OnResult's statusText is what OnUnplug extends, and OnPortValue
 * supplies the sectors per page that PhysicalCapacityMB multiplies. Error and log texts sit behind
 * their own mutexes, and readers get copies.
 */
#include "app/portdisplay.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/stringtable.h"
#include "device/inifile.h"

namespace {

// Result code of a successful run; OnResult and OnUnplug compare the port's result with it.
constexpr int32_t kResultOk = 4000;

// vsnprintf cuts anything beyond 1023 bytes and always terminates, so the returned text is never
// longer.
__attribute__((format(printf, 1, 2))) std::string Format(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

// Narrows an unsigned value for a %d conversion; values above INT_MAX come out negative.
int I(uint32_t v) { return static_cast<int>(v); }

// A text field filled to its last byte has no terminator: never read past it.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

PortDisplay::PortDisplay(PortRecord* records) : ports(records) {}

intptr_t PortDisplay::Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // intAt reads an int through a pointer carried in a parameter and gives -1 for null, which
  // IsSlot then rejects; text gives "" for a null string.
  auto intAt = [](uintptr_t p) { return p ? *reinterpret_cast<const int*>(p) : -1; };
  auto text = [](intptr_t p) { return p ? reinterpret_cast<const char*>(p) : ""; };
  switch (msg) {
    case WM_PORT_PROGRESS:
      if (wParam) OnProgress(*reinterpret_cast<const ProgressMsg*>(wParam));
      break;
    case WM_PORT_RESULT:
      if (wParam) OnResult(*reinterpret_cast<const PortResult*>(wParam));
      break;
    case WM_BANNER_TEXT:
      OnBanner(text(lParam));
      break;
    case WM_PORT_ARRIVED:
      OnAutoProduct(intAt(static_cast<uintptr_t>(lParam)));
      break;
    case WM_PORT_UNPLUG:
      OnUnplug(intAt(wParam));
      break;
    case WM_PORT_RESET:
      // Unlike unplug and arrival, the reset message carries the slot number itself, with the
      // drive letter in lParam.
      OnPortReset(static_cast<int>(wParam), lParam);
      break;
    case WM_PORT_READY:
      if (wParam) OnPortReady(*reinterpret_cast<const ProgressMsg*>(wParam));
      break;
    case WM_PORT_ECC:
      // Here wParam is the slot number and lParam points to the report.
      if (lParam) OnEccInfo(static_cast<int>(wParam), *reinterpret_cast<const EccReport*>(lParam));
      break;
    case WM_PORT_ERROR_TEXT:
      OnErrorText(intAt(wParam), text(lParam));
      break;
    case WM_PORT_LOG_TEXT:
      OnLogText(intAt(wParam), text(lParam));
      break;
    case WM_PORT_PAGE_SECTORS:
      OnPortValue(static_cast<int>(wParam), static_cast<uint32_t>(lParam));
      break;
    default:
      break;
  }
  return 0;
}

// Any new text drops the previous highlight, so only OnUnplug, which sets its range after this
// call, leaves a highlighted tail.
void PortDisplay::SetSlotText(int slot, std::string text) {
  slots[slot].text = std::move(text);
  slots[slot].highlightStart = 0;
  slots[slot].highlightLength = 0;
}

uint32_t PortDisplay::PhysicalCapacityMB(int slot) const {
  const PortRecord& r = ports[slot];
  // The product is divided by 2048: 1024 blocks × 256 pages × 8 sectors × 2 chips = 4194304,
  // giving 2048.
  return (r.blockOfChips * r.pageOfBlock * pageSectors[slot] * r.chipsNum) >> 11;
}

std::string PortDisplay::TimeText(int slot) const {
  // For 125 seconds this gives "2min,5sec".
  return Format("%dmin,%dsec", I(seconds[slot] / 60), I(seconds[slot] % 60));
}

int PortDisplay::OnProgress(const ProgressMsg& msg) {
  int k = msg.slot;
  if (!IsSlot(k)) return 0;
  const PortRecord& r = ports[k];
  const std::string& t = msg.text;
  SlotView& c = slots[k];
  // A 'T' message leaves the bar where it was; any other text, empty included, moves it to
  // msg.percent.
  if (t.empty() || t[0] != 'T') c.percent = msg.percent;

  std::string line;
  uint32_t blocks = r.blockOfChips * r.chipsNum;
  // 'T' and '*' messages show the bad-block count and time and keep the count as text for the
  // result line; "ID" messages are shown verbatim; anything else shows XX for the count.
  if (!t.empty() && (t[0] == 'T' || t[0] == '*')) {
    line = Format("%s  Chips:%d  %d/%d  PHY=%dMB   %dmin,%dsec", FieldText(r.flashName).c_str(),
                  I(r.chipsNum), I(r.badBlockCount), I(blocks), I(PhysicalCapacityMB(k)),
                  I(seconds[k] / 60), I(seconds[k] % 60));
    badCountText[k] = Format("%d", I(r.badBlockCount));
  } else if (t.compare(0, 2, "ID") == 0) {
    line = t;
  } else {
    line = Format("%s  Chips:%d  XX/%d  PHY=%dMB", FieldText(r.flashName).c_str(), I(r.chipsNum),
                  I(blocks), I(PhysicalCapacityMB(k)));
  }

  // A text starting with '0' blanks the slot line, though statusText still takes the raw text
  // below.
  if (!t.empty() && t[0] == '0') {
    SetSlotText(k, "");
  } else {
    // Other phases, and languages other than the two handled, add no suffix.
    if (r.scanPhase == 0) {
      if (langId == kLangChinese) line += "  进行中...";
      else if (langId == kLangEnglish) line += "  Doing...";
    } else if (r.scanPhase == 1) {
      if (langId == kLangChinese) line += "  分析中...";
      else if (langId == kLangEnglish) line += "  Analysis...";
    }
    SetSlotText(k, line);
  }
  statusText[k] = t;
  c.state = kSlotNormal;
  Changed(k);
  return 0;
}

int PortDisplay::OnResult(const PortResult& result) {
  int k = result.slot;
  if (!IsSlot(k)) return 0;
  PortRecord& r = ports[k];
  SlotView& c = slots[k];
  // Reset first so an erase success and a level-11 result leave the bar at 0; failures and
  // production results set it to 100 below.
  c.percent = 0;
  r.resultCode = static_cast<uint32_t>(result.result);
  bool ok = result.result == kResultOk;
  std::string line;

  // Level 2 reports an erase and 11 a bare success or failure; every other level reports a
  // production run with capacity figures.
  if (r.scanLevel == 2) {
    if (ok) {
      line = "Erase OK!";
    } else {
      line = "Fail!  " + ResultCodeToText(k, result.result) + "  " + TimeText(k);
      c.percent = 100;
      c.state = kSlotFailure;
    }
  } else if (r.scanLevel == 11) {
    line = ok ? "Successed!" : "Fail!";
  } else {
    c.percent = 100;
    uint32_t blocks = r.blockOfChips * r.chipsNum;
    if (ok) {
      if (r.fixCapEnable == 0) {
        // Without fixed capacity the slot paints as success, or with a sector map in its own
        // state; with it, in the grade's colour.
        c.state = r.sectorMapUsed == 1 ? kSlotSectorMap : kSlotSuccess;
      } else {
        c.state = kSlotGraded;
        c.colour = r.gradeColor;
      }
      const char* fmt = r.sectorMapUsed == 1
                            ? "%s Chips:%d  %s/%d PHY=%dMB LOG=%dMB(SEC)  %dmin,%dsec"
                            : "%s Chips:%d  %s/%d PHY=%dMB LOG=%dMB  %dmin,%dsec";
      char buffer[1024];
      // The bad-block field is badCountText from the last 'T' or '*' progress message, empty if
      // none came; logical capacity is logicalSectors divided by 2048.
      std::snprintf(buffer, sizeof buffer, fmt, FieldText(r.flashName).c_str(), I(r.chipsNum),
                    badCountText[k].c_str(), I(blocks), I(PhysicalCapacityMB(k)),
                    I(r.logicalSectors >> 11), I(seconds[k] / 60), I(seconds[k] % 60));
      line = std::string(buffer) + " OK";
    } else {
      c.state = kSlotFailure;
      // Every block bad: a slot whose flash was never identified has no
      // blocks, and its failure keeps its own reason.
      const bool allBad = blocks != 0 && r.badBlockCount == blocks;
      std::string reason =
          allBad ? StringTable::Get(194, langId) : ResultCodeToText(k, result.result);
      line = "Fail!  " + reason + "  " + TimeText(k);
    }
  }
  // Every path keeps its line: the unplug prompt builds on it.
  statusText[k] = line;
  SetSlotText(k, line);
  c.buttonEnabled = true;
  Changed(k);
  return 0;
}

// Same failure look as a failed result, but resultCode is left alone, so OnUnplug gives this slot
// its prompt only if its last result was a success.
int PortDisplay::OnNotReady(int k, const std::string& reason) {
  if (!IsSlot(k)) return 0;
  SlotView& c = slots[k];
  c.percent = 100;
  c.state = kSlotFailure;
  const std::string line = "Fail!  " + reason;
  statusText[k] = line;
  SetSlotText(k, line);
  c.buttonEnabled = true;
  Changed(k);
  return 0;
}

std::string PortDisplay::ResultCodeToText(int slot, int32_t code) const {
  auto s = [this](uint32_t id) { return std::string(StringTable::Get(id, langId)); };
  // Outside 0..19 no record is read: -1010 then shows 0, and -1006 and -1003 take their
  // record-less branch.
  const PortRecord* r = IsSlot(slot) ? &ports[slot] : nullptr;
  switch (code) {
    case -1020: return s(139);
    case -1019: return s(137);
    case -1018: return s(133);
    case -1017:
    case -1016:
    case -1015:
    case -1014:
    case -1013: return s(136);
    case -1012: return "-1012";
    case -1011: return s(135);
    case -1010: return s(196) + "  " + Format("%d", r ? r->tableError : 0);
    case -1009: return s(170);
    case -1008: return s(163);
    case -1007: return s(177);
    case -1006: return r && (r->controllerType == 3 || r->controllerType == 4) ? s(138) : s(195);
    case -1005: return s(168);
    case -1004: return s(166);
    case -1003: return s(134) + (r && r->sector0Bad == 1 ? "Sector 0 bad" : "");
    case -1002: return s(162);
    case -1001: return s(132);
    case -1000: return s(164);
    default: return s(136);
  }
}

int PortDisplay::OnPortReady(const ProgressMsg& msg) {
  int k = msg.slot;
  if (!IsSlot(k)) return 0;
  SlotView& c = slots[k];
  c.percent = msg.percent;
  // As in OnProgress, a leading '0' blanks the line.
  if (!msg.text.empty() && msg.text[0] == '0') {
    SetSlotText(k, "");
  } else {
    std::string line = msg.text;
    if (langId == kLangChinese) line += "  准备好";
    else if (langId == kLangEnglish) line += "  Ready";
    SetSlotText(k, line);
  }
  statusText[k] = msg.text;
  c.state = kSlotNormal;
  // The whole ECC map is cleared, every slot's entry, not just this one.
  eccText[k].clear();
  eccMap.clear();
  Changed(k);
  return 0;
}

int PortDisplay::OnUnplug(int slot) {
  if (!IsSlot(slot)) return 0;
  const PortRecord& r = ports[slot];
  // Only a port whose last result was a success gets the prompt; failures keep their failure line.
  if (r.resultCode != static_cast<uint32_t>(kResultOk)) return 0;
  std::string line =
      ports[0].scanLevel == 2 ? std::string("Erase Ok!   UnPlug") : statusText[slot] + " UnPlug";
  SlotView& c = slots[slot];
  SetSlotText(slot, line);
  // The last eight characters from six before the end: clamp to the text.
  size_t start = line.size() >= 6 ? line.size() - 6 : 0;
  c.highlightStart = start;
  c.highlightLength = std::min<size_t>(8, line.size() - start);
  c.state = r.sectorMapUsed == 1 ? kSlotSectorMap : kSlotSuccess;
  Changed(slot);
  return 0;
}

int PortDisplay::OnPortReset(int slot, intptr_t letter) {
  if (!IsSlot(slot)) return 0;
  // Only the low byte of lParam is kept, read as signed, so bytes 128 to 255 become negative.
  ResetSlot(slot, static_cast<int8_t>(letter & 0xFF));
  return 0;
}

void PortDisplay::ResetSlot(int slot, int8_t letter) {
  if (!IsSlot(slot)) return;
  std::string caption;
  // 'C' to 'Z' show as the letter, other positive values as their number, and zero or negative
  // leaves the caption empty.
  if (letter >= 'C' && letter <= 'Z') caption = Format("%c", letter);
  else if (letter > 0) caption = Format("%d", letter);
  slots[slot].buttonCaption = caption;
  {
    // Each map is cleared under its own lock, one after the other, never both held at once.
    std::lock_guard<std::mutex> lock(modelMutex_);
    logText_.erase(slot);
  }
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    errorText_.erase(slot);
  }
  Changed(slot);
}

int PortDisplay::OnAutoProduct(int slot) {
  if (!IsSlot(slot)) return 0;
  if (autoProduct && startPort) startPort(slot);
  return 0;
}

int PortDisplay::OnBanner(const char* text) {
  bannerText = text ? text : "";
  // The colour alternates on every banner; as the toggle starts true, the first banner is
  // 0xFF0000.
  if (bannerColourToggle) {
    bannerColour = 0xFF0000;
    bannerColourToggle = false;
  } else {
    bannerColour = 0x0000FF;
    bannerColourToggle = true;
  }
  Changed(-1);
  return 0;
}

int PortDisplay::OnEccInfo(int slot, const EccReport& report) {
  if (!IsSlot(slot)) return 0;
  std::string text;
  // Lays out levels 0 to 23 four per line, then counts[24] as the Info value.
  for (int level = 0; level < 24; ++level) {
    text += Format("ECC%2d=%4d ", level, I(report.counts[level]));
    if (level % 4 == 3) text += "\r\n";
  }
  text += Format("\r\nInfo %2d", I(report.counts[24]));
  eccText[slot] = text;
  EccRecord rec;
  rec.driveLetter = ports[slot].driveLetter;
  // Copies as many counts as rec.eccCount holds, tagged with the port's drive letter.
  std::memcpy(rec.eccCount, report.counts, sizeof rec.eccCount);
  eccMap[slot] = rec;
  Changed(slot);
  return 0;
}

int PortDisplay::OnErrorText(int slot, const char* text) {
  if (!IsSlot(slot)) return 0;
  std::lock_guard<std::mutex> lock(errorMutex_);
  // A new error replaces the old one, while log text accumulates.
  errorText_[slot] = text ? text : "";
  return 0;
}

int PortDisplay::OnLogText(int slot, const char* text) {
  if (!IsSlot(slot)) return 0;
  std::lock_guard<std::mutex> lock(modelMutex_);
  auto it = logText_.find(slot);
  // Later lines are appended after a CRLF; the first is stored as is.
  if (it != logText_.end()) it->second += std::string("\r\n") + (text ? text : "");
  else logText_[slot] = text ? text : "";
  return 0;
}

int PortDisplay::OnPortValue(int slot, uint32_t value) {
  if (!IsSlot(slot)) return 0;
  pageSectors[slot] = value;
  return 0;
}

RunModeTexts PortDisplay::FormatRunModes(int slot) const {
  RunModeTexts t;
  if (!IsSlot(slot)) return t;
  const PortRecord& r = ports[slot];
  t.version = "V" + FieldText(r.firmwareVersion);
  switch (r.lastScanMode) {
    case -5: t.scanMode = "快格+保留坏块"; break;
    case -4: t.scanMode = "快格"; break;
    case -3: t.scanMode = "高格+保留坏块"; break;
    case -2: t.scanMode = "高格"; break;
    case -1: t.scanMode = "擦除"; break;
    // Modes from 0 upward show the level number; -5 to -1 have fixed names.
    default: t.scanMode = Format("低格%d", r.lastScanMode); break;
  }
  switch (r.lastOptimize) {
    case 0: t.optimize = "默认"; break;
    case 1: t.optimize = "容量优化1"; break;
    case 2: t.optimize = "容量优化2"; break;
    // Values with no name leave optimize, and below priority, empty.
    default: break;
  }
  switch (r.lastPriority) {
    case 0: t.priority = "默认"; break;
    case 1: t.priority = "开卡率优先"; break;
    default: break;
  }
  return t;
}

void PortDisplay::LoadUserConfig(CIniFile& config) {
  // The free function fills the records from the configuration and returns the auto production
  // setting; its warning shows only if warningBox is installed.
  autoProduct = ::LoadUserConfig(config, ports, [this] {
    if (warningBox) warningBox(StringTable::Get(111, langId), "Warning");
  });
}

std::string PortDisplay::ErrorText(int slot) const {
  // Returns a copy taken under the lock, empty when the slot has no text.
  std::lock_guard<std::mutex> lock(errorMutex_);
  auto it = errorText_.find(slot);
  return it == errorText_.end() ? std::string() : it->second;
}

std::string PortDisplay::LogText(int slot) const {
  std::lock_guard<std::mutex> lock(modelMutex_);
  auto it = logText_.find(slot);
  return it == logText_.end() ? std::string() : it->second;
}

bool PortDisplay::HasErrorText(int slot) const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return errorText_.count(slot) != 0;
}

bool PortDisplay::HasLogText(int slot) const {
  std::lock_guard<std::mutex> lock(modelMutex_);
  return logText_.count(slot) != 0;
}
