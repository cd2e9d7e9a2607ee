#pragma once
#include <QColor>
#include <cstdint>

// The system's colours are 0x00BBGGRR values.
inline QColor FromBgr(uint32_t c) {
  return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}
