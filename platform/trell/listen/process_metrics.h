// The process_* metrics of Prometheus's client libraries, read from
// /proc/self, for any trell command that serves metrics.
#ifndef TRELL_LISTEN_PROCESS_METRICS_H
#define TRELL_LISTEN_PROCESS_METRICS_H

#include <string>

#include "platform/trell/metrics_text.h"

namespace trell::metrics {

// What /proc/self tells of this process.
struct ProcessFigures {
    double cpu_seconds = 0;         // user and system time
    double resident_bytes = 0;      // resident set size
    double virtual_bytes = 0;       // virtual memory size
    double start_time_seconds = 0;  // since the Unix epoch
    double open_fds = 0;            // descriptors open now
    double max_fds = 0;             // the soft limit on them
    bool stat_read = false;         // the first four were read
    bool fds_read = false;          // open_fds was read
};

// Reads `stat`, a /proc/PID/stat line, with the system's boot time (the
// "btime" of /proc/stat) and its clock ticks and page size; false when the
// line is not one.
bool parse_process_stat(const std::string& stat, double boot_time, long ticks_per_second,
                        long page_size, ProcessFigures* out);

// This process's figures now; a figure that cannot be read is marked so.
ProcessFigures read_process_figures();

// Adds process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_start_time_seconds,
// process_open_fds and process_max_fds for this process; a figure that
// cannot be read is left out.
void add_process_metrics(Exposition* out);

}  // namespace trell::metrics

#endif
