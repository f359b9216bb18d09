#include "platform/store/store_prune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "host/log.h"
#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/journal/journal_prune.h"
#include "platform/store/jsonl_rewrite.h"
#include "platform/store/store_files.h"
#include "platform/store/store_index_reader.h"
#include "platform/store/store_shards.h"
#include "platform/store/unique_fd.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trelllog/utc_time.h"

namespace trell {

namespace {

using Clock = std::chrono::system_clock;

constexpr char kIndex[] = "index.jsonl";
constexpr char kTraps[] = "traps.jsonl";
constexpr char kLatest[] = "latest";
// A document no index line names may be one being committed right now.
constexpr std::chrono::hours kUnindexedGrace{1};

using trellcollect::Fd;
using trelllog::parse_utc;

bool stem_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// The last component of a store path.
std::string base_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool all_digits(const std::string& s, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The documents the links under latest/ name ("../NAME").
std::set<std::string> latest_targets(int dir_fd) {
    std::set<std::string> out;
    const int fd = openat(dir_fd, kLatest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return out;
    }
    while (const dirent* e = readdir(d)) {
        char buf[4096];
        const ssize_t n = readlinkat(dirfd(d), e->d_name, buf, sizeof buf);
        if (n <= 3) continue;
        const std::string target(buf, static_cast<std::size_t>(n));
        if (target.compare(0, 3, "../") == 0) out.insert(target.substr(3));
    }
    closedir(d);
    return out;
}

// A line of the index: its entry and its time.
struct IndexLine {
    std::size_t number;
    IndexEntry entry;
    Clock::time_point time;
};

using TargetKey = std::tuple<std::string, std::string, std::string>;

// The documents the index keeps and leaves out, decided on its lines.
struct IndexPlan {
    std::set<std::string> named;     // every document a line names
    std::set<std::string> kept;      // documents a kept line names
    std::set<std::string> kept_old;  // of those, older than the cutoff
    std::set<std::string> doomed;    // documents only lines left out name
};

void choose_index_lines(const std::vector<std::string>& lines, std::vector<bool>* drop,
                        const PrunePolicy& policy, const std::set<std::string>& latest,
                        IndexPlan* plan) {
    *plan = IndexPlan();
    std::map<TargetKey, std::vector<IndexLine>> targets;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        IndexEntry e;
        // A line that is not an index line is not ours to judge: it stays.
        if (lines[i].empty() || !parse_index_line(lines[i], &e)) continue;
        plan->named.insert(e.path);
        Clock::time_point t;
        std::string stem;
        if (!parse_utc(e.collected_at, &t) && !document_name_time(base_of(e.path), &t, &stem)) {
            plan->kept.insert(e.path);  // of no known age
            continue;
        }
        TargetKey key{e.kind, e.name.empty() ? e.agent : e.name, e.tag};
        targets[key].push_back(IndexLine{i, std::move(e), t});
    }
    const std::size_t keep_last = std::max(1u, policy.keep_last);
    std::set<std::string> left_out;
    for (auto& [key, entries] : targets) {
        // Newest first; of lines of one time, the later one.
        std::sort(entries.begin(), entries.end(), [](const IndexLine& a, const IndexLine& b) {
            return a.time != b.time ? a.time > b.time : a.number > b.number;
        });
        for (std::size_t rank = 0; rank < entries.size(); ++rank) {
            const IndexLine& l = entries[rank];
            const bool old = l.time < policy.cutoff;
            if (!old || rank < keep_last || latest.count(l.entry.path) > 0) {
                plan->kept.insert(l.entry.path);
                if (old) plan->kept_old.insert(l.entry.path);
            } else {
                (*drop)[l.number] = true;
                left_out.insert(l.entry.path);
            }
        }
    }
    for (const auto& path : left_out)
        if (plan->kept.count(path) == 0) plan->doomed.insert(path);
}

// Trap log lines from before the cutoff go, except those of a document
// that stays though it is older.
void choose_trap_lines(const std::vector<std::string>& lines, std::vector<bool>* drop,
                       const PrunePolicy& policy, const std::set<std::string>& kept_old) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i], nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        const auto time = j.find("time");
        Clock::time_point t;
        if (time == j.end() || !time->is_string() || !parse_utc(time->get<std::string>(), &t))
            continue;
        if (t >= policy.cutoff) continue;
        const auto doc = j.find("document");
        if (doc != j.end() && doc->is_string() && kept_old.count(doc->get<std::string>()) > 0)
            continue;
        (*drop)[i] = true;
    }
}

// What removing the document `name` comes to.
enum class Removal { kRemoved, kGone, kLeft, kFailed };

