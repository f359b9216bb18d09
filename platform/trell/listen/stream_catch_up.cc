/*
 * Brings the outbox up to date at start with what the store gained after the last saved mark.
 * catch_up reads the trap log and the index beyond the mark, queues each document a log line names
 * and then the line itself, and writes index lines that are missing. After an unclean stop it then
 * removes documents that no log line names, so the log has to be read in full first. The mark is
 * kept as one JSON object, checked field by field when read back. Trouble with a single document
 * or message is counted in CatchUp and does not stop the run.
 */
#include "platform/trell/listen/stream_catch_up.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "host/log.h"
#include "platform/store/hex_text.h"
#include "platform/store/jsonl_file.h"
#include "platform/store/replace_file.h"
#include "platform/store/store_index.h"
#include "platform/store/trap_log.h"
#include "platform/store/trellcollect.h"
#include "platform/trell/publish/nats_publisher.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

// Relative to the store, like the three names below.
constexpr char kMark[] = "outbox/queued";
constexpr char kTrapLog[] = "traps.jsonl";
constexpr char kIndex[] = "index.jsonl";
constexpr char kShards[] = "traps";  // where the listener's documents go
// A file rewritten since the mark: its lines from this long before the
// mark on are taken as beyond it (a trap may wait in the queue that long
// before its line is written).
constexpr int64_t kRewrittenMargin = 10 * 60 * 1000;
// The hours searched for documents named after the mark: from an hour
// before it (a clock set back) to an hour from now, a month at most.
constexpr int64_t kHour = 3600;
constexpr int64_t kLongestSearch = 31 * 24;

// The keys written here are the ones parse_file demands, so the two have to change together.
nlohmann::json file_json(const MarkedFile& f) {
    return {{"device", f.device}, {"inode", f.inode}, {"size", f.size}};
}

// Reads back what file_json wrote. A missing, negative or fractional field refuses the whole
// object, and *f is filled only after the three fields have passed.
bool parse_file(const nlohmann::json& j, const char* key, MarkedFile* f) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return false;
    for (const char* field : {"device", "inode", "size"}) {
        const auto v = it->find(field);
        if (v == it->end() || !v->is_number_unsigned()) return false;
    }
    f->device = (*it)["device"].get<uint64_t>();
    f->inode = (*it)["inode"].get<uint64_t>();
    f->size = (*it)["size"].get<uint64_t>();
    return true;
}

// The text of STORE/NAME after `marked`, or all of it (*whole) when the file
// is no longer the one marked; "" when there is none.  False with *error
// when it cannot be read.
bool read_beyond(const std::string& store, const char* name, const MarkedFile& marked,
                 std::string* text, bool* whole, std::string* error) {
    const std::string path = store + "/" + name;
    text->clear();
    *whole = false;
    // O_NOFOLLOW refuses a symbolic link in place of the file, and O_NONBLOCK keeps the open from
    // hanging on a FIFO before fstat can reject it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // No file is no error: the caller gets empty text and finds no lines to queue.
        if (errno == ENOENT) return true;
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = path + " is not a regular file";
        return false;
    }
    off_t at = 0;
    // The marked size is an offset only into the same file, and only if that file has not shrunk.
    // Marked at 500 bytes and now 800, it is read from 500 on; replaced, or cut to 300, it is read
    // from 0 with *whole set. With inode 0 in the mark it is read from 0 too, but *whole stays
    // false, so catch_up does not filter its lines by time.
    if (marked.inode != 0 && static_cast<uint64_t>(st.st_dev) == marked.device &&
        static_cast<uint64_t>(st.st_ino) == marked.inode &&
        static_cast<uint64_t>(st.st_size) >= marked.size) {
        at = static_cast<off_t>(marked.size);
    } else {
        // A file made after the mark holds nothing before it.
        *whole = marked.inode != 0;
    }
    char buf[65536];
    for (;;) {
        // Reading by explicit offset needs no seek, and a read broken off by a signal is repeated
        // from the same place.
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    ::close(fd);
    return true;
}

// The whole lines of `text`, a last one cut short left out.
std::vector<std::string> whole_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // "a\nb\nc" gives "a" and "b". A document named only by the cut-off line does not reach the
    // named set in catch_up, so it counts as unlogged there.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// The kind and device address a document's name was made from:
// "<kind>-<address>[-<tag>]-<time>-<pid>-<sequence>.xml".
void name_parts(const std::string& name, const std::string& tag, std::string* kind,
                std::string* address) {
    std::string stem = name.size() > 4 ? name.substr(0, name.size() - 4) : name;
    for (int i = 0; i < 3; ++i) {
        const auto dash = stem.rfind('-');
        if (dash == std::string::npos) break;
        stem.erase(dash);
    }
    // The tag is compared in its sanitized form, and dropped only when something is left in front
    // of it.
    const std::string tagged = "-" + trellcollect::sanitize(tag);
    if (!tag.empty() && stem.size() > tagged.size() &&
        stem.compare(stem.size() - tagged.size(), tagged.size(), tagged) == 0)
        stem.erase(stem.size() - tagged.size());
    // The first dash ends the kind; the rest, further dashes included, is the address. Without a
    // dash the address is empty.
    const auto dash = stem.find('-');
    *kind = stem.substr(0, dash);
    *address = dash == std::string::npos ? "" : stem.substr(dash + 1);
}

// The process and name sequence of a document's name; false when the name
// has none.
bool name_owner(const std::string& name, long* pid, uint64_t* sequence) {
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".xml") != 0) return false;
    const std::string stem = name.substr(0, name.size() - 4);
    const auto last = stem.rfind('-');
    // A dash at position 0 has to be refused here: last - 1 would wrap round and the next search
    // would start from the end again.
    if (last == std::string::npos || last == 0) return false;
    const auto before = stem.rfind('-', last - 1);
    if (before == std::string::npos) return false;
    char* end = nullptr;
    const std::string pid_text = stem.substr(before + 1, last - before - 1);
    const std::string seq_text = stem.substr(last + 1);
    if (pid_text.empty() || seq_text.empty()) return false;
    *pid = std::strtol(pid_text.c_str(), &end, 10);
    // The text must be a number to its end, so "41x" is no process.
    if (*end != '\0') return false;
    *sequence = std::strtoull(seq_text.c_str(), &end, 10);
    return *end == '\0';
}

// Names are gathered before the caller acts on them, so removing files does not disturb a
// directory scan under way. Names that start with a dot are left out, and a directory that cannot
// be scanned gives an empty list.
std::vector<std::string> entries(int dir_fd) {
    std::vector<std::string> out;
    // fdopendir takes over the descriptor and closedir closes it. The duplicate leaves dir_fd open
    // for the caller's openat, unlinkat and fsync.
    const int scan = dup(dir_fd);
    DIR* dir = scan >= 0 ? fdopendir(scan) : nullptr;
    if (dir == nullptr) {
        if (scan >= 0) ::close(scan);
        return out;
    }
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    }
    closedir(dir);
    return out;
}

