/*
 * Keeps a record of the documents committed to a store: a JSON line for each, with its digest, and
 * a symbolic link to the newest one. open_store_index only notes the directory and must come
 * before index_commit, whose first call opens the files. The directory, the descriptor and the
 * appending are guarded by g_mutex, while the call context belongs to each thread.
 * read_store_index shares none of this state and reads the file afresh.
 */
#include "platform/trell/store_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "host/log.h"
#include "platform/trelllog/trelllog.h"

#ifndef TRELL_VERSION
#define TRELL_VERSION "unknown"
#endif

namespace trell {

namespace {

constexpr char kIncompleteLine[] = "<QOR_INCOMPLETE_BLOCKS ";

// Borrowed, not owned: the context must outlive its use here, and its thread has to set nullptr
// before it goes away.
thread_local const CallContext* t_context = nullptr;

std::mutex g_mutex;
// Stays -1 until the first document is indexed, and again after a change of directory.
int g_fd = -1;
std::string g_dir;
std::atomic<unsigned long> g_link_sequence{0};

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Size, SHA-256 and the incomplete-blocks line of the file at `path`.
bool digest_file(const std::string& path, unsigned long long* bytes, std::string* sha256,
                 bool* incomplete) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_MD_CTX_free accepts a null pointer, so one branch serves both failures.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return false;
    }
    *bytes = 0;
    *incomplete = false;
    std::string line;
    while (std::getline(in, line)) {
        // getline drops the newline, and reaches the end of the file only on a last line without
        // one. Putting it back just where it stood makes digest and size those of the exact bytes:
        // "a\nb" counts 2 + 1 = 3.
        const bool newline = !in.eof();
        if (newline) line += '\n';
        EVP_DigestUpdate(ctx, line.data(), line.size());
        *bytes += line.size();
        // Matches only at the start of a line; the - 1 leaves out the terminating NUL.
        if (line.compare(0, sizeof kIncompleteLine - 1, kIncompleteLine) == 0) *incomplete = true;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const bool ok = EVP_DigestFinal_ex(ctx, md, &n) == 1;
    EVP_MD_CTX_free(ctx);
    static const char kHex[] = "0123456789abcdef";
    sha256->clear();
    for (unsigned int i = 0; i < n; ++i) {
        *sha256 += kHex[md[i] >> 4];
        *sha256 += kHex[md[i] & 15];
    }
    return ok;
}

// The kind is the name's text before its first '-' (the store names a
// document <kind>-<address>[-<tag>]-...).
std::string kind_of(const std::string& file_name) {
    // Without a '-', find gives npos and the whole name is the kind.
    return file_name.substr(0, file_name.find('-'));
}

// Removes the temporary links under `latest` whose writer is gone (killed
// between making one and renaming it into place).
void remove_orphan_links(const std::string& latest) {
    DIR* d = opendir(latest.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(".tmp-", 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + 5, nullptr, 10);
        // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM for
        // another user's process, means it does, and its link is left alone. From ".tmp-412-3"
        // strtol reads 412. A name without a number gives 0 and is removed; kill must not see that
        // 0, which would address the own process group.
        if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        unlink((latest + "/" + name).c_str());
    }
    closedir(d);
}

void warn(const std::string& what) {
    logMessage(4000, trelllog::kHostFacility, "trell: %s\n", what.c_str());
}

}  // namespace

void set_call_context(const CallContext* context) {
    t_context = context;
}

std::string latest_name(const std::string& agent, const std::string& name, const std::string& tag) {
    // The label takes the place of the agent when there is one, so changing a target's label
    // starts a new link and leaves the old one behind.
    std::string stem = trellcollect::sanitize(name.empty() ? agent : name);
    if (!tag.empty()) stem += "-" + trellcollect::sanitize(tag);
    return stem + ".xml";
}