Removal remove_document(int store_fd, const std::string& shown, const std::string& path,
                        bool dry_run, std::vector<std::string>* failures) {
    // A document in a shard is reached through its directories, none of
    // them a link.
    std::string name;
    Fd dir(open_entry_directory(store_fd, path, &name));
    if (dir.fd < 0) {
        if (errno == ENOENT) return Removal::kGone;
        if (errno == EINVAL || errno == ELOOP || errno == ENOTDIR) return Removal::kLeft;
        failures->push_back("cannot remove " + shown + "/" + path + ": " + std::strerror(errno));
        return Removal::kFailed;
    }
    const int dir_fd = dir.fd;
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Removal::kGone;
        failures->push_back("cannot remove " + shown + "/" + path + ": " + std::strerror(errno));
        return Removal::kFailed;
    }
    Clock::time_point t;
    std::string stem;
    // Only what the store made: a regular file under a document's name.
    if (!S_ISREG(st.st_mode) || !document_name_time(name, &t, &stem)) return Removal::kLeft;
    if (dry_run) return Removal::kRemoved;
    if (unlinkat(dir_fd, name.c_str(), 0) == 0) return Removal::kRemoved;
    if (errno == ENOENT) return Removal::kGone;
    failures->push_back("cannot remove " + shown + "/" + path + ": " + std::strerror(errno));
    return Removal::kFailed;
}

void count_removal(Removal r, bool unindexed, PruneResult* result) {
    if (r == Removal::kRemoved) {
        ++result->documents;
        if (unindexed) ++result->unindexed;
    } else if (r == Removal::kLeft) {
        ++result->left;
    }
}

// The documents no index line names that may go: older than the cutoff
// (and than the grace of a commit under way), named by no latest link, and
// not the newest document of their name's stem among those that stay.
std::vector<std::string> unindexed_to_remove(const std::vector<std::string>& names,
                                             const IndexPlan& plan,
                                             const std::set<std::string>& latest,
                                             Clock::time_point before) {
    struct Named {
        std::string name;
        Clock::time_point time;
    };
    std::map<std::string, Named> newest;  // by stem
    std::vector<Named> candidates;
    std::map<std::string, std::string> stem_of;
    for (const auto& name : names) {
        Clock::time_point t;
        std::string stem;
        const std::string base = base_of(name);
        if (base.empty() || base[0] == '.' || !document_name_time(base, &t, &stem)) continue;
        if (plan.doomed.count(name) > 0) continue;
        auto [it, fresh] = newest.emplace(stem, Named{name, t});
        if (!fresh && (t > it->second.time || (t == it->second.time && name > it->second.name)))
            it->second = Named{name, t};
        if (plan.named.count(name) == 0 && latest.count(name) == 0 && t < before) {
            candidates.push_back(Named{name, t});
            stem_of[name] = stem;
        }
    }
    std::vector<std::string> out;
    for (const auto& c : candidates)
        if (newest[stem_of[c.name]].name != c.name) out.push_back(c.name);
    std::sort(out.begin(), out.end());
    return out;
}

// Removes the documents `doomed` and `unindexed` (no index line names
// them) from the store `dir` open as `dir_fd`, counting each in `result`,
// and flushes the store's directory once any went.
void remove_documents(int dir_fd, const std::string& dir, const std::set<std::string>& doomed,
                      const std::vector<std::string>& unindexed, bool dry_run,
                      PruneResult* result) {
    for (const auto& name : doomed)
        count_removal(remove_document(dir_fd, dir, name, dry_run, &result->failures), false,
                      result);
    for (const auto& name : unindexed)
        count_removal(remove_document(dir_fd, dir, name, dry_run, &result->failures), true, result);
    if (!dry_run && (result->documents > 0) && fsync(dir_fd) != 0)
        result->failures.push_back("cannot sync " + dir + ": " + std::strerror(errno));
}

// Flushes each shard directory of the store `dir` (open as `dir_fd`) that
// one of `doomed` and `unindexed` was removed from, once.
void sync_shards_left(int dir_fd, const std::string& dir, const std::set<std::string>& doomed,
                      const std::vector<std::string>& unindexed, PruneResult* result) {
    std::set<std::string> shards;
    for (const auto& path : doomed)
        if (path.find('/') != std::string::npos) shards.insert(path.substr(0, path.rfind('/')));
    for (const auto& path : unindexed)
        if (path.find('/') != std::string::npos) shards.insert(path.substr(0, path.rfind('/')));
    for (const auto& shard : shards) {
        std::string name;
        Fd fd(open_entry_directory(dir_fd, shard + "/x", &name));
        if (fd.fd >= 0 && fsync(fd.fd) != 0)
            result->failures.push_back("cannot sync " + dir + "/" + shard + ": " +
                                       std::strerror(errno));
    }
}

