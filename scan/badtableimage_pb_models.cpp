// Page-usage models: the two model data files, the candidate models of a cell
// group, and the two strategies that choose one on sample blocks before the
// full scan runs with its page map.
#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/paths.h"
#include "scan/badtableimage_pb.h"

namespace {

constexpr uint32_t kScrambleBytes = 257;

// Our own scramble table for both data files (GDATA.bin uses its first 194
// bytes). tools/modeldata writes the files through the same table.
constexpr std::array<uint8_t, kScrambleBytes> MakeScrambleTable() {
  std::array<uint8_t, kScrambleBytes> t{};
  uint32_t x = 0x6D2B79F5u;
  for (auto& b : t) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 23);
  }
  return t;
}
constexpr std::array<uint8_t, kScrambleBytes> kScramble = MakeScrambleTable();

struct IdList {
  const uint8_t* ids;
  uint32_t count;
};

// Candidates of the model test by cell group, model 5 first.
IdList CandidateIds(uint32_t cellGroup) {
  static constexpr uint8_t k0[] = {5, 10, 11, 2, 1, 3, 4};
  static constexpr uint8_t k1[] = {5, 12, 14, 3, 4};
  static constexpr uint8_t k2[] = {5, 7, 8, 6, 13};
  static constexpr uint8_t k3[] = {5, 15, 16};
  static constexpr uint8_t k4[] = {5, 17, 18};
  static constexpr uint8_t k5[] = {5, 19, 20, 21, 22};
  static constexpr uint8_t kOther[] = {5, 2, 1};
  switch (cellGroup) {
    case 0: return {k0, sizeof k0};
    case 1: return {k1, sizeof k1};
    case 2: return {k2, sizeof k2};
    case 3: return {k3, sizeof k3};
    case 4: return {k4, sizeof k4};
    case 5: return {k5, sizeof k5};
    default: return {kOther, sizeof kOther};
  }
}

// The stored models of format modes 7 to 10, by cell group.
IdList StoredModelIds(uint32_t cellGroup) {
  static constexpr uint8_t k1[] = {12, 14};
  static constexpr uint8_t k2[] = {7, 8, 6, 13};
  static constexpr uint8_t k3[] = {15, 16};
  static constexpr uint8_t k4[] = {17, 18};
  static constexpr uint8_t k5[] = {19, 20, 21, 22};
  static constexpr uint8_t kOther[] = {10, 11};
  switch (cellGroup) {
    case 1: return {k1, sizeof k1};
    case 2: return {k2, sizeof k2};
    case 3: return {k3, sizeof k3};
    case 4: return {k4, sizeof k4};
    case 5: return {k5, sizeof k5};
    default: return {kOther, sizeof kOther};
  }
}

std::FILE* OpenModelFile(const char* fileName) {
  const std::string path = platform::Paths::Resolve(std::string("ENCRYPT\\MD\\") + fileName);
  return std::fopen(path.c_str(), "rb");
}

// The first model of the largest figure (models iterate in id order).
CBadTableImage_PB::ModelRecord* BestBy(CBadTableImage_PB::ModelMap& models,
                                       uint32_t CBadTableImage_PB::ModelRecord::*figure) {
  CBadTableImage_PB::ModelRecord* best = nullptr;
  for (auto& [id, m] : models)
    if (!best || m.*figure > best->*figure) best = &m;
  return best;
}

// Share of the sample pages the model leaves in use that tested good, in
// percent; every chip's samples count.
double GoodShare(const CBadTableImage_PB::ModelRecord& m, uint32_t samples, uint32_t chips) {
  if (m.usablePages == 0 || samples == 0 || chips == 0) return 0.0;
  return static_cast<double>(m.scoreA) /
         (static_cast<double>(m.usablePages) * samples * chips) * 100.0;
}

}  // namespace

int CBadTableImage_PB::UnscrambleMdChunk(const uint8_t* chunk, uint32_t length, uint8_t* out,
                                         uint32_t* outLength) {
  if (!chunk || !out || !outLength) return -1;
  const uint32_t n = std::min(length, kScrambleBytes);
  for (uint32_t i = 0; i < n; ++i) out[i] = chunk[i] ^ kScramble[i];
  *outLength = n;
  return 0;
}

int CBadTableImage_PB::UnscrambleGDataRecord(const uint8_t* in, const uint32_t* length,
                                             uint8_t* out) {
  if (!in || !length || !out || *length < 1) return -1;
  const uint32_t n = std::min(*length, kGDataRecordBytes);
  for (uint32_t i = 0; i < n; ++i) out[i] = in[i] ^ kScramble[i];
  return 0;
}

