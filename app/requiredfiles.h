#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CIniFile;
struct PortRecord;

// The files beside the program that identification and production read: the
// flash database and the scan and code images of each controller folder. A
// missing one leaves its disks unidentified or unproduced, so the window
// names them at start-up.
class RequiredFiles {
 public:
  // The files, as the program names them ("CFG\Flash.vh"). The image names
  // of the production folders are SCAN_FILE and CODE_FILE of the settings.
  static std::vector<std::string> List(CIniFile& settings);
  // What of List is missing under the program folder. A folder missing as a
  // whole is named once ("CFG\KR3302\PBEx\") instead of every file in it.
  static std::vector<std::string> Missing(CIniFile& settings);
  // The start-up warning naming them, in the window's language; "" when
  // nothing is missing.
  static std::string Warning(const std::vector<std::string>& missing, uint32_t langId);
  // Why a placed disk is not ready for production, for its failure line on
  // Start: no flash database, the scan image its identification needs is
  // missing, a flash the database does not know, or else an identification
  // that failed on the device.
  static std::string NotReadyReason(const PortRecord& record, CIniFile& flashDatabase,
                                    uint32_t langId);
};
