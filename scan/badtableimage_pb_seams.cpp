// Operations whose code comes with the table reload. Until it is linked in,
// each fails plainly so that the production ends with its step failure
// instead of running on a table that was never read.
// (Delete each definition here when its real one lands.)
#include "scan/badtableimage_pb.h"

int CBadTableImage_PB::LoadExistingBadTable(PortRecord*, PortMessageSink*) {
  return kNotAvailable;
}