// Removes the documents `mark`'s listener named after it in the trap
// shards that no line of `named` names.
void remove_unlogged(const std::string& store, const StreamMark& mark,
                     const std::set<std::string>& named, CatchUp* done) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The mark's time is in milliseconds, the search in seconds. A mark of 10:25 starts at 09:25,
    // rounded down to 09:00; if it is now 12:10, the limit is 13:10 and the directories of hours
    // 09 to 13 are searched.
    int64_t from = mark.time / 1000 - kHour;
    from -= from % kHour;
    const int64_t to = std::min(now + kHour, from + kLongestSearch * kHour);
    for (int64_t hour = from; hour <= to; hour += kHour) {
        const std::time_t t = static_cast<std::time_t>(hour);
        struct tm tm;
        // The hour directories are named in UTC.
        gmtime_r(&t, &tm);
        char rel[64];
        std::snprintf(rel, sizeof rel, "%s/%04d%02d%02d%02d", kShards, tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
        const int hour_fd =
            ::open((store + "/" + rel).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // An hour without a directory is passed over.
        if (hour_fd < 0) continue;
        for (const auto& shard : entries(hour_fd)) {
            const int fd =
                openat(hour_fd, shard.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            bool removed = false;
            for (const auto& name : entries(fd)) {
                long pid = 0;
                uint64_t sequence = 0;
                // Only names of the mark's own process with a later sequence qualify. Files of
                // other processes, and those named up to the mark, stay.
                if (!name_owner(name, &pid, &sequence) || pid != mark.pid ||
                    sequence <= mark.sequence)
                    continue;
                // The path is put together as the log's "document" field spells it, relative to
                // the store. A difference in spelling would make a logged document look unlogged
                // and delete it.
                if (named.count(std::string(rel) + "/" + shard + "/" + name) != 0) continue;
                struct stat st;
                // The check does not follow links, so only regular files are removed.
                if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISREG(st.st_mode))
                    continue;
                if (unlinkat(fd, name.c_str(), 0) == 0) {
                    ++done->removed;
                    removed = true;
                }
            }
            // One sync of the directory makes all its removals durable.
            if (removed) fsync(fd);
            ::close(fd);
        }
        ::close(hour_fd);
    }
}

// Queues the document of a trap-log line again, its index line written
// first when `indexed` does not hold it.
void queue_document(const std::string& store, const std::string& path, const std::string& sender,
                    const std::set<std::string>& indexed, Publisher* publisher, CatchUp* done) {
    Publisher::Document d;
    d.file = store + "/" + path;
    d.path = path;
    std::string data, error;
    // A document that cannot be read is counted and left out; catch_up still publishes its log
    // line.
    if (read_store_file(d.file, &data, &error) != 0) {
        ++done->unreadable;
        return;
    }
    name_parts(path.substr(path.rfind('/') + 1), "", &d.kind, &d.address);
    d.agent = sender;
    d.index_kind = "trap";
    d.sha256 = trellcollect::sha256_hex(data);
    d.bytes = data.size();
    // Written before the document is queued. If the index line fails, the document is queued all
    // the same and only the indexed count stays as it was.
    if (indexed.count(path) == 0) {
        trellcollect::Outcome o;
        o.kind = d.kind;
        o.agent = d.address;
        o.path = d.file;
        o.committed = true;
        o.bytes = d.bytes;
        o.sha256 = d.sha256;
        const CallContext context{sender, "", std::chrono::steady_clock::now(), nullptr, "trap"};
        // The context is a local of this block, so the pointer has to be cleared again before the
        // block ends.
        set_call_context(&context);
        const std::string why = append_index_line(o);
        set_call_context(nullptr);
        if (why.empty()) ++done->indexed;
    }
    // An empty string from the publisher means the message was taken; other text is a reason why
    // not.
    if (publisher->publish_document(d).empty()) {
        ++done->documents;
    } else {
        ++done->not_queued;
    }
}

}  // namespace

// The field names and number types here must stay in step with parse_mark, which refuses a mark
// that lacks one of them.
std::string mark_text(const StreamMark& m) {
    nlohmann::json j;
    j["traps"] = file_json(m.traps);
    j["index"] = file_json(m.index);
    j["queued_at"] = m.queued_at;
    j["pid"] = m.pid;
    j["sequence"] = m.sequence;
    j["time"] = m.time;
    j["clean"] = m.clean;
    return j.dump() + "\n";
}

bool parse_mark(const std::string& text, StreamMark* mark) {
    // With exceptions turned off, broken JSON gives a discarded value, which is no object and is
    // refused by the next test.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return false;
    // Filled apart from *mark, so the caller's mark stays untouched when a field is missing or of
    // the wrong type.
    StreamMark m;
    if (!parse_file(j, "traps", &m.traps) || !parse_file(j, "index", &m.index)) return false;
    for (const char* field : {"queued_at", "pid", "sequence", "time"}) {
        const auto v = j.find(field);
        if (v == j.end() || !v->is_number_integer()) return false;
    }
    const auto clean = j.find("clean");
    if (clean == j.end() || !clean->is_boolean()) return false;
    m.queued_at = j["queued_at"].get<int64_t>();
    m.pid = j["pid"].get<long>();
    m.sequence = j["sequence"].get<uint64_t>();
    m.time = j["time"].get<int64_t>();
    m.clean = clean->get<bool>();
    *mark = m;
    return true;
}

