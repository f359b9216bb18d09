// What trell diff finds in two documents: block by block, rows matched by
// their index attributes.
#include "platform/trell/inspect/document_diff.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/trell/inspect/array_health.h"
#include "platform/trell/inspect/document.h"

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

// The filter's answer for each name, asked once a name: the documents hold
// few names many times over.
class Hidden {
  public:
    explicit Hidden(const AttributeFilter& filter) : _filter(filter) {}

    bool operator()(const std::string& name) {
        if (_filter.hides_nothing()) return false;
        const auto it = _known.find(name);
        if (it != _known.end()) return it->second;
        const bool hidden = _filter.hides(name);
        _known.emplace(name, hidden);
        return hidden;
    }

  private:
    const AttributeFilter& _filter;
    // Names point into the documents, which outlive the comparison.
    std::unordered_map<std::string_view, bool> _known;
};

// A change of attribute `name` in `block` (and the row `key`).
Change changed(const std::string& block, const std::string* key, const std::string& name,
               const std::string* old_value, const std::string* new_value) {
    Change c;
    c.kind = Change::Kind::Changed;
    c.block = block;
    if (key != nullptr) c.key = *key;
    c.attribute = name;
    if (old_value != nullptr) c.old_value = *old_value;
    if (new_value != nullptr) c.new_value = *new_value;
    return c;
}

// A change for every attribute not hidden that differs.
void compare_attributes(const std::string& block, const std::string* key,
                        const Attributes& old_attrs, const Attributes& new_attrs, Hidden& hidden,
                        std::vector<Change>* out) {
    const AttributeIndex old_index(old_attrs), new_index(new_attrs);
    for (const auto& [name, value] : old_attrs) {
        const std::string* other = new_index.find(name);
        if ((other == nullptr || *other != value) && !hidden(name))
            out->push_back(changed(block, key, name, &value, other));
    }
    for (const auto& [name, value] : new_attrs) {
        if (old_index.find(name) == nullptr && !hidden(name))
            out->push_back(changed(block, key, name, nullptr, &value));
    }
}

// A row only in one of the two documents, with its values but its index
// ones and the hidden ones.
Change row_change(Change::Kind kind, const std::string& block, const std::string& key,
                  const Row& row, Hidden& hidden) {
    Change c;
    c.kind = kind;
    c.block = block;
    c.key = key;
    for (std::size_t i = row.index_count; i < row.values.size(); ++i) {
        if (!hidden(row.values[i].first)) c.values.push_back(row.values[i]);
    }
    return c;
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

bool Change::operator==(const Change& other) const {
    return kind == other.kind && block == other.block && key == other.key &&
           attribute == other.attribute && old_value == other.old_value &&
           new_value == other.new_value && values == other.values;
}

std::vector<Change> compare_documents(const Document& a, const Document& b,
                                      const AttributeFilter& filter) {
    std::vector<Change> out;
    Hidden hidden(filter);
    compare_attributes(a.root, nullptr, a.own, b.own, hidden, &out);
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
        if (status_of(ob) != status_of(nb)) {
            Change c;
            c.kind = Change::Kind::State;
            c.block = name;
            c.old_value = status_of(ob);
            c.new_value = status_of(nb);
            out.push_back(std::move(c));
        }
        if (ob != nullptr && nb != nullptr)
            compare_attributes(name, nullptr, ob->own, nb->own, hidden, &out);
        const KeyedRows old_rows(ob), new_rows(nb);
        for (const auto& [k, r] : old_rows.rows) {
            const Row* other = new_rows.find(k);
            if (other == nullptr) {
                out.push_back(row_change(Change::Kind::Removed, name, k, *r, hidden));
            } else {
                compare_attributes(name, &k, r->values, other->values, hidden, &out);
            }
        }
        for (const auto& [k, r] : new_rows.rows) {
            if (old_rows.find(k) == nullptr)
                out.push_back(row_change(Change::Kind::Added, name, k, *r, hidden));
        }
    }
    return conditions_first(std::move(out));
}

bool is_condition_change(const Change& c) {
    return c.kind == Change::Kind::Changed && is_condition_column(c.attribute);
}

std::vector<Change> conditions_first(std::vector<Change> changes) {
    std::stable_partition(changes.begin(), changes.end(), is_condition_change);
    return changes;
}

std::string change_text(const Change& c) {
    const std::string arrow = " \u2192 ";
    switch (c.kind) {
        case Change::Kind::Changed: {
            const auto shown = [&c](const std::optional<std::string>& v) {
                if (!v) return std::string(kNone);
                return is_condition_column(c.attribute) ? condition_text(*v) : *v;
            };
            return "~ " + c.block + (c.key ? ": " + *c.key : std::string()) + ": " + c.attribute +
                   ": " + shown(c.old_value) + arrow + shown(c.new_value);
        }
        case Change::Kind::State:
            return "~ " + c.block + ": " + c.old_value.value_or(kNone) + arrow +
                   c.new_value.value_or(kNone);
        case Change::Kind::Added:
        case Change::Kind::Removed: {
            std::string out = (c.kind == Change::Kind::Added ? "+ " : "- ") + c.block + ": " +
                              c.key.value_or(std::string());
            for (const auto& [name, value] : c.values) out += "\n    " + name + "=" + value;
            return out;
        }
    }
    return std::string();
}

std::vector<std::string> document_differences(const Document& a, const Document& b) {
    std::vector<std::string> out;
    for (const auto& c : compare_documents(a, b, AttributeFilter())) out.push_back(change_text(c));
    return out;
}

}  // namespace trell