int CBadTableImage_PB::ReadMdFile(const char* fileName, const uint8_t* ids, uint32_t idCount,
                                  std::vector<MdRecord>& records) {
  records.clear();
  if (!fileName || !ids || idCount == 0) return -1;
  // One record per wanted id: a second record of an id already taken must
  // not fill the list before every id was found.
  bool wanted[256] = {}, taken[256] = {};
  size_t distinct = 0;
  for (uint32_t i = 0; i < idCount; ++i)
    if (!wanted[ids[i]]) {
      wanted[ids[i]] = true;
      ++distinct;
    }
  std::FILE* f = OpenModelFile(fileName);
  if (!f) return __LINE__;
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  uint8_t chunk[kMdRecordBytes];
  long position = 0;
  while (position < length && records.size() < distinct) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, f);
    if (got == 0) {
      records.clear();
      std::fclose(f);
      return __LINE__;
    }
    position += static_cast<long>(got);
    MdRecord record{};
    uint32_t n = 0;
    UnscrambleMdChunk(chunk, static_cast<uint32_t>(got), record.data(), &n);
    if (wanted[record[0]] && !taken[record[0]]) {
      taken[record[0]] = true;
      records.push_back(record);
    }
  }
  std::fclose(f);
  return records.empty() ? __LINE__ : 0;
}

int CBadTableImage_PB::ReadGDataRecord(const uint32_t* index, uint8_t* out) {
  if (!index || !out) return -1;
  std::FILE* f = OpenModelFile("GDATA.bin");
  if (!f) return __LINE__;
  uint8_t in[kGDataRecordBytes], record[kGDataRecordBytes];
  for (;;) {
    // A short read before the record (the end of the file included) fails.
    if (std::fread(in, 1, sizeof in, f) != sizeof in) {
      std::fclose(f);
      return __LINE__;
    }
    const uint32_t length = sizeof in;
    UnscrambleGDataRecord(in, &length, record);
    if (record[0] == *index) break;
  }
  std::fclose(f);
  std::memcpy(out, record, sizeof record);
  return 0;
}

void CBadTableImage_PB::MakeModelRecord(const MdRecord& md, ModelRecord& out) {
  out = ModelRecord{};
  out.id = md[0];
  std::memcpy(out.pageMap, md.data() + 1, sizeof out.pageMap);
  switch (out.id) {
    case 1: case 2: case 6: case 13: case 21: case 22:
      out.mode = 2;
      break;
    case 3: case 4:
      out.mode = 3;
      break;
    case 5:
      out.flag = 1;
      break;
    case 7: case 8: case 19: case 20:
      out.mode = 1;
      out.requiredPercent = 75;
      out.flag = 1;
      break;
    case 10: case 11: case 12: case 14: case 15: case 16: case 17: case 18:
      out.mode = 1;
      break;
    default:
      break;
  }
}

void CBadTableImage_PB::MakeSampleBlocks(const PortRecord* port, uint32_t* out) {
  for (uint32_t g = 0; g < 8; ++g)
    for (uint32_t k = 0; k < 4; ++k)
      out[g * 4 + k] =
          static_cast<uint32_t>(static_cast<uint64_t>(port->blockOfChips) * g / 8) + k;
}

