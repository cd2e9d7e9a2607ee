#include "firstfamily/formatimage.h"

CFormatImage::~CFormatImage() = default;

void CFormatImage::Release() {
  image.reset();
  imageSectors = 0;
  mbrMode = 0;
  fsType = 0;
}
