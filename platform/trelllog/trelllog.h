// Host-side settings of the log service (logMessage is in host/log.h).
#ifndef TRELL_TRELLLOG_H
#define TRELL_TRELLLOG_H

#include <string>

namespace trelllog {

enum class Format { Text, Json };

// Sends records to `path` (appended; created if missing), or to standard
// error when `path` is empty.  False when the file cannot be opened; the
// destination is then unchanged.
bool set_destination(const std::string& path);

// Records with a level below `threshold` are dropped before formatting.
void set_threshold(unsigned threshold);

void set_format(Format format);

// True while records go to standard error.
bool writes_to_stderr();

// Facility of the host program's own records; the module uses 2.
constexpr unsigned kHostFacility = 1;

}  // namespace trelllog

#endif
