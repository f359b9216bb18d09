#include "platform/store/journal/journal_prune.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/store/journal/journal_recovery.h"
#include "platform/store/journal/trap_journal.h"
#include "platform/store/shard_dirs.h"

namespace trell {

namespace {

// Whether every document of the segment open at `fd` is pruned or a whole
// file; false too when it cannot be read.
bool nothing_needed(const std::string& dir, int fd,
                    const std::function<bool(const std::string&)>& indexed) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = pread(fd, &data[got], data.size() - got, static_cast<off_t>(got));
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    for (std::size_t at = 0;;) {
        JournalEntry e;
        std::size_t used = 0;
        const RecordRead read = read_journal_record(data.data() + at, data.size() - at, &e, &used);
        if (read != RecordRead::Whole) return true;  // a torn tail holds nothing acknowledged
        at += used;
        for (const auto& d : e.documents) {
            if (!indexed(d.path)) continue;
            struct stat doc;
            if (lstat((dir + "/" + d.path).c_str(), &doc) != 0 || !S_ISREG(doc.st_mode) ||
                static_cast<std::size_t>(doc.st_size) < d.bytes->size())
                return false;
        }
    }
}

}  // namespace

std::size_t prune_journal(const std::string& dir, std::chrono::system_clock::time_point before,
                          const std::function<bool(const std::string&)>& indexed, bool dry_run,
                          std::vector<std::string>* failures) {
    std::size_t removed = 0;
    bool files_flushed = false;
    std::set<std::string> hours;
    for (const auto& s : journal_segments(dir)) {
        std::chrono::system_clock::time_point start;
        if (!trellcollect::shard_hour_start(s.hour, &start) ||
            start + std::chrono::hours(1) > before)
            continue;
        const std::string path = dir + "/" + s.relative();
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A live writer's segment stays; so does one a document still needs.
        const bool goes = flock(fd, LOCK_EX | LOCK_NB) == 0 && nothing_needed(dir, fd, indexed);
        if (goes && !dry_run && !files_flushed) {
            // The files that make the segment needless are on disk first.
            files_flushed = flush_filesystem(dir);
            if (!files_flushed) failures->push_back("cannot flush " + dir);
        }
        if (goes && (dry_run || (files_flushed && ::unlink(path.c_str()) == 0))) {
            ++removed;
            hours.insert(s.hour);
        } else if (goes && files_flushed) {
            failures->push_back("cannot remove " + path + ": " + std::strerror(errno));
        }
        ::close(fd);
    }
    if (dry_run) return removed;
    for (const auto& hour : hours) {
        // Once no segment is left, the hour's checkpoint goes with its
        // directory (a later start reads the segments of newer hours whole).
        if (!journal_segments_of(dir, hour).empty()) continue;
        const std::string journal = dir + "/" + journal_directory(hour);
        ::unlink((journal + "/" + kJournalCheckpoint).c_str());
        if (::rmdir(journal.c_str()) != 0 && errno != ENOENT)
            failures->push_back("cannot remove " + journal + ": " + std::strerror(errno));
    }
    return removed;
}

}  // namespace trell
