#include "firstfamily/xramimage.h"

CXRAMImage::~CXRAMImage() = default;
