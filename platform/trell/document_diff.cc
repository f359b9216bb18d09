// What trell diff prints for two documents: block by block, rows matched
// by their index attributes.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/trell/document.h"

namespace trell {

namespace {

const std::string kNone = "(none)";

// The attributes of one element by name; the first of a name given twice.
class AttributeIndex {
  public:
    explicit AttributeIndex(const Attributes& attrs) : _attrs(attrs) {
        if (attrs.size() > kLinear) {
            for (const auto& a : attrs) _index.emplace(a.first, &a.second);
        }
    }

    const std::string* find(const std::string& name) const {
        if (_attrs.size() > kLinear) {
            const auto it = _index.find(name);
            return it == _index.end() ? nullptr : it->second;
        }
        for (const auto& a : _attrs)
            if (a.first == name) return &a.second;
        return nullptr;
    }

  private:
    static constexpr std::size_t kLinear = 16;
    const Attributes& _attrs;
    std::unordered_map<std::string_view, const std::string*> _index;
};

// Lines "<where>: ATTR: old → new" for every attribute that differs, where
// is `where` and, when not null, ": " and `key`.
void compare_attributes(const std::string& where, const std::string* key,
                        const Attributes& old_attrs, const Attributes& new_attrs,
                        std::vector<std::string>* out) {
    const AttributeIndex old_index(old_attrs), new_index(new_attrs);
    auto prefix = [&] { return "~ " + where + (key != nullptr ? ": " + *key : "") + ": "; };
    for (const auto& [name, value] : old_attrs) {
        const std::string* other = new_index.find(name);
        if (other == nullptr || *other != value)
            out->push_back(prefix() + name + ": " + value + " \u2192 " +
                           (other == nullptr ? kNone : *other));
    }
    for (const auto& [name, value] : new_attrs) {
        if (old_index.find(name) == nullptr)
            out->push_back(prefix() + name + ": " + kNone + " \u2192 " + value);
    }
}

// The rows of a block by key, in order; a key seen again gets "#2", "#3".
// A key made twice (a row whose own key ends in " #2") finds the first.
struct KeyedRows {
    std::vector<std::pair<std::string, const Row*>> rows;
    std::unordered_map<std::string_view, const Row*> by_key;

    explicit KeyedRows(const Block* b) {
        if (b == nullptr) return;
        // How often each key was seen, by the key of its first row: those
        // strings stay where they are, as `rows` is never reallocated.
        std::unordered_map<std::string_view, int> seen;
        rows.reserve(b->rows.size());
        seen.reserve(b->rows.size());
        for (const auto& r : b->rows) {
            rows.emplace_back(r.key(), &r);
            std::string& k = rows.back().first;
            const int n = ++seen.try_emplace(k, 0).first->second;
            if (n > 1) k += " #" + std::to_string(n);
        }
        by_key.reserve(rows.size());
        for (const auto& [k, r] : rows) by_key.emplace(k, r);
    }

    const Row* find(const std::string& key) const {
        const auto it = by_key.find(key);
        return it == by_key.end() ? nullptr : it->second;
    }
};

std::string status_of(const Block* b) {
    if (b == nullptr) return "absent";
    if (b->failed) return "failed";
    if (b->incomplete) return "cut short";
    return "complete";
}

// The blocks of a document by name; the first of a name given twice.
std::unordered_map<std::string_view, const Block*> blocks_of(const Document& d) {
    std::unordered_map<std::string_view, const Block*> out;
    for (const auto& blk : d.blocks) out.emplace(blk.name, &blk);
    return out;
}

const Block* block_named(const std::unordered_map<std::string_view, const Block*>& blocks,
                         const std::string& name) {
    const auto it = blocks.find(name);
    return it == blocks.end() ? nullptr : it->second;
}

}  // namespace

std::vector<std::string> document_differences(const Document& a, const Document& b) {
    std::vector<std::string> out;
    compare_attributes(a.root, nullptr, a.own, b.own, &out);
    const auto a_blocks = blocks_of(a), b_blocks = blocks_of(b);
    // Every block name once, those of `a` first, each in document order.
    std::vector<const std::string*> names;
    for (const auto* d : {&a, &b}) {
        for (const auto& blk : d->blocks) {
            const auto& own = d == &a ? a_blocks : b_blocks;
            if (block_named(own, blk.name) != &blk) continue;  // a later block of a name
            if (d == &b && block_named(a_blocks, blk.name) != nullptr) continue;
            names.push_back(&blk.name);
        }
    }
    for (const auto* name_ptr : names) {
        const std::string& name = *name_ptr;
        const Block* ob = block_named(a_blocks, name);
        const Block* nb = block_named(b_blocks, name);
        if (status_of(ob) != status_of(nb))
            out.push_back("~ " + name + ": " + status_of(ob) + " \u2192 " + status_of(nb));
        if (ob != nullptr && nb != nullptr)
            compare_attributes(name, nullptr, ob->own, nb->own, &out);
        const KeyedRows old_rows(ob), new_rows(nb);
        for (const auto& [k, r] : old_rows.rows) {
            const Row* other = new_rows.find(k);
            if (other == nullptr) {
                out.push_back("- " + name + ": " + k);
            } else {
                compare_attributes(name, &k, r->values, other->values, &out);
            }
        }
        for (const auto& [k, r] : new_rows.rows) {
            if (old_rows.find(k) == nullptr) out.push_back("+ " + name + ": " + k);
        }
    }
    return out;
}

}  // namespace trell
