#pragma once
#include <QObject>
#include <functional>

#include "app/portdisplay.h"

// The window's port-message sink: every message is handled by the display on
// the window's thread. From that thread it is a direct call; from a worker
// it is queued to the window's thread and the worker waits until it has been
// handled, so the payload the worker owns stays valid throughout.
class QtPortSink : public QObject, public PortMessageSink {
 public:
  // display: the window's message state; it lives as long as this sink.
  QtPortSink(PortDisplay& display, QObject* parent);

  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

  // Called on the window thread after each message has been handled.
  std::function<void(uint32_t msg, uintptr_t wParam, intptr_t lParam)> handled;

 private:
  intptr_t Handle(uint32_t msg, uintptr_t wParam, intptr_t lParam);

  PortDisplay& display_;
};
