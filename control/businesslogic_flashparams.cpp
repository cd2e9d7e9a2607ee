// Flash geometry and parameters of the identified flash from the flash database.
#include <vector>

#include "control/businesslogic.h"

// The flash database section is the record's flashName, and a missing key reads as 0. Returns 0
// when the page, block or chip geometry is zero.
int CBusinessLogic::LoadFlashParams(PortRecord* record) {
  const char* section = record->flashName;
  auto number = [&](const char* key) {
    int32_t v = 0;
    flashDatabase.GetInt(section, key, 0, v);
    return static_cast<uint32_t>(v);
  };
  auto hexDigits = [&](const char* key) {
    uint32_t v = 0;
    flashDatabase.GetHexUInt(section, key, 0, v);
    return v;
  };
  auto fileName = [&](const char* key, char* field, size_t size) {
    std::vector<char> text(kTextBuffer, 0);
    settings.GetString(kConfig, key, "", text.data(), kSettingChars + 1);
    CopyTextField(field, size, text.data());
  };

  const uint32_t ecc = number("ECC_MODE");
  // Advance scan forces ECC mode 3 whatever the database says.
  record->eccMode = record->advanceScan ? 3 : ecc;
  const uint32_t sectors = number("SECTOR_OF_PAGE");
  record->sectorOfPage = sectors;
  // A nonzero chunnelNum doubles the sectors per page, so 4 becomes 8; sectorOfPage keeps the
  // undoubled value.
  record->sectorsPerPage = record->chunnelNum ? sectors * 2 : sectors;
  record->pageOfBlock = number("PAGE_OF_BLOCK");
  record->cycleTime = hexDigits("CYCLETIME");
  const uint32_t cache = number("CAHCE_PROGRAM");
  // CAHCE_PROGRAM values 0 and 10 both leave cache program off.
  record->cacheProgram = cache != 0 && cache != 10;
  record->copyBack = number("COPY_BACK") != 0;
  record->blockOfChips = number("BLOCK_OF_CHIPS");
  record->flashType = number("FLASH_TYPE");
  record->cellType = static_cast<uint8_t>(number("CELL_TYPE"));
  const uint32_t realPages = number("REAL_PAGE_OF_BLOCK");
  // A REAL_PAGE_OF_BLOCK of 0 falls back to PAGE_OF_BLOCK.
  record->realPageOfBlock = realPages ? realPages : record->pageOfBlock;
  // A planeMode of 255 takes the raw REAL_PAGE_OF_BLOCK value, which may be 0, not the fallback
  // above.
  if (record->planeMode == 255) record->planeMode = realPages;
  const uint32_t fcCycle = hexDigits("FC_CYCLE");
  // Only with chunnelNum 1 is an FC_CYCLE of 0x12 replaced by 0x22.
  record->fcCycle = record->chunnelNum == 1 && fcCycle == 0x12 ? 0x22 : fcCycle;
  record->fcRdSim = number("FC_FCRDSIM");
  record->fcUerDatCnt = number("FC_FCUERDATCNT");
  fileName("SCAN_FILE", record->scanFile, sizeof record->scanFile);
  fileName("CODE_FILE", record->codeFile, sizeof record->codeFile);
  record->badBlockCount = 0;
  record->cellGroup = number("TYPE");
  record->gType = number("GTYPE");
  record->tpType = static_cast<uint8_t>(number("TPTYPE"));
  record->bit16 = static_cast<uint8_t>(number("BIT16"));

  // A flash without geometry would give zero divisors and empty tables later.
  if (!record->sectorOfPage || !record->pageOfBlock || !record->blockOfChips) return 0;
  return 1;
}
