/*
 * Binds the flash database path on construction and keeps the one window that port messages go to,
 * in a pointer shared by every object.
 */
#include "control/businesslogic.h"

#include <atomic>

#include "control/flashidmap.h"

namespace {
// Atomic, so that a set and a read from different threads need no lock; null means messages go
// nowhere.
std::atomic<PortMessageSink*> g_mainWindow{nullptr};
}  // namespace

CBusinessLogic::CBusinessLogic() {
  flashDatabase.SetPath(FlashIdMap::Current()->DatabasePath().c_str());
}

CBusinessLogic::~CBusinessLogic() = default;

void CBusinessLogic::SetMainWindow(PortMessageSink* window) { g_mainWindow = window; }

PortMessageSink* CBusinessLogic::MainWindow() { return g_mainWindow; }
