// SgDisks at its seam: the SG_IO request each command makes, and what the
// caller gets from each kind of answer the driver gives.
#include "platform/linux/sgdisks.h"

#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tests/fakesysfs.h"

namespace {

using platform::DiskHandle;
using platform::kDataIn;
using platform::kDataOut;
using platform::kNoDisk;
using platform::kSenseBytes;
using platform::lnx::DriveTable;
using platform::lnx::SgDisks;

// The request as the driver received it.
struct Request {
  int interfaceId = 0, direction = 0;
  unsigned dxferLen = 0, timeout = 0, mxSbLen = 0;
  std::vector<uint8_t> cdb, out;
};

class SgSeam : public ::testing::Test {
 protected:
  SgSeam() {
    tree_.AddUsbDisk("sdb", tree_.AddRootHub(1, 4), 1, "sg1", 1);
    table_.SetLetter('E', "sdb");
  }

  fakesysfs::FakeSysfs tree_;
  DriveTable table_;
  SgDisks disks_{table_, tree_.sys().string(), tree_.dev().string(), tree_.Nodes()};
};

// Fills a driver answer into the request.
using Answer = std::function<int(sg_io_hdr* io)>;

void SetSense(sg_io_hdr* io, std::vector<uint8_t> sense) {
  io->status = 0x02;  // CHECK CONDITION
  io->masked_status = 0x01;
  io->driver_status = 0x08;  // the driver holds sense data
  std::memcpy(io->sbp, sense.data(), sense.size());
  io->sb_len_wr = static_cast<unsigned char>(sense.size());
}

TEST_F(SgSeam, EachCommandAndEachAnswer) {
  struct Case {
    const char* name;
    uint32_t cdbLen;
    uint8_t dir;
    uint32_t dataLen, timeoutMs;
    Answer answer;
    // What the caller gets.
    bool sent;
    uint8_t key, asc, ascq;
    // Data in: the first `filled` bytes 0x5A, the rest as the caller got it.
    uint32_t filled;
    uint8_t rest;
    uint8_t opcode = 0xA0;  // CDB byte 0; the other bytes count up from 0xA1
  };
  const Answer good = [](sg_io_hdr* io) {
    if (io->dxfer_direction == SG_DXFER_FROM_DEV) std::memset(io->dxferp, 0x5A, io->dxfer_len);
    return 0;
  };
  const std::vector<Case> cases = {
      {"no data", 12, kDataIn, 0, 10000, good, true, 0, 0, 0, 0, 0},
      {"no data, told out", 12, kDataOut, 0, 10000, good, true, 0, 0, 0, 0, 0},
      {"READ(10) of one sector", 10, kDataIn, 512, 10000, good, true, 0, 0, 0, 512, 0, 0x28},
      {"the whole data area in", 16, kDataIn, platform::kMaxDataBytes, 10000, good, true, 0, 0, 0,
       platform::kMaxDataBytes, 0},
      {"WRITE(10) of 64 KiB", 16, kDataOut, 65536, 10000, good, true, 0, 0, 0, 0, 0, 0x2A},
      {"six-byte CDB, its own timeout", 6, kDataIn, 36, 1234, good, true, 0, 0, 0, 36, 0},
      {"fixed sense", 12, kDataIn, 0, 10000,
       [](sg_io_hdr* io) {
         SetSense(io, {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x02, 0, 0, 0, 0});
         return 0;
       },
       true, 0x03, 0x11, 0x02, 0, 0},
      {"descriptor sense turned fixed", 12, kDataIn, 0, 10000,
       [](sg_io_hdr* io) {
         SetSense(io, {0x72, 0x05, 0x20, 0x00, 0, 0, 0, 0});
         return 0;
       },
       true, 0x05, 0x20, 0x00, 0, 0},
      {"host status: no connection", 12, kDataIn, 0, 10000,
       [](sg_io_hdr* io) {
         io->host_status = 0x01;
         return 0;
       },
       false, 0, 0, 0, 0, 0},
      {"driver status: timeout", 12, kDataIn, 0, 10000,
       [](sg_io_hdr* io) {
         io->driver_status = 0x06;
         return 0;
       },
       false, 0, 0, 0, 0, 0},
      {"driver status: error with sense", 12, kDataIn, 0, 10000,
       [](sg_io_hdr* io) {
         SetSense(io, {0x70, 0, 0x04, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x44, 0x00});
         io->driver_status = 0x08 | 0x04;
         return 0;
       },
       false, 0, 0, 0, 0, 0},
      {"check condition without sense", 12, kDataIn, 0, 10000,
       [](sg_io_hdr* io) {
         io->status = 0x02;
         io->masked_status = 0x01;
         return 0;
       },
       false, 0, 0, 0, 0, 0},
      // Sense data written but naming no error: a check condition all the same.
      {"check condition, fixed sense all zero", 12, kDataIn, 0, 10000,
       [](sg_io_hdr* io) {
         SetSense(io, {0x70, 0, 0x00, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0});
         return 0;
       },
       false, 0, 0, 0, 0, 0},
      {"check condition, descriptor sense all zero", 12, kDataIn, 0, 10000,
       [](sg_io_hdr* io) {
         SetSense(io, {0x72, 0x00, 0x00, 0x00, 0, 0, 0, 0});
         return 0;
       },
       false, 0, 0, 0, 0, 0},
      {"request refused", 12, kDataIn, 0, 10000, [](sg_io_hdr*) { return -1; }, false, 0, 0, 0, 0,
       0},
      // A vendor read sends 400 of 512 bytes and GOOD status: the rest of
      // the caller's buffer is zero, as the frame's data area is, and the
      // sense data tell the outcome.
      {"short vendor read", 10, kDataIn, 512, 10000,
       [](sg_io_hdr* io) {
         std::memset(io->dxferp, 0x5A, 400);
         io->resid = 112;
         return 0;
       },
       true, 0, 0, 0, 400, 0, 0xE2},
      {"short vendor read with sense", 10, kDataIn, 512, 10000,
       [](sg_io_hdr* io) {
         std::memset(io->dxferp, 0x5A, 100);
         io->resid = 412;
         SetSense(io, {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00});
         return 0;
       },
       true, 0x03, 0x11, 0x00, 100, 0, 0xE2},
      {"a residue past the length", 10, kDataIn, 512, 10000,
       [](sg_io_hdr* io) {
         io->resid = 4096;
         return 0;
       },
       true, 0, 0, 0, 0, 0, 0xE2},
      // READ CAPACITY(10) asked for a sector's worth sends its 8 bytes.
      {"short READ CAPACITY", 12, kDataIn, 512, 10000,
       [](sg_io_hdr* io) {
         std::memset(io->dxferp, 0x5A, 8);
         io->resid = 504;
         return 0;
       },
       true, 0, 0, 0, 8, 0, 0x25},
      // A transfer of the disk's own sectors that came short never reads as
      // whole: the written data would be verified against stale bytes, the
      // read data hold zeros where sectors belong.
      {"WRITE(10) of 64 KiB that took 60 KiB", 16, kDataOut, 65536, 10000,
       [](sg_io_hdr* io) {
         io->resid = 4096;
         return 0;
       },
       false, 0, 0, 0, 0, 0, 0x2A},
      {"vendor page write taken short", 16, kDataOut, 4096, 10000,
       [](sg_io_hdr* io) {
         io->resid = 512;
         return 0;
       },
       false, 0, 0, 0, 0, 0, 0xB1},
      {"READ(10) short", 10, kDataIn, 512, 10000,
       [](sg_io_hdr* io) {
         std::memset(io->dxferp, 0x5A, 400);
         io->resid = 112;
         return 0;
       },
       false, 0, 0, 0, 0, 0, 0x28},
      // A short READ(10) whose sense names its error keeps that error.
      {"READ(10) short with sense", 10, kDataIn, 512, 10000,
       [](sg_io_hdr* io) {
         io->resid = 512;
         SetSense(io, {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00});
         return 0;
       },
       true, 0x03, 0x11, 0x00, 0, 0, 0x28},
  };

  const DiskHandle h = disks_.OpenLetter('E');
  ASSERT_NE(h, kNoDisk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request seen;
    Answer answer = c.answer;
    tree_.Nodes().SetHandler([&](const std::string& node, sg_io_hdr* io) {
      EXPECT_EQ(node, (tree_.dev() / "sg1").string());
      seen.interfaceId = io->interface_id;
      seen.direction = io->dxfer_direction;
      seen.dxferLen = io->dxfer_len;
      seen.timeout = io->timeout;
      seen.mxSbLen = io->mx_sb_len;
      seen.cdb.assign(io->cmdp, io->cmdp + io->cmd_len);
      if (io->dxfer_direction == SG_DXFER_TO_DEV) {
        const auto* p = static_cast<const uint8_t*>(io->dxferp);
        seen.out.assign(p, p + io->dxfer_len);
      }
      return answer(io);
    });
    std::vector<uint8_t> cdb(c.cdbLen);
    for (uint32_t i = 0; i < c.cdbLen; ++i) cdb[i] = static_cast<uint8_t>(0xA0 + i);
    cdb[0] = c.opcode;
    std::vector<uint8_t> data(c.dataLen, 0xEE);  // what the caller's buffer held
    if (c.dir == kDataOut)
      for (uint32_t i = 0; i < c.dataLen; ++i) data[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> sent = data;
    uint8_t sense[kSenseBytes];
    std::memset(sense, 0x77, sizeof sense);
    const bool ok =
        disks_.SendCdb(h, cdb.data(), c.cdbLen, c.dir, c.dataLen ? data.data() : nullptr, c.dataLen,
                       c.timeoutMs, sense);

    EXPECT_EQ(seen.interfaceId, 'S');
    EXPECT_EQ(seen.cdb, cdb);
    EXPECT_EQ(seen.mxSbLen, kSenseBytes);
    EXPECT_EQ(seen.timeout, c.timeoutMs);
    EXPECT_EQ(seen.dxferLen, c.dataLen);
    const int direction = c.dataLen == 0      ? SG_DXFER_NONE
                          : c.dir == kDataOut ? SG_DXFER_TO_DEV
                                              : SG_DXFER_FROM_DEV;
    EXPECT_EQ(seen.direction, direction);
    if (c.dir == kDataOut) {
      EXPECT_EQ(seen.out, sent);
    }

    EXPECT_EQ(ok, c.sent);
    EXPECT_EQ(sense[2], c.key);
    EXPECT_EQ(sense[12], c.asc);
    EXPECT_EQ(sense[13], c.ascq);
    if (ok && c.dir == kDataIn && c.dataLen) {
      const std::vector<uint8_t> head(data.begin(), data.begin() + c.filled);
      const std::vector<uint8_t> tail(data.begin() + c.filled, data.end());
      EXPECT_EQ(head, std::vector<uint8_t>(c.filled, 0x5A));
      EXPECT_EQ(tail, std::vector<uint8_t>(c.dataLen - c.filled, c.rest));
    }
  }
  disks_.Close(h);
}

// Stop closes or cancels the handle a worker's command is in flight on: that
// command fails whatever the device answers, and the descriptor stays open
// until it is back (closed under it, its number could name the next disk
// opened while the request still runs).
TEST_F(SgSeam, CancelAndCloseWhileACommandIsInFlight) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    std::mutex mutex;
    std::condition_variable wake;
    bool inFlight = false, release = false;
    tree_.Nodes().SetHandler([&](const std::string&, sg_io_hdr*) {
      std::unique_lock<std::mutex> lock(mutex);
      inFlight = true;
      wake.notify_all();
      wake.wait(lock, [&] { return release; });
      return 0;  // GOOD: the device did its part
    });
    const DiskHandle h = disks_.OpenLetter('E');
    ASSERT_NE(h, kNoDisk);
    const size_t closedBefore = tree_.Nodes().Closed().size();
    auto command = std::async(std::launch::async, [&] {
      const uint8_t cdb[12] = {};
      uint8_t sense[kSenseBytes];
      return disks_.SendCdb(h, cdb, 12, kDataIn, nullptr, 0, 10000, sense);
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(wake.wait_for(lock, std::chrono::seconds(10), [&] { return inFlight; }));
    }
    if (close) {
      disks_.Close(h);
      EXPECT_EQ(tree_.Nodes().Closed().size(), closedBefore) << "closed under the command";
    } else {
      disks_.Cancel(h);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    wake.notify_all();
    EXPECT_FALSE(command.get());
    if (close) {
      EXPECT_EQ(tree_.Nodes().Closed().size(), closedBefore + 1);
      const uint8_t cdb[12] = {};
      uint8_t sense[kSenseBytes];
      EXPECT_FALSE(disks_.SendCdb(h, cdb, 12, kDataIn, nullptr, 0, 10000, sense));
    } else {
      // A cancel ends the command in flight only; the handle goes on.
      tree_.Nodes().SetHandler([](const std::string&, sg_io_hdr*) { return 0; });
      const uint8_t cdb[12] = {};
      uint8_t sense[kSenseBytes];
      EXPECT_TRUE(disks_.SendCdb(h, cdb, 12, kDataIn, nullptr, 0, 10000, sense));
      disks_.Close(h);
    }
  }
  EXPECT_EQ(tree_.Nodes().OpenCount(), 0u);
}

}  // namespace
