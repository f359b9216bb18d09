/*
 * Compares, for each controller of an array, the two documents its history offers and collects the
 * results in one ArrayDiff. Pairs with equal recorded hashes skip parsing; the others go through
 * compare_files, and the first failure there ends the run. The array-wide changes are gathered
 * last, once every controller's diff is in place.
 */
#include "platform/trell/inspect/history_diff.h"

#include <sys/stat.h>

#include <utility>

namespace trell {

namespace {

bool is_file(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link does not count as a file.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the index says the two documents are the same bytes, and both
// are still there to be read.
bool alike(const std::string& store, const IndexEntry& older, const IndexEntry& newer) {
    // An entry without a hash never matches, not even another one without.
    return !older.sha256.empty() && older.sha256 == newer.sha256 &&
           is_file(store + "/" + older.path) && is_file(store + "/" + newer.path);
}

}  // namespace

bool compare_history(const std::string& store, const ArrayHistory& array,
                     std::optional<double> since, const AttributeFilter& hidden, ArrayDiff* diff,
                     std::vector<std::string>* alone, std::string* error, HistoryWork* work) {
    HistoryWork own;
    HistoryWork& w = work != nullptr ? *work : own;
    *diff = ArrayDiff();
    diff->target = array.target;
    diff->agent = array.agent;
    for (const auto& controller : array.controllers) {
        const auto [older, newer] = documents_to_compare(controller, since);
        if (older == nullptr) {
            alone->push_back(controller.tag);
            continue;
        }
        DocumentDiff d;
        d.tag = controller.tag;
        const std::string old_path = store + "/" + older->path;
        const std::string new_path = store + "/" + newer->path;
        if (alike(store, *older, *newer)) {
            // No change: what compare_files finds of one document twice.
            d.old_path = old_path;
            d.new_path = new_path;
            ++w.pairs_alike;
        } else {
            // Counted before the read, so a pair that fails is included.
            w.documents_read += 2;
            if (!compare_files(old_path, new_path, hidden, &d, error)) return false;
        }
        diff->controllers.push_back(std::move(d));
    }
    gather_array_wide(diff);
    return true;
}

}  // namespace trell
