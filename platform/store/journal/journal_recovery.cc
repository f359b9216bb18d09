/*
 * Brings a store back in step with its journal at the start, and leaves a checkpoint so that a
 * later start reads less. recover_journal locks the segments it can get, read_segment collects
 * their records past the checkpoint, and mend compares these with the trap log, the index and the
 * document files and writes what is lacking. write_checkpoint then notes how far the segments, the
 * log and the index reach. Whatever the checkpoint does not cover is read from its beginning, so a
 * lost checkpoint costs time and not records.
 */
#include "platform/store/journal/journal_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "platform/store/jsonl_file.h"
#include "platform/store/replace_file.h"
#include "platform/store/trellcollect.h"

namespace trell {

namespace {

constexpr char kTrapLog[] = "traps.jsonl";
constexpr char kIndex[] = "index.jsonl";

// A store file as the checkpoint saw it.
struct FileMark {
    // Zeros stand for a file that is missing or not a regular one; such a mark fits no real file,
    // so members_after then reads from the start.
    unsigned long long dev = 0, ino = 0, size = 0;
};

struct Checkpoint {
    // The key is the segment's path relative to the store, the same text that write_checkpoint
    // writes and recover_journal looks up.
    std::map<std::string, unsigned long long> segments;  // name: size applied
    FileMark log, index;
};

FileMark mark_of(const std::string& path) {
    FileMark m;
    struct stat st;
    // lstat, so that a symbolic link gets the zero mark and is not followed.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        m.dev = st.st_dev;
        m.ino = st.st_ino;
        m.size = static_cast<unsigned long long>(st.st_size);
    }
    return m;
}

// Lines: "segment RELATIVE SIZE", "file NAME DEV INO SIZE"; from the
// newest hour that has one.
Checkpoint read_checkpoint(const std::string& dir, const std::vector<JournalSegment>& segments) {
    Checkpoint c;
    std::string text;
    // Walks back from the newest hour until a checkpoint with text in it turns up; an hour with
    // several segments is simply tried again.
    for (auto s = segments.rbegin(); s != segments.rend() && text.empty(); ++s) {
        const std::string path = dir + "/" + journal_directory(s->hour) + "/" + kJournalCheckpoint;
        std::string error;
        read_store_file(path, &text, &error);
    }
    std::istringstream in(text);
    std::string what, name;
    while (in >> what >> name) {
        if (what == "segment") {
            unsigned long long size = 0;
            // A size that cannot be read leaves the stream failed, which ends the loop; the
            // segments after it count as unknown and are read whole.
            if (in >> size) c.segments[name] = size;
        } else if (what == "file") {
            FileMark m;
            if (!(in >> m.dev >> m.ino >> m.size)) break;
            (name == kTrapLog ? c.log : c.index) = m;
        }
    }
    return c;
}

// The value of `key` of every line of DIR/NAME after `from` octets (the
// whole file when it is no longer the one of `mark`).
std::unordered_set<std::string> members_after(const std::string& path, const FileMark& mark,
                                              const char* key) {
    std::unordered_set<std::string> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st;
    off_t from = 0;
    // Device and inode show that it is the same file, the size that it has not been cut since.
    // With a mark of 1000 octets, a file of 1500 is read from 1000 and one of 800 from 0.
    if (fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == mark.dev &&
        static_cast<unsigned long long>(st.st_ino) == mark.ino &&
        static_cast<unsigned long long>(st.st_size) >= mark.size)
        from = static_cast<off_t>(mark.size);
    std::string text;
    char buf[1 << 16];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, from)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        from += n;
    }
    ::close(fd);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string value = line_member(text.substr(at, end - at), key);
        // Lines without the member add nothing, so the set never holds an empty value.
        if (!value.empty()) out.insert(value);
        at = end + 1;
    }
    return out;
}

// One segment opened and held for the start.
struct HeldSegment {
    std::string name;  // relative to the store
    // Carries the lock. The struct does not close it; recover_journal does, once the mending is
    // over.
    int fd = -1;
};

