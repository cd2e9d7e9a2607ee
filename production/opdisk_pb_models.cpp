// Format mode 3: the stored page models of the flash's cell group, each
// scored by the capacity it gives on this disk and tried best first, every
// trial from the scan image on.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/portmessages.h"
#include "production/opdisk_pb.h"

int COpDisk_PB::ProduceWithModelFile(PortMessageSink* hwnd, PortRecord* r, CIniFile* settings) {
  static const uint8_t kGroup1[] = {5, 1, 2, 3, 4, 10, 11};
  static const uint8_t kGroup2[] = {5, 6, 7, 8, 9};
  static const uint8_t kOther[] = {5};
  const uint8_t* ids = kOther;
  uint32_t count = sizeof kOther;
  if (r->cellGroup == 1) {
    ids = kGroup1;
    count = sizeof kGroup1;
  } else if (r->cellGroup == 2) {
    ids = kGroup2;
    count = sizeof kGroup2;
  }
  std::vector<CandidateModel> models;
  if (ReadModelRecords("MTDATA.bin", ids, count, models) != 0) return kErrModelData;
  return TryModelsByCapacity(hwnd, r, models, settings);
}

int COpDisk_PB::ReadModelRecords(const char* fileName, const uint8_t* ids, uint32_t idCount,
                                 std::vector<CandidateModel>& models) {
  models.clear();
  // A record is its id byte and the page map after it.
  std::vector<MdRecord> records;
  if (ReadMdFile(fileName, ids, idCount, records) != 0) return -1;
  for (const MdRecord& md : records) {
    CandidateModel m;
    m.id = md[0];
    std::memcpy(m.pageMap, md.data() + 1, sizeof m.pageMap);
    models.push_back(m);
  }
  return 0;
}

int COpDisk_PB::UnscrambleModelChunk(const uint8_t* chunk, uint32_t length, uint8_t* out,
                                     uint32_t* outLength) {
  return UnscrambleMdChunk(chunk, length, out, outLength);
}

int COpDisk_PB::ModelCapacity(const uint8_t* pageMap, const PortRecord* r, uint32_t badBlocks,
                              uint32_t* capacity) {
  if (!pageMap || !r || !capacity) return -1;
  // A block of more than 256 pages keeps its map in the first 256.
  const uint32_t pages = std::min<uint32_t>(r->pageOfBlock, 256);
  const uint64_t used = static_cast<uint64_t>(std::count(pageMap, pageMap + pages, 0));
  const uint64_t blocks = uint64_t{r->chipsNum} * r->blockOfChips;
  const uint64_t sectors = used * r->sectorsPerPage * (blocks > badBlocks ? blocks - badBlocks : 0);
  *capacity = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0xFFFFFFFFu));
  return 0;
}

int COpDisk_PB::TryModelsByCapacity(PortMessageSink* hwnd, PortRecord* r,
                                    std::vector<CandidateModel>& models, CIniFile* settings) {
  const int slot = static_cast<int>(r->portIndex);
  char line[64];
  for (CandidateModel& m : models) {
    uint32_t bad = 0;
    const int counted = CountBadBlocksWithMap(r, m.pageMap, sizeof m.pageMap, &bad);
    if (counted != 0) return counted;
    ModelCapacity(m.pageMap, r, bad, &m.score);
    // The '1' before the capacity in 2 MB units is part of the line the
    // window shows.
    std::snprintf(line, sizeof line, "%d, 1%d, %d", m.id, static_cast<int>(m.score / 4096), 0);
    ReportText(hwnd, slot, line);
  }
  int last = kErrModelData;
  while (!models.empty()) {
    // The highest score; of equal ones the later in the list.
    auto best = models.begin();
    for (auto it = models.begin(); it != models.end(); ++it)
      if (it->score >= best->score) best = it;
    const uint32_t id = best->id;
    SetEccInfo(&id);
    last = ProduceWithModel(hwnd, r, best->pageMap, settings);
    if (last == 0) return 0;
    std::snprintf(line, sizeof line, "%d, %d", best->id, last);
    ReportText(hwnd, slot, line);
    models.erase(best);
  }
  return last;
}

int COpDisk_PB::ProduceWithModel(PortMessageSink* hwnd, PortRecord* r, const uint8_t* pageMap,
                                 CIniFile* settings) {
  int front = StartScanImage(hwnd, r, settings);
  if (front == 0) front = LoadCodeImage(hwnd, r, settings);
  if (front != 0) return front;
  return RunProductionSteps(hwnd, r, pageMap);
}

int COpDisk_PB::ProduceWithFirstModel(PortMessageSink* hwnd, PortRecord* r) {
  if (!r) return kErrModelData;
  uint8_t model[256] = {};
  if (!r->reserveBadBlockTable || r->scanLevel == 3) {
    static const uint8_t kFirst[] = {5};
    std::vector<CandidateModel> models;
    if (ReadModelRecords("MTDATA.bin", kFirst, 1, models) != 0) return kErrModelData;
    std::memcpy(model, models.front().pageMap, sizeof model);
  }
  return RunProductionSteps(hwnd, r, model);
}
