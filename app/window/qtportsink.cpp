/*
 * Hands port messages to the display on the thread the sink belongs to. On that thread Send calls
 * Handle directly. From any other thread, Send queues a Call, posts Drain through the event loop,
 * and blocks on done_ until Drain has stored the result.
 */
#include "app/window/qtportsink.h"

#include <QThread>

QtPortSink::QtPortSink(PortDisplay& display, QObject* parent)
    : QObject(parent), display_(display) {}

intptr_t QtPortSink::Handle(uint32_t msg, uintptr_t wParam, intptr_t lParam, bool fromWorker) {
  const intptr_t r = display_.Send(msg, wParam, lParam);
  if (handled) handled(msg, wParam, lParam, fromWorker);
  return r;
}

intptr_t QtPortSink::Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (QThread::currentThread() == thread()) return Handle(msg, wParam, lParam, false);
  // The Call lives on the sender's stack. This holds because Send does not return until done is
  // set.
  Call call{msg, wParam, lParam};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(&call);
  }
  QMetaObject::invokeMethod(this, "Drain", Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return call.done; });
  return call.result;
}

void QtPortSink::Drain() {
  for (;;) {
    Call* call = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty()) return;
      call = pending_.front();
      pending_.pop_front();
    }
    const intptr_t result = Handle(call->msg, call->wParam, call->lParam, true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call->result = result;
      call->done = true;
    }
    // Several workers may be waiting at once. Each one wakes and checks its own done flag.
    done_.notify_all();
  }
}
