#include "platform/store/prune_compaction.h"

#include <set>

#include "platform/store/jsonl_rewrite.h"

namespace trell {

namespace {

bool is_of(const PrunedFile& f, const std::string& name, const JournalIdentity& id) {
    return f.name == name && f.identity == id;
}

}  // namespace

std::size_t pruned_lines_of(const std::vector<PrunedLine>& records, const std::string& name,
                            const JournalIdentity& id) {
    std::size_t n = 0;
    for (const auto& r : records)
        for (const auto& f : r.files)
            if (is_of(f, name, id)) n += lines_in(f.lines);
    return n;
}

bool compact_journal(int dir_fd, const std::string& dir, const char* name,
                     const JournalIdentity& id, const std::vector<PrunedLine>& records,
                     std::size_t* lines_left_out, std::string* error) {
    *lines_left_out = 0;
    bool same = true;
    const LineChooser choose = [&](const std::vector<std::string>& lines, std::vector<bool>* drop,
                                   int64_t inode) {
        // Under the lock: only the file the records name.
        same = inode == id.inode &&
               first_line_digest(lines.empty() ? std::string() : lines[0] + "\n") == id.first;
        if (!same) return;
        for (const auto& r : records)
            for (const auto& f : r.files) {
                if (!is_of(f, name, id)) continue;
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
                                          const std::vector<PrunedFile>& compacted) {
    std::set<std::string> removed;
    for (const auto& r : records)
        if (r.removed) removed.insert(r.run);
    std::vector<PrunedLine> out;
    std::set<std::string> kept_runs;
    for (const auto& r : records) {
        if (r.removed) continue;
        PrunedLine left = r;
        left.files.clear();
        for (const auto& f : r.files) {
            bool gone = false;
            for (const auto& c : compacted) gone = gone || is_of(f, c.name, c.identity);
            if (!gone) left.files.push_back(f);
        }
        if (left.files.empty() && (left.documents.empty() || removed.count(r.run) > 0)) continue;
        kept_runs.insert(r.run);
        out.push_back(std::move(left));
    }
    for (const auto& r : records)
        if (r.removed && kept_runs.count(r.run) > 0) out.push_back(r);
    return out;
}

}  // namespace trell
