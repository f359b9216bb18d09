#include "platform/trell/inspect/history_diff.h"

#include <utility>

namespace trell {

bool compare_history(const std::string& store, const ArrayHistory& array,
                     std::optional<double> since, const AttributeFilter& hidden, ArrayDiff* diff,
                     std::vector<std::string>* alone, std::string* error) {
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
        if (!compare_files(store + "/" + older->path, store + "/" + newer->path, hidden, &d, error))
            return false;
        diff->controllers.push_back(std::move(d));
    }
    gather_array_wide(diff);
    return true;
}

}  // namespace trell
