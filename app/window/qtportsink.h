#pragma once
#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "app/portdisplay.h"

// The window's port-message sink: every message is handled by the display on
// the window's thread. From that thread it is a direct call; from a worker
// the message is queued, the window's thread is woken to handle it, and the
// worker waits until it has been handled, so the payload the worker owns
// stays valid throughout. The hand-over itself goes through a lock of our
// own, so that what the worker wrote before and what the window wrote while
// handling are ordered for everyone (thread checkers included).
class QtPortSink : public QObject, public PortMessageSink {
  Q_OBJECT

 public:
  // display: the window's message state; it lives as long as this sink.
  QtPortSink(PortDisplay& display, QObject* parent);

  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

  // Called on the window thread after each message has been handled;
  // fromWorker: a worker sent it and waits until this returns.
  std::function<void(uint32_t msg, uintptr_t wParam, intptr_t lParam, bool fromWorker)> handled;

  // Handles every message the workers have queued (window thread).
  Q_INVOKABLE void Drain();

 private:
  struct Call {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
    intptr_t result = 0;
    bool done = false;
  };

  intptr_t Handle(uint32_t msg, uintptr_t wParam, intptr_t lParam, bool fromWorker);

  PortDisplay& display_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Call*> pending_;
};
