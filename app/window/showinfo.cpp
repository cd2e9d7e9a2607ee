/*
 * A tool window that shows one of two views at a time. ShowEccTable adds rows to the ECC table and
 * hides the text summary; ShowLastRun fills and shows the summary and hides the table. Because of
 * WA_DeleteOnClose the dialog deletes itself when closed, so anyone holding it should use a
 * guarded pointer, as the window's QPointer array does.
 */
#include "app/window/showinfo.h"

#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

CShowInfo::CShowInfo(QWidget* parent) : QDialog(parent, Qt::Tool) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Dialog");
  auto* layout = new QVBoxLayout(this);
  // 25 columns: the letter, then ECC levels 0 to 23, matching the header loop and the eccCount
  // indexes.
  list = new QTableWidget(0, 25, this);
  list->setShowGrid(true);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setMouseTracking(true);  // hot tracking
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->verticalHeader()->hide();
  QStringList headers{"Letter"};
  for (int level = 0; level < 24; ++level) headers << QString("ECC%1").arg(level);
  list->setHorizontalHeaderLabels(headers);
  for (int c = 0; c < 25; ++c) list->setColumnWidth(c, 50);
  summary = new QPlainTextEdit(this);
  summary->setReadOnly(true);
  // A second read-only text area, created and left hidden.
  spare = new QPlainTextEdit(this);
  spare->setReadOnly(true);
  spare->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  spare->hide();
  layout->addWidget(list);
  layout->addWidget(summary);
  layout->addWidget(spare);
  // Buttons 1 and 2 of the layout: hidden, both "Cancel".
  for (int i = 0; i < 2; ++i) {
    auto* cancel = new QPushButton("Cancel", this);
    cancel->hide();
  }
  resize(452, 340);
}

void CShowInfo::ShowEccTable(const std::map<int, EccRecord>& eccMap) {
  // The map is ordered by port index already: its rows come in that order.
  for (const auto& [port, record] : eccMap) {
    (void)port;
    // Rows are appended, so a second call adds after the rows already there.
    const int row = list->rowCount();
    list->insertRow(row);
    const char letter = record.driveLetter;
    const QString first =
        letter >= 'A' && letter <= 'Z' ? QString(QChar(letter)) : QString::number(int(letter));
    list->setItem(row, 0, new QTableWidgetItem(first));
    for (int level = 0; level < 24; ++level)
      list->setItem(row, level + 1,
                    new QTableWidgetItem(QString::number(int(record.eccCount[level]))));
  }
  list->show();
  summary->hide();
}

void CShowInfo::ShowLastRun(const QString& version, const QString& scanText, uint32_t ecc,
                            const QString& optimizeText, const QString& priorityText) {
  // The text is replaced only when the version, scan and optimize texts are all non-empty;
  // priorityText may be empty. Otherwise the summary keeps its previous text, or none, and is
  // still shown.
  if (!version.isEmpty() && !scanText.isEmpty() && !optimizeText.isEmpty()) {
    QString text;
    text += QString::fromUtf8("最后一次次量产工具版本号:") + version + "\r\n\r\n";
    text += QString::fromUtf8("最后一次扫描级别:") + scanText + "\r\n\r\n";
    text += QString::fromUtf8("最后一次ECC值:") + QString::number(int(ecc)) + "\r\n\r\n";
    text += QString::fromUtf8("最后一次优化模式:") + optimizeText + "\r\n\r\n";
    text += QString::fromUtf8("最后一次优先模式:") + priorityText + "\r\n\r\n";
    // The lines end "\r\n" as the system writes them; the edit breaks at "\n".
    summary->setPlainText(text.replace("\r\n", "\n"));
  }
  summary->show();
  list->hide();
}
