#include "app/window/qtportsink.h"

#include <QThread>

QtPortSink::QtPortSink(PortDisplay& display, QObject* parent) : QObject(parent), display_(display) {}

intptr_t QtPortSink::Handle(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  const intptr_t r = display_.Send(msg, wParam, lParam);
  if (handled) handled(msg, wParam, lParam);
  return r;
}

intptr_t QtPortSink::Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (QThread::currentThread() == thread()) return Handle(msg, wParam, lParam);
  intptr_t result = 0;
  QMetaObject::invokeMethod(
      this, [&] { result = Handle(msg, wParam, lParam); }, Qt::BlockingQueuedConnection);
  return result;
}
