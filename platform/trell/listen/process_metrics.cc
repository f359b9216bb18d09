/*
 * Turns readings from /proc and getrlimit into process_* metrics. add_process_metrics takes one
 * ProcessFigures snapshot and emits from it; read_process_figures fills that by handing the text
 * of /proc/self/stat, the boot time, the tick rate and the page size to parse_process_stat, which
 * does no I/O itself. Flags and zero values in the snapshot decide which metrics are left out.
 */
#include "platform/trell/listen/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace trell::metrics {

namespace {

// A file that can't be opened gives empty text, which parse_process_stat refuses for want of a
// ')'.
std::string read_whole(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The "btime" line of /proc/stat: the boot time, seconds since the epoch.
double boot_time() {
    std::istringstream in(read_whole("/proc/stat"));
    std::string key;
    double value = 0;
    // Takes the first word of a line and skips the rest, so btime is matched only at a line's
    // start.
    while (in >> key) {
        if (key == "btime" && in >> value) return value;
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// Entries of /proc/self/fd but the one reading it; -1 when unreadable.
double open_fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    // The open directory holds a descriptor that is listed too: with 0, 1 and 2 open and the
    // directory on 3, the result is 3.
    const std::string own = std::to_string(dirfd(dir));
    double n = 0;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != own) ++n;
    }
    closedir(dir);
    return n;
}

}  // namespace

bool parse_process_stat(const std::string& stat, double boot, long ticks_per_second, long page_size,
                        ProcessFigures* out) {
    // The command name between parentheses may hold spaces and
    // parentheses: the fields start after the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || ticks_per_second <= 0) return false;
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is the state, field 3
    for (std::string f; in >> f;) fields.push_back(f);
    // Field 24 is the last one used and sits at index 24 - 3 = 21, hence at least 22 fields.
    if (fields.size() < 22) return false;
    auto number = [&](std::size_t field) {
        return std::strtod(fields[field - 3].c_str(), nullptr);
    };
    // Times are in clock ticks: 250 user and 50 system ticks at 100 a second give 3 seconds.
    out->cpu_seconds = (number(14) + number(15)) / static_cast<double>(ticks_per_second);
    out->start_time_seconds = boot + number(22) / static_cast<double>(ticks_per_second);
    out->virtual_bytes = number(23);
    // Counted in pages, unlike the virtual size: 1000 pages of 4096 bytes give 4096000.
    out->resident_bytes = number(24) * static_cast<double>(page_size);
    out->stat_read = true;
    return true;
}

ProcessFigures read_process_figures() {
    ProcessFigures f;
    parse_process_stat(read_whole("/proc/self/stat"), boot_time(), sysconf(_SC_CLK_TCK),
                       sysconf(_SC_PAGESIZE), &f);
    const double fds = open_fds();
    if (fds >= 0) {
        f.open_fds = fds;
        f.fds_read = true;
    }
    rlimit limit{};
    // With no limit, or when the call fails, max_fds stays 0 and add_process_metrics omits the
    // gauge.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        f.max_fds = static_cast<double>(limit.rlim_cur);
    }
    return f;
}

void add_process_metrics(Exposition* out) {
    const ProcessFigures f = read_process_figures();
    if (f.stat_read) {
        out->counter("process_cpu_seconds_total",
                     "Total user and system CPU time spent in seconds.", {}, f.cpu_seconds);
        out->gauge("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                   f.resident_bytes);
        out->gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", {},
                   f.virtual_bytes);
        out->gauge("process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.", {},
                   f.start_time_seconds);
    }
    if (f.fds_read)
        out->gauge("process_open_fds", "Number of open file descriptors.", {}, f.open_fds);
    if (f.max_fds > 0) {
        out->gauge("process_max_fds", "Maximum number of open file descriptors.", {}, f.max_fds);
    }
}

}  // namespace trell::metrics
