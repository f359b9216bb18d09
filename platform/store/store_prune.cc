#include "platform/store/store_prune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "host/log.h"
#include "platform/store/catalogue/prune_choice.h"
#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/journal/journal_prune.h"
#include "platform/store/prune_compaction.h"
#include "platform/store/pruned_journal.h"
#include "platform/store/run_journal.h"
#include "platform/store/store_files.h"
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
                                             const std::set<std::string>& doomed,
                                             const std::function<bool(const std::string&)>& named,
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
        if (doomed.count(name) > 0) continue;
        auto [it, fresh] = newest.emplace(stem, Named{name, t});
        if (!fresh && (t > it->second.time || (t == it->second.time && name > it->second.name)))
            it->second = Named{name, t};
        if (latest.count(name) == 0 && t < before && !named(name)) {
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

namespace {

// A run's name in pruned.jsonl: its time and process.
std::string run_name(Clock::time_point now) {
    return trelllog::format_utc(now) + "-" + std::to_string(getpid());
}

// The documents of earlier runs' records not told removed: a crash or a
// failure stopped those runs before they were; their runs in *runs.
std::set<std::string> pending_documents(const std::vector<PrunedLine>& records,
                                        std::vector<std::string>* runs) {
    std::set<std::string> removed, out;
    for (const auto& r : records)
        if (r.removed) removed.insert(r.run);
    for (const auto& r : records) {
        if (r.removed || r.documents.empty() || removed.count(r.run) > 0) continue;
        runs->push_back(r.run);
        out.insert(r.documents.begin(), r.documents.end());
    }
    return out;
}

// The record of what this run takes out.
PrunedLine run_record(const PruneChoice& choice, Clock::time_point now) {
    PrunedLine rec;
    rec.run = run_name(now);
    rec.time = trelllog::format_utc(now);
    if (!choice.index_lines.empty())
        rec.files.push_back(PrunedFile{kIndex, choice.index_id, line_ranges(choice.index_lines)});
    if (!choice.trap_lines.empty())
        rec.files.push_back(PrunedFile{kTraps, choice.traps_id, line_ranges(choice.trap_lines)});
    if (!choice.run_lines.empty())
        rec.files.push_back(PrunedFile{kRunJournal, choice.runs_id, line_ranges(choice.run_lines)});
    rec.documents.assign(choice.doomed.begin(), choice.doomed.end());
    return rec;
}

// Compacts each journal of which `records` take out half the lines or
// more (any, when `asked`); the parts of the records done with, those of
// files gone since a crash cut a compaction short among them.
std::vector<RecordPart> compact_journals(int dir_fd, const std::string& dir, bool asked,
                                         const PruneChoice& choice,
                                         const std::vector<PrunedLine>& records,
                                         PruneResult* result) {
    std::vector<RecordPart> done, stale_ones;
    const struct {
        const char* name;
        int64_t lines;
    } journals[] = {{kIndex, choice.index_total},
                    {kTraps, choice.traps_total},
                    {kRunJournal, choice.runs_total}};
    for (const auto& j : journals) {
        std::vector<RecordPart> parts, stale;
        const std::size_t pruned = pruned_lines_of(dir, records, j.name, &parts, &stale);
        stale_ones.insert(stale_ones.end(), stale.begin(), stale.end());
        if (pruned == 0) continue;
        if (!asked && 2 * static_cast<int64_t>(pruned) < j.lines) continue;
        std::size_t left_out = 0;
        std::string error;
        if (!compact_journal(dir_fd, dir, j.name, records, parts, &left_out, &error)) {
            result->failures.push_back(error);
            continue;
        }
        done.insert(done.end(), parts.begin(), parts.end());
        result->compacted.push_back(j.name);
    }
    done.insert(done.end(), stale_ones.begin(), stale_ones.end());
    return done;
}

// Tells in pruned.jsonl that the documents of `runs` are removed, then
// drops the records left with nothing to tell (their files compacted, their
// documents removed); a failure is only warned about (a later run looks
// at them again).
void tell_removed(int dir_fd, const std::string& dir, const std::vector<std::string>& runs) {
    std::string error;
    for (const auto& run : runs) {
        PrunedLine done;
        done.run = run;
        done.removed = true;
        if (!append_pruned_line(dir_fd, dir, done, &error)) break;
    }
    std::vector<PrunedLine> records;
    if (error.empty() && read_pruned_journal(dir, &records, &error)) {
        const auto left = without_compacted(records, {});
        if (left.size() < records.size()) replace_pruned_journal(dir, left, &error);
    }
    if (!error.empty())
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n", error.c_str());
}

bool refuse(PruneResult* result, const std::string& why) {
    result->failures.push_back(why);
    return false;
}

// The catalogue of `dir` opened and brought level with its journals.
bool level_catalogue(StoreCatalogue& catalogue, const std::string& dir, PruneResult* result) {
    std::string error;
    if (!catalogue.open(&error, false) || !catalogue.catch_up(&error))
        return refuse(result, "cannot prune " + dir + ": " + error);
    struct stat st;
    const bool no_index =
        lstat((dir + "/" + kIndex).c_str(), &st) != 0 && errno == ENOENT;  // nothing indexed
    if (!catalogue.index_error().empty() && !no_index)
        return refuse(result, catalogue.index_error());
    if (!catalogue.traps_error().empty()) return refuse(result, catalogue.traps_error());
    return true;
}

// Removes the documents `doomed` and `unindexed` (no index line names
// them) but those a line written since names (`named`), then the journal
// segments of hours before `before` nothing `named` needs and the shards
// left empty.
void remove_what_goes(int dir_fd, const std::string& dir, const std::set<std::string>& doomed,
                      std::vector<std::string>* unindexed,
                      const std::function<bool(const std::string&)>& named,
                      Clock::time_point before, PruneResult* result) {
    std::set<std::string> going;
    for (const auto& path : doomed)
        if (!named(path)) going.insert(path);
    unindexed->erase(std::remove_if(unindexed->begin(), unindexed->end(), named), unindexed->end());
    remove_documents(dir_fd, dir, going, *unindexed, false, result);
    sync_shards_left(dir_fd, dir, going, *unindexed, result);
    // The trap journal's segments of hours well past whose documents are
    // pruned or stand as files, then the shards emptied by this run or an
    // earlier one, once their hour is well past: no writer uses them any
    // more.
    result->journal_segments = prune_journal(dir, before, named, false, &result->failures);
    remove_empty_shards(dir_fd, dir, before, &result->failures);
}

}  // namespace

bool prune_store(const std::string& dir, const PrunePolicy& policy, PruneResult* result) {
    *result = PruneResult();
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd < 0)
        return refuse(result, "no store directory " + dir + ": " + std::strerror(errno));
    // Runs take turns: two at once would record the same lines.
    if (!policy.dry_run && flock(dir_fd.fd, LOCK_EX) != 0)
        return refuse(result, "cannot lock " + dir + ": " + std::strerror(errno));
    // What a rewrite cut short left: its temporary file.
    if (!policy.dry_run) trellcollect::remove_orphans(dir_fd.fd, dir);
    const std::set<std::string> latest = latest_targets(dir_fd.fd);

    // What goes, decided on the catalogue brought level (which applies
    // the records of earlier runs a crash left unapplied).
    StoreCatalogue catalogue(dir);
    if (!level_catalogue(catalogue, dir, result)) return false;
    std::vector<PrunedLine> records;
    std::string error;
    if (!read_pruned_journal(dir, &records, &error)) return refuse(result, error);
    PruneChoice choice;
    if (!choose_pruned(catalogue, PruneAsk{policy.cutoff, policy.keep_last, latest}, &choice,
                       &error))
        return refuse(result, error);
    // Lines are told taken out once the catalogue no longer holds them.
    const auto tell_lines = [&] {
        result->index_lines = choice.index_lines.size();
        result->trap_lines = choice.trap_lines.size();
        result->run_lines = choice.run_lines.size();
        result->kept = choice.kept;
        result->kept_old = choice.kept_old.size();
    };

    std::vector<std::string> names;
    if (!list_store_entries(dir_fd.fd, &names))
        return refuse(result, "cannot list " + dir + ": " + std::strerror(errno));
    CatalogueReader reader(catalogue);
    const auto named = [&reader](const std::string& path) { return reader.has_document(path); };
    const auto now = Clock::now();
    auto unindexed = unindexed_to_remove(names, choice.doomed, named, latest,
                                         std::min(policy.cutoff, now - kUnindexedGrace));
    std::vector<std::string> pending_runs;
    {
        std::set<std::string> listed(unindexed.begin(), unindexed.end());
        for (const auto& path : pending_documents(records, &pending_runs))
            if (choice.doomed.count(path) == 0 && listed.insert(path).second)
                unindexed.push_back(path);
    }
    const auto segment_hours = std::min(policy.cutoff, now - std::chrono::hours(2));
    if (policy.dry_run) {
        tell_lines();
        // What would go, counted: documents, and segments of no document kept.
        remove_documents(dir_fd.fd, dir, choice.doomed, unindexed, true, result);
        const auto kept = [&](const std::string& p) { return !choice.doomed.count(p) && named(p); };
        result->journal_segments = prune_journal(dir, segment_hours, kept, true, &result->failures);
        return result->failures.empty();
    }

    // (a) The run's record, durable before anything of it is done.
    const PrunedLine record = run_record(choice, now);
    const bool recorded = !record.files.empty() || !record.documents.empty();
    if (recorded) {
        if (!append_pruned_line(dir_fd.fd, dir, record, &error)) return refuse(result, error);
        records.push_back(record);
    }
    // A journal mostly pruned is compacted (its lines are then read again).
    const auto compacted =
        compact_journals(dir_fd.fd, dir, policy.compact, choice, records, result);
    if (!compacted.empty() &&
        !replace_pruned_journal(dir, without_compacted(records, compacted), &error))
        result->failures.push_back(error);
    // (b) The catalogue takes the lines out, in one transaction.
    if (!catalogue.catch_up(&error))
        return refuse(result, "the catalogue of " + dir + " still names what prune takes out (" +
                                  error + "); no document is removed until it does not");
    tell_lines();
    // (c) The documents and segments nothing that stays needs.
    remove_what_goes(dir_fd.fd, dir, choice.doomed, &unindexed, named, segment_hours, result);
    if (result->failures.empty()) {
        if (recorded && !record.documents.empty()) pending_runs.push_back(record.run);
        tell_removed(dir_fd.fd, dir, pending_runs);
    }
    return result->failures.empty();
}

}  // namespace trell