// Opens DIR/index.jsonl and DIR/latest, with g_mutex held.
static bool open_locked(const std::string& dir, std::string* error) {
    const std::string index = dir + "/index.jsonl";
    const int fd = ::open(index.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot open " + index + ": " + std::strerror(errno);
        return false;
    }
    const std::string latest = dir + "/latest";
    if (mkdir(latest.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot create " + latest + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    remove_orphan_links(latest);
    // Set only once both the file and the directory are there, so after a failure the next commit
    // tries again.
    g_fd = fd;
    return true;
}

bool open_store_index(const std::string& dir, std::string* error) {
    // The files are made with the first document: a store nothing was
    // committed to stays as it was.
    std::lock_guard<std::mutex> lock(g_mutex);
    // Opening the same directory again keeps the descriptor.
    if (g_fd >= 0 && g_dir != dir) {
        ::close(g_fd);
        g_fd = -1;
    }
    g_dir = dir;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "no store directory " + dir;
        return false;
    }
    return true;
}

// Gathers the time, the context and the digest before taking g_mutex, so hashing a large document
// does not hold up other threads. It returns nothing: the document is already committed, and a
// failure here is only logged.
void index_commit(const std::string& path) {
    const std::string collected_at = trelllog::utc_timestamp();
    const CallContext* context = t_context;
    const std::string file = base_name(path);
    std::string tag;
    if (context != nullptr && context->scope != nullptr) {
        for (const auto& o : context->scope->outcomes()) {
            // The tag comes from the scope's outcome with this path, the last one if several
            // match; without a context or a match it stays empty.
            if (o.path == path) tag = o.tag;
        }
    }
    nlohmann::ordered_json line;
    line["path"] = file;
    line["kind"] = kind_of(file);
    line["agent"] = context != nullptr ? context->agent : "";
    line["name"] = context != nullptr ? context->name : "";
    line["tag"] = tag;
    line["collected_at"] = collected_at;
    const double duration =
        context != nullptr
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - context->start)
                  .count()
            : 0.0;
    // Rounds to whole milliseconds: 1.23456 becomes 1235.06 after the 0.5 is added, is cut to 1235
    // and gives 1.235.
    line["duration"] = static_cast<double>(static_cast<long long>(duration * 1000 + 0.5)) / 1000;
    line["version"] = TRELL_VERSION;
    unsigned long long bytes = 0;
    std::string sha256;
    bool incomplete = false;
    if (!digest_file(path, &bytes, &sha256, &incomplete)) {
        warn("cannot read " + path + " for the index: " + std::strerror(errno));
        return;
    }
    line["bytes"] = bytes;
    line["sha256"] = sha256;
    line["incomplete"] = incomplete;
    const std::string text = line.dump() + "\n";

    // A flock belongs to the open file description, which the threads of this process share, so it
    // cannot keep them apart; the mutex does.
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string error;
    if (g_fd < 0 && (g_dir.empty() || !open_locked(g_dir, &error))) {
        warn(error.empty() ? "no store index" : error);
        return;
    }
    // Other processes may share the store: the file lock keeps their lines
    // whole too.
    flock(g_fd, LOCK_EX);
    // A failed or short write is logged, and the latest link is still moved to the document.
    if (::write(g_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(g_fd) != 0) {
        warn("cannot append to " + g_dir + "/index.jsonl: " + std::strerror(errno));
    }
    // The newest document of this array and controller, replaced at once.
    const std::string link = g_dir + "/latest/" +
                             latest_name(context != nullptr ? context->agent : "",
                                         context != nullptr ? context->name : "", tag);
    // The process id and the sequence number keep writers from using the same name. The temporary
    // link lies in the same directory as the final one, so rename replaces that in one step and a
    // reader finds either the old or the new.
    const std::string temp = g_dir + "/latest/.tmp-" + std::to_string(getpid()) + "-" +
                             std::to_string(++g_link_sequence);
    // The target is relative to latest/, so the links still hold when the whole store is moved.
    if (symlink(("../" + file).c_str(), temp.c_str()) != 0 ||
        rename(temp.c_str(), link.c_str()) != 0) {
        warn("cannot link " + link + ": " + std::strerror(errno));
        unlink(temp.c_str());
    }
    flock(g_fd, LOCK_UN);
}

// Adds to *entries without clearing it; on a bad line, the entries read before it stay there.
bool read_store_index(const std::string& dir, std::vector<IndexEntry>* entries,
                      std::string* error) {
    const std::string index = dir + "/index.jsonl";
    std::ifstream in(index, std::ios::binary);
    if (!in) {
        *error = "cannot read " + index + ": " + std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0, number = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) break;  // none, or a line cut short
        // Empty lines are counted too, so the number in the error is the line's place in the file.
        ++number;
        const std::string one = text.substr(start, end - start);
        start = end + 1;
        if (one.empty()) continue;
        // With exceptions turned off, a syntax error comes back as a discarded value.
        const auto j = nlohmann::json::parse(one, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            *error = index + ": line " + std::to_string(number) + " is not a JSON object";
            return false;
        }
        IndexEntry e;
        // A key missing from the line gives the default, so lines that lack a field can still be
        // read.
        e.path = j.value("path", "");
        e.kind = j.value("kind", "");
        e.agent = j.value("agent", "");
        e.name = j.value("name", "");
        e.tag = j.value("tag", "");
        e.collected_at = j.value("collected_at", "");
        e.sha256 = j.value("sha256", "");
        e.duration = j.value("duration", 0.0);
        e.bytes = j.value("bytes", 0ull);
        e.incomplete = j.value("incomplete", false);
        entries->push_back(std::move(e));
    }
    return true;
}

}  // namespace trell
