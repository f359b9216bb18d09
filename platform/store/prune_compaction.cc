/*
 * Carries out the line removals that prune only recorded, then shrinks the records to match.
 * pruned_lines_of sorts the recorded parts about one file into live and stale ones by the identity
 * of the file on disk; compact_journal takes the live parts, checks the identity again under the
 * lock and has rewrite_jsonl leave their lines out; without_compacted yields the records still
 * needed. The rewrite has to succeed before the records shrink, or lines already pruned would
 * count as present again.
 */
#include "platform/store/prune_compaction.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/store/jsonl_rewrite.h"
#include "platform/store/unique_fd.h"

namespace trell {

namespace {

// Matches by run and file name alone, which says nothing of whether the file on disk is still the
// one meant.
bool is_part(const std::vector<RecordPart>& parts, const PrunedLine& r, const PrunedFile& f) {
    return std::find(parts.begin(), parts.end(), RecordPart{r.run, f.name}) != parts.end();
}

}  // namespace

std::size_t pruned_lines_of(const std::string& dir, const std::vector<PrunedLine>& records,
                            const std::string& name, std::vector<RecordPart>* parts,
                            std::vector<RecordPart>* stale) {
    parts->clear();
    stale->clear();
    trellcollect::Fd fd(
        ::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A file that cannot be read now says nothing of the parts about it.
    const bool readable = fd.fd >= 0, missing = !readable && errno == ENOENT;
    std::size_t n = 0;
    for (const auto& r : records)
        for (const auto& f : r.files) {
            if (f.name != name) continue;
            if (readable && names_file(fd.fd, f.identity)) {
                n += lines_in(f.lines);
                parts->emplace_back(r.run, f.name);
            } else if (readable || missing) {
                stale->emplace_back(r.run, f.name);
            }
        }
    return n;
}

bool compact_journal(int dir_fd, const std::string& dir, const char* name,
                     const std::vector<PrunedLine>& records, const std::vector<RecordPart>& parts,
                     std::size_t* lines_left_out, std::string* error) {
    *lines_left_out = 0;
    bool same = true;
    const LineChooser choose = [&](const std::vector<std::string>& lines, std::vector<bool>* drop,
                                   int64_t) {
        // Under the lock: only the file the records name, each part's
        // first line and last line taken out where it says.
        const std::string first = line_digest(lines.empty() ? std::string() : lines[0] + "\n");
        // The byte offset of each line, its stripped newline counted back in: lines "ab" and "c"
        // start at 0 and 3.
        std::vector<int64_t> starts(lines.size());
        for (std::size_t i = 0, at = 0; i < lines.size(); at += lines[i].size() + 1, ++i)
            starts[i] = static_cast<int64_t>(at);
        for (const auto& r : records)
            for (const auto& f : r.files) {
                if (f.name != name || !is_part(parts, r, f) || f.lines.empty()) continue;
                const std::size_t last = f.lines.back().second;
                same = same && f.identity.first == first && last <= lines.size() &&
                       starts[last - 1] == f.identity.at &&
                       line_digest(lines[last - 1] + "\n") == f.identity.last;
            }
        // One mismatch spares every line, as `drop` is still all false; the test after
        // rewrite_jsonl turns it into an error.
        if (!same) return;
        for (const auto& r : records)
            for (const auto& f : r.files) {
                if (f.name != name || !is_part(parts, r, f)) continue;
                for (const auto& range : f.lines)
                    for (std::size_t l = range.first; l <= range.second && l <= lines.size(); ++l)
                        (*drop)[l - 1] = true;
            }
    };
    RewriteResult rewritten;
    if (!rewrite_jsonl(dir_fd, dir, name, choose, false, &rewritten, error)) return false;
    if (!same) {
        *error = "cannot compact " + dir + "/" + name + ": it was replaced while being pruned";
        return false;
    }
    *lines_left_out = rewritten.dropped;
    return true;
}

std::vector<PrunedLine> without_compacted(const std::vector<PrunedLine>& records,
                                          const std::vector<RecordPart>& done) {
    // Gathered first, since a run's removal word can stand after its record.
    std::set<std::string> removed;
    for (const auto& r : records)
        if (r.removed) removed.insert(r.run);
    std::vector<PrunedLine> out;
    std::set<std::string> kept_runs;
    for (const auto& r : records) {
        if (r.removed) continue;
        PrunedLine left = r;
        left.files.clear();
        for (const auto& f : r.files)
            if (!is_part(done, r, f)) left.files.push_back(f);
        // A record with no file left stays while its documents are not known to be removed, so
        // they are not forgotten.
        if (left.files.empty() && (left.documents.empty() || removed.count(r.run) > 0)) continue;
        kept_runs.insert(r.run);
        out.push_back(std::move(left));
    }
    // A removal word lasts only as long as its run's record.
    for (const auto& r : records)
        if (r.removed && kept_runs.count(r.run) > 0) out.push_back(r);
    return out;
}

}  // namespace trell
