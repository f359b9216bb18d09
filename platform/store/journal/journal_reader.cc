/*
 * Finds one trap document in the journal by scanning the segments of the hour in its path. The
 * path is split into the store's directory and the part relative to it, and the records are
 * compared with the latter. The scan does not stop at a match, because a cancel record may follow
 * the trap it takes back.
 */
#include "platform/store/journal/journal_reader.h"

#include <set>

#include "platform/store/journal/trap_journal.h"
#include "platform/store/jsonl_file.h"
#include "platform/store/shard_dirs.h"

namespace trell {

bool read_journal_document(const std::string& path, std::string* bytes) {
    std::string store, relative;
    if (path.compare(0, 6, "traps/") == 0) {
        store = ".";
        relative = path;
    } else {
        // The last "/traps/" splits the path, so a store that itself lies below a directory named
        // traps is still found.
        const auto at = path.rfind("/traps/");
        if (at == std::string::npos) return false;
        store = at == 0 ? "/" : path.substr(0, at);
        relative = path.substr(at + 1);
    }
    if (!trellcollect::is_document_path(relative)) return false;
    const auto first = relative.find('/');
    const auto second = relative.find('/', first + 1);
    if (second == std::string::npos) return false;
    // For "traps/2026122211/3f/a.xml" the slashes are at 5 and 16, which gives the ten digits
    // between them.
    const std::string hour = relative.substr(first + 1, second - first - 1);
    bool found = false;
    std::string id;
    std::set<std::string> cancelled;
    for (const auto& segment : journal_segments_of(store, hour)) {
        std::string data, error;
        if (read_store_file(store + "/" + segment.relative(), &data, &error) != 0) continue;
        for (std::size_t at = 0;;) {
            JournalEntry e;
            std::size_t used = 0;
            if (read_journal_record(data.data() + at, data.size() - at, &e, &used) !=
                RecordRead::Whole)
                break;
            at += used;
            if (e.log_line.compare(0, sizeof kCancelLine - 1, kCancelLine) == 0) {
                // "cancel ab12\n" has 12 octets: the id starts at 7 and is 12 - 8 = 4 long,
                // without the newline.
                cancelled.insert(e.log_line.substr(sizeof kCancelLine - 1,
                                                   e.log_line.size() - sizeof kCancelLine));
                continue;
            }
            for (const auto& d : e.documents) {
                if (d.path != relative || d.bytes == nullptr) continue;
                *bytes = *d.bytes;
                // A later record with the same path replaces the earlier one, contents and id
                // together.
                id = line_member(e.log_line, "id");
                found = true;
            }
        }
    }
    return found && cancelled.count(id) == 0;
}

}  // namespace trell
