/*
 * Keeps the journal of pruned lines: turns records into JSON lines and back, appends or replaces
 * them on disk, and answers whether a given line of a store file is pruned. A record counts only
 * while the file it names still has the same digests at byte 0 and at the recorded offset, so
 * lookups go through names_file and, below it, line_digest. Appending first cuts a torn tail,
 * while reading just ignores one. The parser enforces the ascending, disjoint ranges that
 * in_ranges and the compaction rely on.
 */
#include "platform/store/pruned_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/store/journal_digest.h"
#include "platform/store/jsonl_file.h"
#include "platform/store/replace_file.h"
#include "platform/store/store_files.h"
#include "platform/store/unique_fd.h"

namespace trell {

namespace {

using trellcollect::Fd;

// Bounds both the digest and the read that feeds it, so a line held in memory and the same line
// read from disk give one digest. Another value would make the stored identities of longer lines
// stop matching.
constexpr std::size_t kFirstPart = 4096;

// The whole lines of `text`; a last one without its newline left out,
// its start in *torn_at (text.size() when there is none).
std::vector<std::string> whole_lines(const std::string& text, std::size_t* torn_at) {
    // "a\nb\nc" gives "a" and "b", with *torn_at 4, the start of "c".
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    *torn_at = start;
    return out;
}

}  // namespace

// Extends the last range while the numbers follow on, else opens a new one: 3, 4, 5, 9 gives 3-5
// and 9-9. A repeated or smaller number matches neither branch and is skipped.
std::vector<LineRange> line_ranges(const std::vector<std::size_t>& lines) {
    std::vector<LineRange> out;
    for (const std::size_t l : lines) {
        if (!out.empty() && out.back().second + 1 == l) {
            out.back().second = l;
        } else if (out.empty() || l > out.back().second) {
            out.emplace_back(l, l);
        }
    }
    return out;
}

// Both ends count, so 3-5 and 9-9 make 4 lines.
std::size_t lines_in(const std::vector<LineRange>& ranges) {
    std::size_t n = 0;
    for (const auto& r : ranges) n += r.second - r.first + 1;
    return n;
}

bool in_ranges(const std::vector<LineRange>& ranges, std::size_t line) {
    std::size_t lo = 0, hi = ranges.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (ranges[mid].second < line) {
            lo = mid + 1;
        } else if (ranges[mid].first > line) {
            hi = mid;
        } else {
            return true;
        }
    }
    return false;
}

std::string pruned_line_text(const PrunedLine& line) {
    nlohmann::ordered_json j;
    if (line.removed) {
        j["removed"] = line.run;
        return j.dump() + "\n";
    }
    j["run"] = line.run;
    j["time"] = line.time;
    // Made an object explicitly: a record with no files must give {} and not null, which
    // parse_pruned_line would refuse.
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& f : line.files) {
        nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
        // A single line as its number, a run of them as [first, last].
        for (const auto& r : f.lines)
            ranges.push_back(r.first == r.second
                                 ? nlohmann::ordered_json(r.first)
                                 : nlohmann::ordered_json::array({r.first, r.second}));
        files[f.name] = {{"first", f.identity.first},
                         {"at", f.identity.at},
                         {"last", f.identity.last},
                         {"lines", std::move(ranges)}};
    }
    j["files"] = std::move(files);
    j["documents"] = line.documents;
    // Unindented, so the record stays on one line. Bytes that are not valid UTF-8, possible in a
    // path, are replaced rather than making dump throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// On false *line may be partly filled, so callers must not use it.
bool parse_pruned_line(const std::string& text, PrunedLine* line) {
    *line = PrunedLine();
    // With exceptions off, malformed text gives a discarded value, which is no object and fails
    // the next test.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return false;
    if (const auto removed = j.find("removed"); removed != j.end()) {
        if (!removed->is_string()) return false;
        line->run = removed->get<std::string>();
        line->removed = true;
        return true;
    }
    const auto run = j.find("run"), time = j.find("time"), files = j.find("files");
    if (run == j.end() || !run->is_string() || files == j.end() || !files->is_object())
        return false;
    line->run = run->get<std::string>();
    if (time != j.end() && time->is_string()) line->time = time->get<std::string>();
    for (const auto& [name, f] : files->items()) {
        PrunedFile pf;
        pf.name = name;
        if (!f.is_object()) return false;
        const auto first = f.find("first"), at = f.find("at"), last = f.find("last"),
                   lines = f.find("lines");
        // The unsigned test also refuses a negative offset, which could not be read from.
        if (first == f.end() || !first->is_string() || at == f.end() || !at->is_number_unsigned() ||
            last == f.end() || !last->is_string() || lines == f.end() || !lines->is_array())
            return false;
        pf.identity.first = first->get<std::string>();
        pf.identity.at = at->get<int64_t>();
        pf.identity.last = last->get<std::string>();
        for (const auto& r : *lines) {
            if (r.is_number_unsigned()) {
                pf.lines.emplace_back(r.get<std::size_t>(), r.get<std::size_t>());
            } else if (r.is_array() && r.size() == 2 && r[0].is_number_unsigned() &&
                       r[1].is_number_unsigned() &&
                       r[0].get<std::size_t>() <= r[1].get<std::size_t>()) {
                pf.lines.emplace_back(r[0].get<std::size_t>(), r[1].get<std::size_t>());
            } else {
                return false;
            }
            // Line numbers start at 1 and each range must begin after the one before: after [3,
            // 5], 5 is refused and 6 accepted. compact_journal indexes by line - 1, so a 0 must
            // not get through.
            if (pf.lines.back().first == 0 ||
                (pf.lines.size() > 1 &&
                 pf.lines[pf.lines.size() - 2].second >= pf.lines.back().first))
                return false;
        }
        line->files.push_back(std::move(pf));
    }
    // Documents are optional, and entries that are not strings are skipped without failing the
    // record.
    if (const auto docs = j.find("documents"); docs != j.end() && docs->is_array())
        for (const auto& d : *docs)
            if (d.is_string()) line->documents.push_back(d.get<std::string>());
    return true;
}

