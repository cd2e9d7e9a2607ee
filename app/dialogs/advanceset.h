#pragma once
#include <QDialog>
#include <cstdint>

class CIniFile;
class QCheckBox;

// The download-position flags DOWNLOAD_POS1 ("Insert Disk") and DOWNLOAD_POS2
// ("Scan Disk"), opened from the Settings dialog's Advance button.
class CAdvanceSet : public QDialog {
 public:
  CAdvanceSet(CIniFile& config, uint32_t langId, QWidget* parent = nullptr);

  QCheckBox* insertDiskBox() const { return insertDisk_; }
  QCheckBox* scanDiskBox() const { return scanDisk_; }

  void accept() override;

 private:
  CIniFile& config_;
  QCheckBox* scanDisk_;
  QCheckBox* insertDisk_;
};