// Brings the catalogue of the store `dir` up to the journals rewritten, in
// one transaction: the rows of the lines left out go with them.  A failure
// is logged as a warning.
void catch_up_catalogue(const std::string& dir) {
    StoreCatalogue catalogue(dir);
    std::string why;
    if (!catalogue.open(&why) || !catalogue.catch_up(&why))
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n", why.c_str());
}

}  // namespace

bool document_name_time(const std::string& name, Clock::time_point* t, std::string* stem) {
    // <stem>-YYYYMMDDTHHMMSS.mmmZ-<pid>-<sequence>.xml
    constexpr std::size_t kStamp = 20;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".xml") != 0 || name[0] == '.')
        return false;
    const std::size_t end = name.size() - 4;
    const auto seq_dash = name.rfind('-', end - 1);
    if (seq_dash == std::string::npos || !all_digits(name, seq_dash + 1, end)) return false;
    const auto pid_dash = seq_dash == 0 ? std::string::npos : name.rfind('-', seq_dash - 1);
    if (pid_dash == std::string::npos || !all_digits(name, pid_dash + 1, seq_dash)) return false;
    if (pid_dash < kStamp + 2 || name[pid_dash - kStamp - 1] != '-') return false;
    const std::size_t at = pid_dash - kStamp;
    const std::string stamp = name.substr(at, kStamp);
    if (!all_digits(stamp, 0, 8) || stamp[8] != 'T' || !all_digits(stamp, 9, 15) ||
        stamp[15] != '.' || !all_digits(stamp, 16, 19) || stamp[19] != 'Z')
        return false;
    const std::string base = name.substr(0, at - 1);
    if (base.empty() || !std::all_of(base.begin(), base.end(), stem_char)) return false;
    const std::string iso = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" +
                            stamp.substr(6, 2) + "T" + stamp.substr(9, 2) + ":" +
                            stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "." +
                            stamp.substr(16, 3) + "Z";
    if (!parse_utc(iso, t)) return false;
    *stem = base;
    return true;
}

bool prune_store(const std::string& dir, const PrunePolicy& policy, PruneResult* result) {
    *result = PruneResult();
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd < 0) {
        result->failures.push_back("no store directory " + dir + ": " + std::strerror(errno));
        return false;
    }
    // What a rewrite cut short left: its temporary file.
    if (!policy.dry_run) trellcollect::remove_orphans(dir_fd.fd, dir);
    const std::set<std::string> latest = latest_targets(dir_fd.fd);

    // The index first: once its lines are gone, the documents can go.
    IndexPlan plan;
    RewriteResult rewritten;
    std::string error;
    const LineChooser index_chooser = [&](const std::vector<std::string>& lines,
                                          std::vector<bool>* drop) {
        choose_index_lines(lines, drop, policy, latest, &plan);
    };
    if (!rewrite_jsonl(dir_fd.fd, dir, kIndex, index_chooser, policy.dry_run, &rewritten, &error)) {
        result->failures.push_back(error);
        return false;
    }
    result->index_lines = rewritten.dropped;
    result->kept = plan.kept.size();
    result->kept_old = plan.kept_old.size();

    std::vector<std::string> names;
    if (!list_store_entries(dir_fd.fd, &names)) {
        result->failures.push_back("cannot list " + dir + ": " + std::strerror(errno));
        return false;
    }
    const auto now = Clock::now();
    const auto unindexed =
        unindexed_to_remove(names, plan, latest, std::min(policy.cutoff, now - kUnindexedGrace));

    const LineChooser trap_chooser = [&](const std::vector<std::string>& lines,
                                         std::vector<bool>* drop) {
        choose_trap_lines(lines, drop, policy, plan.kept_old);
    };
    if (!rewrite_jsonl(dir_fd.fd, dir, kTraps, trap_chooser, policy.dry_run, &rewritten, &error)) {
        // The documents stay, without index lines: a later run removes them.
        result->failures.push_back(error);
        return false;
    }
    result->trap_lines = rewritten.dropped;

    remove_documents(dir_fd.fd, dir, plan.doomed, unindexed, policy.dry_run, result);
    if (!policy.dry_run) sync_shards_left(dir_fd.fd, dir, plan.doomed, unindexed, result);
    // The trap journal's segments of hours well past whose documents are
    // pruned or stand as files, then the shards emptied by this run or an
    // earlier one, once their hour is well past: no writer uses them any
    // more.
    result->journal_segments =
        prune_journal(dir, std::min(policy.cutoff, now - std::chrono::hours(2)), plan.kept,
                      policy.dry_run, &result->failures);
    if (!policy.dry_run)
        remove_empty_shards(dir_fd.fd, dir, std::min(policy.cutoff, now - std::chrono::hours(2)),
                            &result->failures);
    if (!policy.dry_run) catch_up_catalogue(dir);
    return result->failures.empty();
}

}  // namespace trell
