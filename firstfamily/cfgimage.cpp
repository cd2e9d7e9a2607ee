#include "firstfamily/cfgimage.h"

CCfgImage::CCfgImage()
    : codeBuffer(kCodeBytes, 0),
      geometry(codeBuffer.data() + kGeometryAt),
      paramTable(codeBuffer.data() + kParamTableAt) {}

CCfgImage::~CCfgImage() { badTable.FreeTables(); }

int CCfgImage::ReadDeviceInfo(PortRecord* record) { return badTable.ReadDeviceInfo(record); }
