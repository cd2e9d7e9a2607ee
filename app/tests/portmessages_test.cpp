/*
 * Tests the port message helpers. ErrorLocationText turns a source path and line into a short
 * location text. RecordingPortSink keeps its own copy of each payload it is sent and passes every
 * message on to an optional PortDisplay. ReportErrorLocation and ReportText build their texts and
 * send them through a sink, and are also called with no sink and from several threads at once.
 */
#include "device/portmessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/portdisplay.h"

TEST(ReportErrorLocation, BaseNameRule) {
  struct Case {
    const char* path;
    int line;
    const char* text;
  } cases[] = {
      {"/work/main/scan/badtableimage_pb.cpp", 812, "量产失败! 812"},
      {"C:\\src\\Dupler2\\BadTableImage_PB.cpp", 5, "量产失败! 5"},
      {"/work/main/production/cfgimage_pb.cpp", 120, "cfgimage_pb 120"},
      {"..\\opdisk_pb.cpp", 7, "opdisk_pb 7"},
      {"/a.b/noext", 1, "noext 1"},
      {"/dir/archive.tar.gz", 2, "archive.tar 2"},
      {"opdisk_pb.cpp", 3, "opdisk_pb.cpp 3"},  // no separator: the whole text
      {"", 0, " 0"},
      {nullptr, -4, " -4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorLocationText(c.path, c.line), c.text);
  }
}

// A worker's payload dies right after Send: the recorder keeps its own copies,
// and a display behind it has its state set before Send returns.
TEST(RecordingPortSink, CopiesPayloadsAndPassesThemOn) {
  PortRecord ports[kPortRecordCount];
  InitPortRecords(ports);
  PortDisplay display(ports);
  RecordingPortSink sink(&display);

  {
    ProgressMsg m{"*7", 2, 30};
    sink.Send(WM_PORT_PROGRESS, reinterpret_cast<uintptr_t>(&m), 0);
    // The recorded text must stay "*7", because the sink keeps its own copy.
    m.text = "overwritten";
  }
  {
    PortResult r{2, -1011};
    sink.Send(WM_PORT_RESULT, reinterpret_cast<uintptr_t>(&r), 0);
  }
  {
    EccReport e;
    e.counts[24] = 9;
    sink.Send(WM_PORT_ECC, 2, reinterpret_cast<intptr_t>(&e));
  }
  ReportErrorLocation(&sink, 2, "/x/badtableimage_pb.cpp", 42);
  ReportText(&sink, 2, "model 5");
  std::string banner = "512";
  sink.Send(WM_BANNER_TEXT, 0, reinterpret_cast<intptr_t>(banner.c_str()));
  int slot = 2;
  // Unplug passes a pointer to the slot in the first parameter and arrival passes it in the
  // second; both are recorded as slot 2.
  sink.Send(WM_PORT_UNPLUG, reinterpret_cast<uintptr_t>(&slot), 0);
  sink.Send(WM_PORT_ARRIVED, 0, reinterpret_cast<intptr_t>(&slot));
  // Reset and page-sector messages take the slot itself as the first parameter and a value, 'G' or
  // 8, as the second.
  sink.Send(WM_PORT_RESET, 2, 'G');
  sink.Send(WM_PORT_PAGE_SECTORS, 2, 8);
  banner = "gone";

  std::vector<RecordedPortMessage> all = sink.Messages();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0].text, "*7");
  EXPECT_EQ(all[0].percent, 30);
  EXPECT_EQ(all[0].slot, 2);
  EXPECT_EQ(all[1].result, -1011);
  EXPECT_EQ(all[2].ecc.counts[24], 9u);
  EXPECT_EQ(all[3].msg, WM_PORT_ERROR_TEXT);
  EXPECT_EQ(all[3].text, "量产失败! 42");
  EXPECT_EQ(all[3].slot, 2);
  EXPECT_EQ(all[4].text, "model 5");
  EXPECT_EQ(all[5].text, "512");
  for (size_t i = 6; i < all.size(); ++i) EXPECT_EQ(all[i].slot, 2) << i;
  EXPECT_EQ(all[8].value, 'G');
  EXPECT_EQ(all[9].value, 8);
  EXPECT_EQ(sink.Count(WM_PORT_LOG_TEXT), 1u);
  EXPECT_EQ(sink.Messages(WM_PORT_RESULT).size(), 1u);

  // The display reflects the whole sequence: percent ends at 100 rather than the progress
  // message's 30, and the ECC count 9 appears on the final "Info" line.
  EXPECT_EQ(display.slots[2].percent, 100);
  EXPECT_EQ(display.ErrorText(2), "");  // the reset removed it
  EXPECT_EQ(display.slots[2].buttonCaption, "G");
  EXPECT_EQ(display.pageSectors[2], 8u);
  EXPECT_EQ(display.bannerText, "512");
  EXPECT_EQ(display.eccText[2].substr(display.eccText[2].size() - 9), "\r\nInfo  9");

  sink.Clear();
  EXPECT_TRUE(sink.Messages().empty());
  ReportErrorLocation(nullptr, 0, "x", 1);  // no window: nothing happens
  ReportText(nullptr, 0, "x");
}

TEST(RecordingPortSink, SeveralWorkersAtOnce) {
  RecordingPortSink sink;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&sink, w] {
      for (int i = 0; i < 200; ++i) ReportText(&sink, w, "line");
    });
  for (auto& t : workers) t.join();
  // Four workers sending 200 lines each must leave 800 log messages, so concurrent Sends lose
  // none.
  EXPECT_EQ(sink.Count(WM_PORT_LOG_TEXT), 800u);
}