std::string line_digest(const std::string& line_and_more) {
    std::string part = line_and_more.substr(0, kFirstPart);
    const auto nl = part.find('\n');
    // The newline stays in, so a torn "x" and a finished "x\n" have different digests.
    if (nl != std::string::npos) part.resize(nl + 1);
    return journal_digest(part);
}

namespace {

// The digest of the line of `fd` that starts at `at`; false when it
// cannot be read.
bool digest_at(int fd, int64_t at, std::string* digest) {
    std::string part(kFirstPart, '\0');
    ssize_t n;
    do {
        // pread leaves the descriptor's offset alone. At or past the end it returns 0, which gives
        // the digest of an empty string and not a failure.
        n = pread(fd, &part[0], part.size(), static_cast<off_t>(at));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    part.resize(static_cast<std::size_t>(n));
    *digest = line_digest(part);
    return true;
}

}  // namespace

bool journal_identity(int fd, int64_t at, JournalIdentity* id) {
    id->at = at;
    return digest_at(fd, 0, &id->first) && digest_at(fd, at, &id->last);
}

// A file that cannot be read counts as a different one.
bool names_file(int fd, const JournalIdentity& id) {
    JournalIdentity now;
    return journal_identity(fd, id.at, &now) && now == id;
}

bool read_pruned_journal(const std::string& dir, std::vector<PrunedLine>* lines,
                         std::string* error) {
    lines->clear();
    const std::string path = dir + "/" + kPrunedJournal;
    std::string text;
    const int rc = read_store_file(path, &text, error);
    if (rc == ENOENT) return true;
    if (rc != 0) {
        // Only a positive rc is an errno to describe here; otherwise *error is left as the call
        // above gave it.
        if (rc > 0) *error = "cannot read " + path + ": " + std::strerror(rc);
        return false;
    }
    std::size_t torn = 0;
    for (const auto& l : whole_lines(text, &torn)) {
        PrunedLine p;
        // A line that does not parse is passed over, so it cannot hide the records around it.
        if (parse_pruned_line(l, &p)) lines->push_back(std::move(p));
    }
    return true;
}

bool append_pruned_line(int dir_fd, const std::string& dir, const PrunedLine& line,
                        std::string* error) {
    const std::string path = dir + "/" + kPrunedJournal;
    struct stat before;
    // Has to be asked before the open, since O_CREAT would make the file exist either way.
    const bool existed = fstatat(dir_fd, kPrunedJournal, &before, AT_SYMLINK_NOFOLLOW) == 0;
    Fd fd(openat(dir_fd, kPrunedJournal, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "cannot write " + path + ": " +
                 (fd.fd < 0 ? std::strerror(errno) : "not a regular file");
        return false;
    }
    // A line a crash cut short is no record: cut it off before adding one.
    std::string text;
    if (!trellcollect::read_whole(fd.fd, &text)) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::size_t torn = 0;
    whole_lines(text, &torn);
    // The end of the last whole line: with 100 bytes of whole lines and 20 torn ones the file is
    // cut to 100, and the new record starts there.
    const off_t end = static_cast<off_t>(torn);
    int err = 0;
    if (end != st.st_size && ftruncate(fd.fd, end) != 0) err = errno;
    // The write must start at `end`, wherever reading left the offset.
    if (err == 0 && lseek(fd.fd, end, SEEK_SET) < 0) err = errno;
    if (err == 0) err = write_all(fd.fd, pruned_line_text(line));
    if (err == 0 && fdatasync(fd.fd) != 0) err = errno;
    // A new file's name is an entry in the directory, which needs its own sync to survive a crash.
    if (err == 0 && !existed && fsync(dir_fd) != 0) err = errno;
    if (err != 0) {
        // What was written of it goes: the file ends as it began.
        if (ftruncate(fd.fd, end) == 0) fdatasync(fd.fd);
        *error = "cannot write " + path + ": " + std::strerror(err);
        return false;
    }
    return true;
}

bool replace_pruned_journal(const std::string& dir, const std::vector<PrunedLine>& lines,
                            std::string* error) {
    const std::string path = dir + "/" + kPrunedJournal;
    if (lines.empty()) {
        // A journal that is already absent is as good as removed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            *error = "cannot remove " + path + ": " + std::strerror(errno);
            return false;
        }
        const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
            // Best effort: the removal has been done, so a failed sync is not reported.
            fsync(d);
            ::close(d);
        }
        return true;
    }
    std::string text;
    for (const auto& l : lines) text += pruned_line_text(l);
    return replace_file(path, text, 0644, error);
}

// Splits `path` into the store directory and the name that records use. A file or journal that
// cannot be read gives false, so the line counts as not pruned.
bool journal_line_pruned(const std::string& path, std::size_t line) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) return false;
    std::vector<PrunedLine> lines;
    std::string error;
    if (!read_pruned_journal(dir, &lines, &error)) return false;
    // The range test comes before names_file, which reads from the file twice.
    for (const auto& l : lines)
        for (const auto& f : l.files)
            if (f.name == name && in_ranges(f.lines, line) && names_file(fd.fd, f.identity))
                return true;
    return false;
}

}  // namespace trell
