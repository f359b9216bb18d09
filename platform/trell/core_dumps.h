// Core dumps of trell hold the communities it read: they are off unless
// asked for.
#ifndef TRELL_CORE_DUMPS_H
#define TRELL_CORE_DUMPS_H

namespace trell {

// Lowers the core file size limit (RLIMIT_CORE) to 0 and keeps the limits
// trell was started with.  The first thing main does, before any file is
// read.
void hold_core_dumps();

// After the command line: with `allowed` (--allow-core-dumps) the limits
// trell was started with are put back; else the hard limit goes to 0 too, so
// nothing in the process raises it again.
void settle_core_dumps(bool allowed);

}  // namespace trell

#endif
