// Two presets of a port record's production settings. No step calls them.
#include "control/businesslogic.h"

int CBusinessLogic::PresetKeepTable(PortRecord* record) {
  if (!record) return 0;
  record->scanLevel = 0;
  record->reserveBadBlockTable = 1;
  record->keepLastEcc = 1;
  return PresetWholeDisk(record);
}

int CBusinessLogic::PresetWholeDisk(PortRecord* record) {
  if (!record) return 0;
  record->diskType = 0;
  record->partRate = 1000;
  return 0;
}