// Reads the records of segment `s` from `from`, cutting a torn tail.
void read_segment(const HeldSegment& s, unsigned long long from, const std::string& dir,
                  std::vector<JournalEntry>* entries, JournalRecovery* r) {
    struct stat st;
    if (fstat(s.fd, &st) != 0) return;
    const auto size = static_cast<unsigned long long>(st.st_size);
    if (from > size) from = 0;  // not the segment the checkpoint saw
    // Only the part past `from` is loaded, so `from` must be the start of a record. Offsets in
    // `data` are relative to it: with from 4096 and a torn record at 300, the file is cut to 4396.
    std::string data(size - from, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n =
            pread(s.fd, &data[got], data.size() - got, static_cast<off_t>(from + got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    // Counts each segment looked at, even one with no new record.
    ++r->segments;
    std::size_t at = 0;
    for (;;) {
        JournalEntry e;
        std::size_t used = 0;
        const RecordRead read = read_journal_record(data.data() + at, data.size() - at, &e, &used);
        if (read == RecordRead::End) break;
        if (read == RecordRead::Torn) {
            // Written by a round that never finished: no trap of it was
            // acknowledged.
            ++r->torn;
            r->cut_octets += data.size() - at;
            if (ftruncate(s.fd, static_cast<off_t>(from + at)) != 0 || fdatasync(s.fd) != 0)
                r->failures.push_back("cannot cut " + dir + "/" + s.name + ": " +
                                      std::strerror(errno));
            break;
        }
        ++r->records;
        entries->push_back(std::move(e));
        at += used;
    }
}

// Writes what the records hold and the store lacks.
void mend(const std::string& dir, const std::vector<JournalEntry>& entries, const Checkpoint& c,
          bool write_files, JournalRecovery* r) {
    // It is enough to look past the marks: the checkpoint notes segment sizes and file sizes
    // together, so a record after the one has its lines, if they were written, after the other.
    const auto ids = members_after(dir + "/" + kTrapLog, c.log, "id");
    const auto paths = members_after(dir + "/" + kIndex, c.index, "path");
    std::unordered_set<std::string> cancelled;
    // A pass of its own before any writing, since a cancel record comes after its trap and may lie
    // in a later segment.
    for (const auto& e : entries)
        if (e.log_line.compare(0, sizeof kCancelLine - 1, kCancelLine) == 0)
            cancelled.insert(
                e.log_line.substr(sizeof kCancelLine - 1, e.log_line.size() - sizeof kCancelLine));
    std::string log_lines, index_lines;
    for (const auto& e : entries) {
        if (e.log_line.compare(0, sizeof kCancelLine - 1, kCancelLine) == 0 ||
            cancelled.count(line_member(e.log_line, "id")) > 0)
            continue;
        for (const auto& d : e.documents) {
            if (write_files && d.bytes != nullptr) {
                struct stat st;
                const std::string path = dir + "/" + d.path;
                // Only the length is compared. A file of 0 octets where the record holds 900 is
                // written again; one as long or longer is left alone.
                if (lstat(path.c_str(), &st) != 0 ||
                    static_cast<std::size_t>(st.st_size) < d.bytes->size()) {
                    const std::string why = trellcollect::write_document(d.path, *d.bytes);
                    if (why.empty()) {
                        ++r->files;
                    } else {
                        r->failures.push_back("cannot write " + path + ": " + why);
                    }
                }
            }
            // Checked apart from the file: a document can be there while its index line was lost,
            // or the other way round.
            if (paths.count(line_member(d.index_line, "path")) == 0) {
                index_lines += d.index_line;
                ++r->index_lines;
            }
        }
        // The ids come from the trap log itself, so a trap whose line got there before the crash
        // is not logged a second time.
        if (ids.count(line_member(e.log_line, "id")) == 0) {
            log_lines += e.log_line;
            ++r->log_lines;
        }
    }
    // The files first, then the lines that name them.
    if (r->files > 0 && !flush_filesystem(dir))
        r->failures.push_back("cannot flush " + dir + ": " + std::strerror(errno));
    // The index is appended and synced before the trap log. A failure with one file is noted and
    // the other is still tried.
    const std::pair<const char*, const std::string*> files[] = {{kIndex, &index_lines},
                                                                {kTrapLog, &log_lines}};
    for (const auto& f : files) {
        if (f.second->empty()) continue;
        JsonlFile file(f.first);
        std::string error;
        if (!file.open(dir, &error)) {
            r->failures.push_back(error);
            continue;
        }
        const JsonlResult written = file.append(*f.second, JsonlFile::Wait::Synced);
        if (!written.ok()) r->failures.push_back(written.warning);
    }
}

}  // namespace

bool flush_filesystem(const std::string& dir) {
    // syncfs takes any descriptor on the filesystem, so the directory's own will do, and the
    // document files need not be opened one by one.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = fd >= 0 && syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    return flushed;
}

std::string journal_recovery_text(const JournalRecovery& r, const std::string& dir) {
    // Records that were read but needed no mending give no text; only a cut, a rewrite or a
    // failure is worth a message.
    if (r.torn == 0 && r.log_lines == 0 && r.index_lines == 0 && r.files == 0 && r.failures.empty())
        return std::string();
    std::string out = "trap journal in " + dir + "/traps: " + std::to_string(r.records) +
                      " records read after the last clean stop";
    if (r.torn > 0)
        out += "; a tail torn by a crash cut from " + std::to_string(r.torn) + " segment" +
               (r.torn == 1 ? "" : "s") + " (" + std::to_string(r.cut_octets) +
               " octets, never acknowledged)";
    out += "; written again: " + std::to_string(r.log_lines) + " trap-log lines, " +
           std::to_string(r.index_lines) + " index lines, " + std::to_string(r.files) +
           " document files";
    for (const auto& f : r.failures) out += "; " + f;
    return out;
}

// The lock taken here belongs to an open file and not to a process, so a segment that this same
// process still holds through another descriptor is left out as well. Callers therefore close
// their segments first.
bool write_checkpoint(const std::string& dir) {
    const std::vector<JournalSegment> segments = journal_segments(dir);
    if (segments.empty()) return true;
    std::string text;
    // A segment that cannot be opened, locked or measured gets no line, and the next start reads
    // it from 0.
    for (const auto& s : segments) {
        const int fd =
            ::open((dir + "/" + s.relative()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // A segment another process holds is its own to vouch for.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0)
            text += "segment " + s.relative() + " " + std::to_string(st.st_size) + "\n";
        ::close(fd);
    }
    for (const char* name : {kTrapLog, kIndex}) {
        const FileMark m = mark_of(dir + "/" + name);
        text += std::string("file ") + name + " " + std::to_string(m.dev) + " " +
                std::to_string(m.ino) + " " + std::to_string(m.size) + "\n";
    }
    // Segments come sorted by hour, and ten-digit hours sort as text in order of time, so the last
    // one is the newest.
    const std::string newest = segments.back().hour;
    std::string error;
    if (!replace_file(dir + "/" + journal_directory(newest) + "/" + kJournalCheckpoint, text, 0644,
                      &error))
        return false;
    // Older checkpoints go only after the new one is in place. A crash in between leaves several,
    // and read_checkpoint takes that of the newest hour.
    for (const auto& s : segments)
        if (s.hour != newest)
            ::unlink((dir + "/" + journal_directory(s.hour) + "/" + kJournalCheckpoint).c_str());
    return true;
}

// Meant to run before this process opens a segment for writing, as TrapJournal::open does it.
// Segments are handled from the oldest on, so entries keep that order when their lines are
// appended. Failures are gathered in the report and do not stop the work.
void recover_journal(const std::string& dir, bool write_files, JournalRecovery* recovery) {
    JournalRecovery r;
    const std::vector<JournalSegment> segments = journal_segments(dir);
    const Checkpoint c = read_checkpoint(dir, segments);
    std::vector<HeldSegment> held;
    std::vector<JournalEntry> entries;
    for (const auto& segment : segments) {
        const std::string name = segment.relative();
        HeldSegment s{name, ::open((dir + "/" + name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
        if (s.fd < 0) continue;
        if (flock(s.fd, LOCK_EX | LOCK_NB) != 0) {  // a live writer's
            ::close(s.fd);
            continue;
        }
        const auto known = c.segments.find(name);
        // With 8192 in the checkpoint and a file of 9000 octets, 808 are read; a segment the
        // checkpoint does not name is read whole.
        read_segment(s, known == c.segments.end() ? 0 : known->second, dir, &entries, &r);
        // Kept open, and so locked, until mend is done, so that another process starting on the
        // same store passes these segments over and does not write the same lines.
        held.push_back(s);
    }
    if (!entries.empty()) mend(dir, entries, c, write_files, &r);
    // Unlocked first, so that the checkpoint vouches for them.
    for (const auto& s : held) ::close(s.fd);
    // With no new record and nothing cut, the old checkpoint still holds and is left as it is.
    if (!entries.empty() || r.torn > 0) {
        if (!flush_filesystem(dir)) r.failures.push_back("cannot flush " + dir);
        write_checkpoint(dir);
    }
    if (recovery != nullptr) *recovery = r;
}

}  // namespace trell
