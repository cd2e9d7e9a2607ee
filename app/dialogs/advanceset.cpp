/*
 * Shows two check boxes for where the download code goes, filled from the configuration when the
 * dialog opens and written back only on OK. The constructor reads the stored flags with
 * LoadDownloadPositions, and accept saves both boxes with SaveDownloadPositions before closing;
 * Cancel leaves the configuration as it was.
 */
#include "app/dialogs/advanceset.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/settingsrules.h"
#include "app/stringtable.h"

CAdvanceSet::CAdvanceSet(CIniFile& config, uint32_t langId, QWidget* parent)
    : QDialog(parent), config_(config) {
  // Any language id other than the Chinese one gets the English captions.
  const bool zh = langId == kLangChinese;
  setWindowTitle("Advance");
  auto* group = new QGroupBox("Download Code position");
  scanDisk_ = new QCheckBox(zh ? "扫描前" : "Scan Disk");
  scanDisk_->setObjectName("id1096");
  insertDisk_ = new QCheckBox(zh ? "接入盘" : "Insert Disk");
  insertDisk_->setObjectName("id1095");
  auto* inner = new QVBoxLayout(group);
  inner->addWidget(scanDisk_);
  inner->addWidget(insertDisk_);

  auto* buttons = new QDialogButtonBox;
  buttons->addButton(zh ? "确定" : "OK", QDialogButtonBox::AcceptRole)->setObjectName("ok");
  buttons->addButton(zh ? "取消" : "CANCEL", QDialogButtonBox::RejectRole)->setObjectName("cancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &CAdvanceSet::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CAdvanceSet::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(buttons);

  // Read after both boxes exist, so setChecked has targets.
  const DownloadPositions positions = LoadDownloadPositions(config_);
  insertDisk_->setChecked(positions.insertDisk);
  scanDisk_->setChecked(positions.scanDisk);
}

void CAdvanceSet::accept() {
  // Saved before QDialog::accept, so the configuration already holds the new flags when exec
  // returns to the caller.
  SaveDownloadPositions(config_, {insertDisk_->isChecked(), scanDisk_->isChecked()});
  QDialog::accept();
}
