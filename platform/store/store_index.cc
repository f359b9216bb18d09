#include "platform/store/store_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "host/log.h"
#include "platform/store/jsonl_file.h"
#include "platform/store/store_files.h"
#include "platform/trelllog/trelllog.h"

#ifndef TRELL_VERSION
#define TRELL_VERSION "unknown"
#endif

namespace trell {

namespace {

constexpr char kIndex[] = "index.jsonl";
constexpr char kLatest[] = "latest";
constexpr char kLinkTemp[] = ".tmp-";

thread_local const CallContext* t_context = nullptr;

// The store's files, opened with the first document.
std::mutex g_mutex;
std::string g_dir;
int g_dir_fd = -1;
int g_latest_fd = -1;
// index.jsonl, with a lock of its own: appends do not wait for links.
JsonlFile g_index(kIndex);
std::atomic<unsigned long> g_link_sequence{0};

void warn(const std::string& what) {
    logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n", what.c_str());
}

void close_all_locked() {
    for (int* fd : {&g_latest_fd, &g_dir_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// What is wrong with the entry `name` of the store, which must be absent
// or of type `type` (S_IFREG or S_IFDIR); "" when nothing is.
std::string check_entry(int dir_fd, const std::string& dir, const char* name, mode_t type) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return "";
        return "cannot read " + dir + "/" + name + ": " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode))
        return dir + "/" + name + " is a symbolic link; refusing to write through it";
    if ((st.st_mode & S_IFMT) != type)
        return dir + "/" + name +
               (type == S_IFDIR ? " is not a directory" : " is not a regular file");
    return "";
}

bool open_directory_locked(std::string* error) {
    if (g_dir_fd >= 0) return true;
    if (g_dir.empty()) {
        *error = "no store index";
        return false;
    }
    g_dir_fd = ::open(g_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_dir_fd < 0) {
        *error = "cannot open " + g_dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The writer's process id when `name` is a temporary link
// "<kLinkTemp><pid>-<sequence>", else 0.
pid_t link_temp_owner(const char* name) {
    if (std::strncmp(name, kLinkTemp, sizeof kLinkTemp - 1) != 0) return 0;
    const char* p = name + sizeof kLinkTemp - 1;
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '-' || pid <= 0) return 0;
    p = end + 1;
    if (*p == '\0') return 0;
    for (; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return 0;
    return static_cast<pid_t>(pid);
}

// Removes the temporary links under latest/ whose writer is gone (killed
// between making one and renaming it into place): only symbolic links of
// the temporary name, never another file of that name.
void remove_orphan_links(int latest_fd) {
    trellcollect::remove_orphans_of(latest_fd, link_temp_owner, S_IFLNK, [](const char*, pid_t) {});
}

bool open_latest_locked(std::string* error) {
    if (g_latest_fd >= 0) return true;
    if (!open_directory_locked(error)) return false;
    if (mkdirat(g_dir_fd, kLatest, 0755) != 0 && errno != EEXIST) {
        *error = "cannot create " + g_dir + "/" + kLatest + ": " + std::strerror(errno);
        return false;
    }
    const int fd = openat(g_dir_fd, kLatest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = check_entry(g_dir_fd, g_dir, kLatest, S_IFDIR);
        if (error->empty())
            *error = "cannot open " + g_dir + "/" + kLatest + ": " + std::strerror(errno);
        return false;
    }
    remove_orphan_links(fd);
    g_latest_fd = fd;
    return true;
}

}  // namespace

JsonlResult sync_store_index() {
    return g_index.sync();
}

void set_call_context(const CallContext* context) {
    t_context = context;
}

const CallContext* call_context() {
    return t_context;
}

std::string latest_name(const std::string& agent, const std::string& name, const std::string& tag) {
    std::string stem = trellcollect::sanitize(name.empty() ? agent : name);
    if (!tag.empty()) stem += "-" + trellcollect::sanitize(tag);
    return stem + ".xml";
}

bool open_store_index(const std::string& dir, std::string* error) {
    std::lock_guard<std::mutex> lock(g_mutex);
    close_all_locked();
    g_dir = dir;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = "no store directory " + dir;
        return false;
    }
    *error = check_entry(fd, dir, kIndex, S_IFREG);
    if (error->empty()) *error = check_entry(fd, dir, kLatest, S_IFDIR);
    ::close(fd);
    if (error->empty() && !g_index.open(dir, error)) {
        // Checked just above: only a store changed meanwhile comes here.
    }
    if (!error->empty()) {
        g_dir.clear();
        g_index.close();
        return false;
    }
    return true;
}

std::string index_line(const trellcollect::Outcome& outcome) {
    const std::string collected_at = trelllog::utc_timestamp();
    const CallContext* context = t_context;
    nlohmann::ordered_json line;
    line["path"] = trellcollect::relative_path(outcome.path);
    line["kind"] = context != nullptr && !context->kind.empty() ? context->kind : outcome.kind;
    line["agent"] = context != nullptr ? context->agent : "";
    line["name"] = context != nullptr ? context->name : "";
    line["tag"] = outcome.tag;
    line["collected_at"] = collected_at;
    const double duration =
        context != nullptr
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - context->start)
                  .count()
            : 0.0;
    line["duration"] = static_cast<double>(static_cast<long long>(duration * 1000 + 0.5)) / 1000;
    line["version"] = TRELL_VERSION;
    line["bytes"] = outcome.bytes;
    line["sha256"] = outcome.sha256;
    line["incomplete"] = !outcome.incomplete.empty();
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string append_index_line(const trellcollect::Outcome& outcome, JsonlFile::Wait wait) {
    return append_index_text(index_line(outcome), wait);
}

std::string append_index_text(const std::string& text, JsonlFile::Wait wait) {
    // Other processes may share the store: the file lock keeps their lines
    // whole too.
    const JsonlResult written = g_index.append(text, wait);
    if (!written.warning.empty()) warn(written.warning);
    if (!written.ok()) return "index not written: " + written.why;
    return "";
}

std::string link_latest(const trellcollect::Outcome& outcome) {
    // A document an earlier sink could not record (its index line) keeps
    // the older link: every link names an indexed document.
    if (!outcome.not_recorded.empty()) return "";
    const CallContext* context = t_context;
    const std::string name = latest_name(context != nullptr ? context->agent : "",
                                         context != nullptr ? context->name : "", outcome.tag);
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string error;
    if (!open_latest_locked(&error)) {
        warn("cannot link " + g_dir + "/" + kLatest + "/" + name + ": " + error);
        return "";
    }
    // The newest document of this array and controller, replaced at once.
    const std::string temp =
        kLinkTemp + std::to_string(getpid()) + "-" + std::to_string(++g_link_sequence);
    const std::string target = "../" + trellcollect::relative_path(outcome.path);
    bool made = false;
    if ((made = symlinkat(target.c_str(), g_latest_fd, temp.c_str()) == 0) &&
        renameat(g_latest_fd, temp.c_str(), g_latest_fd, name.c_str()) == 0)
        return "";
    warn("cannot link " + g_dir + "/" + kLatest + "/" + name + ": " + std::strerror(errno));
    if (made) unlinkat(g_latest_fd, temp.c_str(), 0);
    return "";
}

}  // namespace trell
