#pragma once
#include <QDialog>
#include <cstdint>
#include <map>

#include "device/portmessages.h"

class QTableWidget;
class QPlainTextEdit;
class QPushButton;

// The small pop-up over a port slot: the ECC table of every port that has
// reported one, or the summary of a disk's last production. It deletes itself
// when closed; whoever opened it keeps a guarded pointer only.
class CShowInfo : public QDialog {
 public:
  explicit CShowInfo(QWidget* parent = nullptr);

  // One row per port in the map, by increasing port index: the drive letter
  // ('A'..'Z' as the letter, else its code in decimal), then the 24 counts.
  void ShowEccTable(const std::map<int, EccRecord>& eccMap);
  // Five labelled lines, only when the version, scan and optimize texts are
  // all given.
  void ShowLastRun(const QString& version, const QString& scanText, uint32_t ecc,
                   const QString& optimizeText, const QString& priorityText);

  QTableWidget* list;       // 1148
  QPlainTextEdit* summary;  // 1046
  QPlainTextEdit* spare;    // 1047, empty in either use
};