int CBadTableImage_PB::TestPageModels(PortMessageSink* hwnd, PortRecord* port) {
  if (!hwnd || !port) return -1;
  const IdList candidates = CandidateIds(port->cellGroup);
  std::vector<MdRecord> md;
  const int read = ReadMdFile("MTDATA.bin", candidates.ids, candidates.count, md);
  if (read != 0) return read;
  if (md.size() < candidates.count) return -2;
  ModelMap models;
  for (uint32_t i = 0; i < candidates.count; ++i)
    for (const MdRecord& r : md)
      if (r[0] == candidates.ids[i]) MakeModelRecord(r, models[r[0]]);

  uint32_t samples[kSampleBlocks];
  MakeSampleBlocks(port, samples);

  if (port->cellGroup == 2 || port->cellGroup == 5) {
    // Without program disturb the pre-test itself scans the flash with model
    // 5's map. No model is chosen then: the page model stays unset (-1), so
    // the table takes the standard layout; modelFlag keeps what the scan's
    // start set.
    const ModelRecord& first = models[5];  // every candidate list starts with it
    std::memcpy(modelPageMap, first.pageMap, sizeof modelPageMap);
    uint32_t disturbed = 0;
    if (ModelTestFinal(hwnd, samples, kSampleBlocks, port, &disturbed) != 0) return -2;
    if (disturbed == 0) return 0;
  }

  // Each attempt starts from the state the test began with: a failed one may
  // have lowered the ECC mode or taken a sector list.
  const uint32_t keptCnt = port->eccCnt;
  const uint32_t keptMode = port->eccMode;
  const uint32_t keptSpp = port->sectorsPerPage;
  std::vector<uint8_t> keptImage(tableImage, tableImage + kTableImageBytes);
  const uint8_t keptMapUsed = port->sectorMapUsed, keptMapFirmware = port->sectorMapFirmware,
                keptRebuilt = port->sectorLayoutRebuilt;
  const uint32_t keptChanged = sectorFirmwareChanged;
  auto restart = [&](uint32_t mode, uint32_t spp) {
    port->eccCnt = keptCnt;
    port->eccMode = mode;
    port->sectorsPerPage = spp;
    std::memcpy(tableImage, keptImage.data(), kTableImageBytes);
    port->sectorMapUsed = keptMapUsed;
    port->sectorMapFirmware = keptMapFirmware;
    port->sectorLayoutRebuilt = keptRebuilt;
    sectorFirmwareChanged = keptChanged;
  };
  // Only the two strategies exist: any other setting takes the default one
  // rather than leaving the port without a scan.
  auto attempt = [&] {
    return port->priorityOption == 1
               ? TestModelsByMode(hwnd, samples, kSampleBlocks, models, port)
               : TestModelsByCapacity(hwnd, samples, kSampleBlocks, models, port);
  };
  int rc = attempt();
  if (rc != 0 && port->onePageSector == 0) {
    restart(3, keptSpp > 1 ? keptSpp - 1 : keptSpp);
    rc = attempt();
    if (rc != 0) {
      restart(keptMode, keptSpp);
      port->alternateBlocks = 1;
      rc = attempt();
    }
  }
  if (rc == 0) return 0;
  restart(keptMode, keptSpp);
  port->alternateBlocks = 0;
  return ThreeSectorFallback(hwnd, port);
}

int CBadTableImage_PB::ScanSampleOfModel(PortMessageSink* hwnd, const uint32_t* sampleBlocks,
                                         uint32_t sampleCount, ModelRecord& model,
                                         PortRecord* port) {
  uint32_t count = 0;
  const int rc = ScanSampleBlocks(hwnd, port, sampleBlocks, sampleCount, model.pageMap,
                                  sizeof model.pageMap, &model.scoreA, &model.scoreB,
                                  &model.usablePages, model.sectorList, &count,
                                  model.sectorPageMap);
  model.sectorCount = static_cast<uint8_t>(std::min<uint32_t>(count, 16));
  return rc;
}

int CBadTableImage_PB::PairedPageCheck(const uint32_t* sampleBlocks, uint32_t sampleCount,
                                       const ModelRecord& model, PortRecord* port) {
  // Even blocks are those a scan with alternate blocks keeps: the check is
  // whether erasing their odd neighbours disturbs them.
  uint32_t changed = 0;
  if (NeighbourBlockTest(port, model.pageMap, sizeof model.pageMap, sampleBlocks, sampleCount, 1,
                         &changed) != 0)
    return -2;
  if (changed) port->alternateBlocks = 1;
  return 0;
}

int CBadTableImage_PB::ScanWithModel(PortMessageSink* hwnd, const ModelRecord& model,
                                     PortRecord* port) {
  port->scanPhase = 0;
  const int rc = ScanBlocks(hwnd, port, model.pageMap, sizeof model.pageMap, 0);
  if (rc != 0) return rc;
  port->pageModelId = model.id;
  SetModelFlag(model.flag);
  return 0;
}

int CBadTableImage_PB::ChooseByFigures(PortMessageSink* hwnd, const uint32_t* sampleBlocks,
                                       uint32_t sampleCount, ModelMap& models, ModelRecord* bestA,
                                       PortRecord* port) {
  ModelRecord* chosen = bestA;
  uint64_t figure = bestA ? bestA->scoreA : 0;
  ModelRecord* bestB = BestBy(models, &ModelRecord::scoreB);
  uint32_t adjusted = 0;
  if (bestB->scoreB > 0 &&
      ShortPageGuard(bestB->sectorList, sampleSectors, bestB->scoreB, &adjusted) != 0)
    return -3;
  // Whole pages give the page figure times the sectors of a page; a sector
  // list must give more.
  const uint64_t wholePages = figure * port->sectorsPerPage;
  if (adjusted > wholePages) {
    chosen = bestB;
    figure = adjusted;
    const int rc =
        TakeSectorMap(hwnd, sampleBlocks, sampleCount, bestB->pageMap, bestB->sectorList,
                      static_cast<uint32_t>(std::min<uint64_t>(wholePages, UINT32_MAX)), port);
    if (rc != 0) return rc;
    std::memcpy(modelPageMap, bestB->pageMap, sizeof modelPageMap);
  }
  if (!chosen || figure == 0) return __LINE__;
  return ScanWithModel(hwnd, *chosen, port);
}

