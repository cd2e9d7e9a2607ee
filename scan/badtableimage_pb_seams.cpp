// Operations whose code comes with the page-model test.
// Until those are linked in, each fails plainly so that the production ends
// with its step failure instead of running on models that were never tested.
// (Delete each definition here when its real one lands.)
#include "scan/badtableimage_pb.h"

int CBadTableImage_PB::TestPageModels(PortMessageSink*, PortRecord*) { return kNotAvailable; }

int CBadTableImage_PB::LoadModelsAndScan(PortMessageSink*, PortRecord*) { return kNotAvailable; }
