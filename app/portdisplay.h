#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "device/portmessages.h"
#include "device/portrecord.h"

class CIniFile;

// Look of a slot's progress control; the window paints by it.
enum SlotState : uint32_t {
  kSlotNormal = 0,
  kSlotSuccess = 1,
  kSlotFailure = 2,
  kSlotEmpty = 3,
  kSlotSectorMap = 4,  // success with a sector map
  kSlotGraded = 5,     // success painted in the grade's colour
};

// What the progress control and port button of one slot show.
struct SlotView {
  int32_t percent = 0;
  std::string text;
  uint32_t state = kSlotNormal;
  uint32_t colour = 0;  // 0x00BBGGRR, for kSlotGraded
  // Bytes of text drawn in 0x0000FF (the "UnPlug" prompt); the tail is ASCII.
  size_t highlightStart = 0;
  size_t highlightLength = 0;
  bool buttonEnabled = true;
  std::string buttonCaption;
};

// The four texts of the last-production pop-up.
struct RunModeTexts {
  std::string version;
  std::string scanMode;
  std::string optimize;
  std::string priority;
};

// The main window's message side without Qt: every port message updates this
// state, and the window only draws it. Handlers run on the window thread; the
// error and log texts have their own locks because other threads read them.
class PortDisplay : public PortMessageSink {
 public:
  // ports: the window's 27 records.
  explicit PortDisplay(PortRecord* ports);

  // Dispatches a port message to its handler. Always 0.
  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

  // Handlers; each ignores slots outside 0..19 and returns 0.
  int OnProgress(const ProgressMsg& msg);
  int OnResult(const PortResult& result);
  int OnBanner(const char* text);
  int OnAutoProduct(int slot);
  int OnUnplug(int slot);
  int OnPortReset(int slot, intptr_t letter);
  int OnPortReady(const ProgressMsg& msg);
  int OnEccInfo(int slot, const EccReport& report);
  int OnErrorText(int slot, const char* text);
  int OnLogText(int slot, const char* text);
  int OnPortValue(int slot, uint32_t value);

  // Start on a slot whose disk was placed but not identified: no run starts,
  // the slot shows a failure line with the reason.
  int OnNotReady(int slot, const std::string& reason);

  // Port button caption from the drive letter and the slot's texts cleared.
  void ResetSlot(int slot, int8_t letter);

  std::string ResultCodeToText(int slot, int32_t code) const;
  RunModeTexts FormatRunModes(int slot) const;
  // (blockOfChips x pageOfBlock x pageSectors x chipsNum) >> 11, in 32 bits.
  uint32_t PhysicalCapacityMB(int slot) const;
  // "%dmin,%dsec" of the slot's running time.
  std::string TimeText(int slot) const;

  // Reloads the settings into the records; the ISO warning goes to warningBox.
  void LoadUserConfig(CIniFile& config);

  std::string ErrorText(int slot) const;
  std::string LogText(int slot) const;
  bool HasErrorText(int slot) const;
  bool HasLogText(int slot) const;

  static bool IsSlot(int slot) { return slot >= 0 && slot < kSlotCount; }

  PortRecord* ports;
  SlotView slots[kSlotCount];
  std::string statusText[kSlotCount];
  std::string badCountText[kSlotCount];
  std::string eccText[kSlotCount];
  uint32_t seconds[kLoadedRecordCount] = {};
  uint32_t pageSectors[kSlotCount] = {};
  std::map<int, EccRecord> eccMap;
  uint32_t langId = 2052;
  uint32_t autoProduct = 0;
  std::string bannerText;
  uint32_t bannerColour = 0x0000FF;
  bool bannerColourToggle = true;

  // Starts the port as its button would (auto production).
  std::function<void(int slot)> startPort;
  // Shows a warning box (text, caption) with the stop icon.
  std::function<void(const std::string& text, const std::string& caption)> warningBox;
  // Redraw of a slot; -1 for the banner.
  std::function<void(int slot)> changed;

 private:
  void Changed(int slot) {
    if (changed) changed(slot);
  }
  void SetSlotText(int slot, std::string text);

  mutable std::mutex errorMutex_;
  std::map<int, std::string> errorText_;
  mutable std::mutex modelMutex_;  // "ModelMutex"
  std::map<int, std::string> logText_;
};