int CBadTableImage_PB::TestModelsByCapacity(PortMessageSink* hwnd, const uint32_t* sampleBlocks,
                                            uint32_t sampleCount, ModelMap& models,
                                            PortRecord* port) {
  if (!port || !sampleBlocks || sampleCount == 0 || models.empty()) return -1;
  for (auto& [id, m] : models) {
    const int rc = ScanSampleOfModel(hwnd, sampleBlocks, sampleCount, m, port);
    if (rc != 0) return rc;
  }
  ModelRecord* bestA = BestBy(models, &ModelRecord::scoreA);
  if (bestA->scoreA == 0) {
    bestA = nullptr;
  } else if (PairedPageCheck(sampleBlocks, sampleCount, *bestA, port) != 0) {
    return -2;
  }
  return ChooseByFigures(hwnd, sampleBlocks, sampleCount, models, bestA, port);
}

int CBadTableImage_PB::TestModelsByMode(PortMessageSink* hwnd, const uint32_t* sampleBlocks,
                                        uint32_t sampleCount, ModelMap& models,
                                        PortRecord* port) {
  if (!port || !sampleBlocks || sampleCount == 0 || models.empty()) return -1;
  for (auto& [id, m] : models) m.scoreA = m.scoreB = m.usablePages = 0;
  auto accept = [&](const ModelRecord& m) {
    if (PairedPageCheck(sampleBlocks, sampleCount, m, port) != 0) return -2;
    return ScanWithModel(hwnd, m, port);
  };
  // Modes from 0 up; within a mode, ids in ascending order.
  std::map<uint32_t, std::vector<ModelRecord*>> byMode;
  for (auto& [id, m] : models) byMode[m.mode].push_back(&m);
  for (auto& [mode, group] : byMode) {
    for (ModelRecord* m : group) {
      const int rc = ScanSampleOfModel(hwnd, sampleBlocks, sampleCount, *m, port);
      if (rc != 0) return rc;
    }
    ModelRecord* best = group.front();
    for (ModelRecord* m : group)
      if (m->scoreA > best->scoreA) best = m;
    if (best->scoreA > 0 && best->usablePages > 0 &&
        best->requiredPercent <= GoodShare(*best, sampleCount, port->chipsNum))
      return accept(*best);
    if (port->cellGroup == 2 && mode > 0)
      for (auto& [id, m] : models)
        if (id == 5 && static_cast<uint32_t>(GoodShare(m, sampleCount, port->chipsNum)) >= 50)
          return accept(m);
  }
  ModelRecord* bestA = BestBy(models, &ModelRecord::scoreA);
  if (bestA->scoreA == 0) {
    bestA = nullptr;
  } else if (PairedPageCheck(sampleBlocks, sampleCount, *bestA, port) != 0) {
    return -2;
  }
  return ChooseByFigures(hwnd, sampleBlocks, sampleCount, models, bestA, port);
}

int CBadTableImage_PB::LoadModelsAndScan(PortMessageSink* hwnd, PortRecord* port) {
  if (!hwnd || !port) return -1;
  const IdList stored = StoredModelIds(port->cellGroup);
  std::vector<MdRecord> md;
  const int read = ReadMdFile("MTDATA.bin", stored.ids, stored.count, md);
  if (read != 0) return read;
  if (md.size() < stored.count) return -2;
  const uint32_t index =
      std::min<uint32_t>(port->scanLevel > 7 ? port->scanLevel - 7 : 0,
                         static_cast<uint32_t>(md.size()) - 1);
  ModelRecord model;
  for (const MdRecord& r : md)
    if (r[0] == stored.ids[index]) MakeModelRecord(r, model);
  port->pageModelId = model.id;
  SetModelFlag(model.flag);
  return ScanBlocks(hwnd, port, model.pageMap, sizeof model.pageMap, 0);
}
