/*
 * Groups index entries by array and controller, then picks a pair of documents to compare.
 * arrays_in_index stores pointers to the entries, so the caller's vector must outlive the
 * histories and not be resized. documents_to_compare works on one controller's list and relies on
 * its index order, reading times with parse_collected_at only when `since` is given.
 */
#include "platform/store/store_history.h"

#include <cstdio>
#include <ctime>
#include <map>

namespace trell {

std::vector<ArrayHistory> arrays_in_index(const std::vector<IndexEntry>& entries) {
    std::vector<ArrayHistory> arrays;
    // Both maps hold positions, not pointers, because the vectors move their elements as they
    // grow.
    std::map<std::string, std::size_t> array_of;
    std::map<std::pair<std::size_t, std::string>, std::size_t> controller_of;
    for (const auto& e : entries) {
        if (!is_array_document(e)) continue;
        const std::string& target = e.name.empty() ? e.agent : e.name;
        const auto a = array_of.emplace(target, arrays.size());
        if (a.second) {
            arrays.emplace_back();
            arrays.back().target = target;
        }
        ArrayHistory& array = arrays[a.first->second];
        // Overwritten by each entry, so the last one in the index decides.
        array.agent = e.agent;
        const auto c =
            controller_of.emplace(std::make_pair(a.first->second, e.tag), array.controllers.size());
        if (c.second) {
            array.controllers.emplace_back();
            array.controllers.back().tag = e.tag;
        }
        array.controllers[c.first->second].documents.push_back(&e);
    }
    return arrays;
}

std::pair<const IndexEntry*, const IndexEntry*> documents_to_compare(
    const ControllerHistory& controller, std::optional<double> since) {
    const auto& docs = controller.documents;
    if (docs.size() < 2) return {nullptr, nullptr};
    const IndexEntry* newest = docs.back();
    if (!since) return {docs[docs.size() - 2], newest};
    // With documents at 10, 20 and 30, `since` 25 picks 20, and 5 keeps the first, 10. At 30 the
    // base would be the newest itself, so there is no pair. An entry whose time cannot be parsed
    // is passed over.
    const IndexEntry* base = docs.front();
    for (const auto* e : docs) {
        double at = 0;
        if (parse_collected_at(e->collected_at, &at) && at <= *since) base = e;
    }
    if (base == newest) return {nullptr, nullptr};
    return {base, newest};
}

bool parse_collected_at(const std::string& text, double* seconds) {
    // 2026-12-22T11:30:37.123Z
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' || text[23] != 'Z')
        return false;
    // With digits proven at these places, std::stoi below cannot throw.
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22}) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm reads the
    // fields as UTC, as the Z says.
    tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(text.substr(8, 2));
    tm.tm_hour = std::stoi(text.substr(11, 2));
    tm.tm_min = std::stoi(text.substr(14, 2));
    tm.tm_sec = std::stoi(text.substr(17, 2));
    *seconds = static_cast<double>(timegm(&tm)) + std::stoi(text.substr(20, 3)) / 1000.0;
    return true;
}

}  // namespace trell