// A symbolic link counts as no file, as lstat does not follow it; read_beyond refuses links as
// well.
MarkedFile mark_file(const std::string& store, const char* name) {
    MarkedFile f;
    struct stat st;
    if (lstat((store + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        f.device = static_cast<uint64_t>(st.st_dev);
        f.inode = static_cast<uint64_t>(st.st_ino);
        f.size = static_cast<uint64_t>(st.st_size);
    }
    return f;
}

bool read_mark(const std::string& store, StreamMark* mark, std::string* error) {
    std::string text;
    const std::string path = store + "/" + kMark;
    const int rc = read_store_file(path, &text, error);
    // A store without a mark returns false like a failure does, but with no message composed here.
    if (rc == ENOENT) return false;
    if (rc != 0) {
        // Only a positive code is an errno to put into words; for a negative one *error stays as
        // read_store_file left it.
        if (rc > 0) *error = "cannot read " + path + ": " + std::strerror(rc);
        return false;
    }
    if (!parse_mark(text, mark)) {
        *error = path + " is no mark of the outbox";
        return false;
    }
    return true;
}

bool write_mark(const std::string& store, const StreamMark& mark, std::string* error) {
    return replace_file(store + "/" + kMark, mark_text(mark), 0640, error);
}

// For each line the document goes first, with its index line before it, and the log line follows.
// Removal comes last, once the log has been gone through.
CatchUp catch_up(const std::string& store, const StreamMark& mark, Publisher* publisher) {
    CatchUp done;
    done.after_crash = !mark.clean;
    std::string traps, index, error;
    bool traps_whole = false, index_whole = false;
    // A trap log read whole takes lines from before the mark: their index
    // lines may be before the index's mark, so the index is read whole too.
    if (!read_beyond(store, kTrapLog, mark.traps, &traps, &traps_whole, &error) ||
        !read_beyond(store, kIndex, traps_whole ? MarkedFile() : mark.index, &index, &index_whole,
                     &error)) {
        // Returns before anything is queued or removed. With the log unread, remove_unlogged would
        // take logged documents for unlogged ones. The failure counts as one message not queued,
        // so catch_up_text has something to tell.
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: listen: %s\n",
                   error.c_str());
        ++done.not_queued;
        return done;
    }
    std::set<std::string> indexed;
    for (const auto& line : whole_lines(index)) {
        IndexEntry e;
        if (parse_index_line(line, &e)) indexed.insert(e.path);
    }
    // A mark queued at 12:00:00 gives 11:50:00 here. Times are compared as text below, so the
    // log's "time" field must have the form iso_time gives.
    const std::string since =
        traps_whole ? iso_time(std::chrono::system_clock::time_point(
                          std::chrono::milliseconds(mark.queued_at - kRewrittenMargin)))
                    : std::string();
    std::set<std::string> named;  // the documents the lines read name
    for (const auto& line : whole_lines(traps)) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        const auto document = j.find("document");
        const bool has_document = document != j.end() && document->is_string();
        // Noted before the time test, so documents of lines too old to be queued again are still
        // kept from removal.
        if (has_document) named.insert(document->get<std::string>());
        const auto time = j.find("time");
        // In a log read whole, a line without a time cannot be placed after the mark and is not
        // queued again.
        if (traps_whole &&
            (time == j.end() || !time->is_string() || time->get<std::string>() < since))
            continue;
        // A line without an id has no document queued, but the line itself is still published.
        if (has_document && j.contains("id")) {
            const auto sender = j.find("sender");
            queue_document(
                store, document->get<std::string>(),
                sender != j.end() && sender->is_string() ? sender->get<std::string>() : "", indexed,
                publisher, &done);
        }
        if (publisher->publish_trap_line(line).empty()) {
            ++done.lines;
        } else {
            ++done.not_queued;
        }
    }
    // One sync at the end covers the index lines appended above.
    if (done.indexed > 0) sync_store_index();
    // A clean mark was written with no trap under way, so there is nothing half done to remove.
    if (!mark.clean) remove_unlogged(store, mark, named, &done);
    return done;
}

std::string catch_up_text(const CatchUp& d) {
    // Documents need no test of their own: each belongs to a line, which was added to either lines
    // or not_queued. After a crash the text is given even when the counts are zero.
    if (!d.after_crash && d.lines == 0 && d.not_queued == 0) return "";
    std::string text = d.after_crash ? "after an unclean stop: " : "at start: ";
    text += std::to_string(d.lines) + " trap-log lines and " + std::to_string(d.documents) +
            " documents beyond the outbox's mark queued again, " + std::to_string(d.indexed) +
            " index lines written for documents that had none, " + std::to_string(d.removed) +
            " documents of traps stopped before their trap-log line removed (never indexed nor "
            "published)";
    if (d.unreadable > 0) text += ", " + std::to_string(d.unreadable) + " documents unreadable";
    if (d.not_queued > 0) text += ", " + std::to_string(d.not_queued) + " never queued";
    return text;
}

}  // namespace trell
