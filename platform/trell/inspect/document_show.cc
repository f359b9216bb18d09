// What trell show prints for a document: aligned tables, or JSON.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/trell/inspect/array_health.h"
#include "platform/trell/inspect/document.h"

namespace trell {

namespace {

// Display width of UTF-8 text: one per character.
std::size_t width_of(const std::string& s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 of
    // "é" count once.
    for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Text already as wide as `width` comes back unchanged; the test also keeps the unsigned
// subtraction from wrapping round. "ab" padded to 5 gets three spaces.
std::string padded(const std::string& s, std::size_t width) {
    return s + std::string(width > width_of(s) ? width - width_of(s) : 0, ' ');
}

// Each attribute brings its own two leading spaces, so the result can be appended straight to a
// name and is empty for no attributes.
std::string attribute_line(const Attributes& attrs) {
    std::string out;
    for (const auto& [name, value] : attrs) out += "  " + name + "=" + value;
    return out;
}

// The rows of a block as a table folded to `width`: when the columns do not
// fit, they go on in further panels, each repeating the index columns.
void print_table(const Block& b, std::size_t width, std::FILE* out) {
    // The columns in the order first seen; each row's cells point into its
    // values.
    std::vector<const std::string*> columns;
    std::unordered_map<std::string_view, std::size_t> column_of;
    // The cells are placed in two passes, because the number of columns is known only once all
    // rows have been seen.
    std::vector<std::vector<std::pair<std::size_t, const std::string*>>> placed(b.rows.size());
    for (std::size_t r = 0; r < b.rows.size(); ++r) {
        for (const auto& [name, value] : b.rows[r].values) {
            // The size of `columns` is the position a new name is about to take; a known name
            // keeps its old one. Rows {a, b} and {b, c} give columns a, b, c, and the second row
            // is placed at 1 and 2.
            const auto found = column_of.emplace(name, columns.size());
            if (found.second) columns.push_back(&name);
            placed[r].emplace_back(found.first->second, &value);
        }
    }
    // The first row decides for the whole table how many leading columns are index columns.
    const std::size_t index_count = b.rows.empty() ? 0 : b.rows.front().index_count;
    // The address of this string marks a cell its row has no value for, which keeps such a cell
    // distinct from an attribute whose value is empty.
    const std::string empty;
    std::vector<std::vector<const std::string*>> cells(
        b.rows.size(), std::vector<const std::string*>(columns.size(), &empty));
    std::vector<std::size_t> col_width(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) col_width[c] = width_of(*columns[c]);
    for (std::size_t r = 0; r < b.rows.size(); ++r) {
        for (const auto& [c, value] : placed[r]) {
            // A name given twice in one row leaves its last value in the cell, while the column
            // width allows for both.
            cells[r][c] = value;
            col_width[c] = std::max(col_width[c], width_of(*value));
        }
    }
    placed.clear();
    // Condition cells in words with their number: "Failed (4)".
    std::deque<std::string> words;
    // Index columns are passed over and keep their raw values.
    for (std::size_t c = index_count; c < columns.size(); ++c) {
        if (!is_condition_column(*columns[c])) continue;
        for (auto& row : cells) {
            if (row[c] == &empty) continue;
            // A deque does not move its elements when it grows at the end, so the pointers stored
            // in `cells` stay valid; a vector could invalidate them.
            words.push_back(condition_text(*row[c]));
            row[c] = &words.back();
            col_width[c] = std::max(col_width[c], width_of(words.back()));
        }
    }
    // The index columns start each panel, unless with them not even one
    // more column would fit.
    std::vector<std::size_t> keys;
    std::size_t key_width = 0, widest = 0;
    for (std::size_t c = 0; c < index_count && c < columns.size(); ++c) {
        keys.push_back(c);
        // The 2 is the gap after each column.
        key_width += col_width[c] + 2;
    }
    for (std::size_t c = keys.size(); c < columns.size(); ++c)
        widest = std::max(widest, col_width[c]);
    // With width 80 and index columns 10 and 20 wide, key_width is 34: a widest column of 46 just
    // fits, one of 47 makes every panel do without the repeated index columns.
    if (key_width + widest > width) {
        keys.clear();
        key_width = 0;
    }
    // When `keys` was cleared this starts at 0, so the index columns are still printed, once, as
    // ordinary columns.
    std::size_t c = keys.size();
    bool first = true;
    // `first` forces one panel even if no column is left after the index columns; otherwise a
    // block with nothing but index columns would print nothing.
    while (c < columns.size() || first) {
        std::vector<std::size_t> panel = keys;
        std::size_t used = key_width;
        // The first column of a panel is taken even if it is too wide, so that `c` advances on
        // each pass and the loop ends. The gap after the last column is not counted, as trailing
        // spaces are trimmed: at width 20, columns of 8, 8 and 8 without keys put two in the first
        // panel (10 + 8 = 18) and one in the next.
        while (c < columns.size() &&
               (panel.size() == keys.size() || used + col_width[c] <= width)) {
            panel.push_back(c);
            used += col_width[c] + 2;
            ++c;
        }
        if (!first) std::fprintf(out, "\n");
        first = false;
        std::string line;
        for (const auto k : panel) line += padded(*columns[k], col_width[k] + 2);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::fprintf(out, "%s\n", line.c_str());
        for (const auto& row : cells) {
            line.clear();
            for (const auto k : panel) line += padded(*row[k], col_width[k] + 2);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            std::fprintf(out, "%s\n", line.c_str());
        }
    }
}

// A controller document's health and its components not OK, the worst
// first, before its tables.
void print_health(const Document& doc, std::FILE* out) {
    const ControllerHealth h = controller_health("", doc);
    std::fprintf(out, "\nHEALTH %s", health_name(h.health));
    if (!h.not_ok.empty())
        std::fprintf(out, " (%zu of %zu components not OK)", h.not_ok.size(), h.judged);
    std::fputs("\n", out);
    std::vector<Component> list = h.not_ok;
    // Relies on the health enum giving worse states higher numbers; components of equal health
    // keep the order they had in `not_ok`.
    std::stable_sort(list.begin(), list.end(), [](const Component& a, const Component& b) {
        return static_cast<int>(a.health) > static_cast<int>(b.health);
    });
    // One cell a line below its component: the lines stay narrow.
    for (const auto& c : list) {
        std::fprintf(out, "  %s: %s\n", c.name.c_str(), health_name(c.health));
        for (const auto& [column, value] : c.cells)
            std::fprintf(out, "      %s %s\n", column.c_str(), value.c_str());
    }
    // These reasons are printed whatever the verdict above them, even when no component is listed.
    for (const auto& why : h.unsure) std::fprintf(out, "  not known in full: %s\n", why.c_str());
}

void print_tables(const Document& doc, std::size_t width, std::FILE* out) {
    std::fprintf(out, "%s%s\n", doc.root.c_str(), attribute_line(doc.own).c_str());
    if (doc.root == "QOR_ARRAY") print_health(doc, out);
    for (const auto& b : doc.blocks) {
        std::string status;
        // A block that has only attributes of its own gets no row count. Otherwise the status
        // reads like "  (1 row)" or "  (0 rows, FAILED: no row read)".
        if (!b.row_element.empty() || b.failed) {
            status =
                "  (" + std::to_string(b.rows.size()) + (b.rows.size() == 1 ? " row" : " rows");
            if (b.failed) status += ", FAILED: no row read";
            if (b.incomplete) status += ", CUT SHORT: the walk failed after these rows";
            status += ")";
        }
        const std::string heading = b.name + attribute_line(b.own) + status;
        if (width_of(heading) <= width) {
            std::fprintf(out, "\n%s\n", heading.c_str());
        } else {
            // Too wide: the block's own attributes one a line below it.
            std::fprintf(out, "\n%s%s\n", b.name.c_str(), status.c_str());
            for (const auto& [name, value] : b.own)
                std::fprintf(out, "    %s=%s\n", name.c_str(), value.c_str());
        }
        // print_table writes at least one header line, so calling it without rows would leave a
        // stray blank line.
        if (!b.rows.empty()) print_table(b, width, out);
    }
}

// The JSON form, written as it goes in the layout of nlohmann's dump(2): an
// object of keys in the order first set, each holding the value set last.
class JsonWriter {
  public:
    explicit JsonWriter(std::FILE* out) : _out(out) {}

    // [{attrs}]
    void set_object(const std::string& key, const Attributes* attrs) {
        set(key, Value{Kind::Object, attrs, nullptr, nullptr});
    }
    // [{row}, {row}, ...]; [] without rows
    void set_rows(const std::string& key, const Block* block) {
        set(key, Value{Kind::Rows, nullptr, block, nullptr});
    }
    // ["name", ...]
    void set_names(const std::string& key, const std::vector<std::string>* names) {
        set(key, Value{Kind::Names, nullptr, nullptr, names});
    }
    // Rows without a block is the form that write() turns into "[]".
    void set_empty(const std::string& key) {
        set(key, Value{Kind::Rows, nullptr, nullptr, nullptr});
    }
    // Keeps `attrs` for a later set_object.
    const Attributes* keep(Attributes attrs) {
        // Held in a deque so that pointers handed out earlier stay valid as more attributes are
        // kept.
        _kept.push_back(std::move(attrs));
        return &_kept.back();
    }

    // Output starts only after all the set calls, since a later one may still replace the value of
    // an earlier key. Everything the values point to must still be alive here.
    void write() {
        std::fputs("{\n", _out);
        for (std::size_t i = 0; i < _keys.size(); ++i) {
            std::fprintf(_out, "  %s: ", quoted(_keys[i].first).c_str());
            const Value& v = _keys[i].second;
            switch (v.kind) {
                case Kind::Object:
                    // Even a single object is wrapped in a list, so a reader finds a list under
                    // every key.
                    std::fputs("[\n    ", _out);
                    write_object(*v.attrs, 2);
                    std::fputs("\n  ]", _out);
                    break;
                case Kind::Rows:
                    // Covers both set_empty, which has no block, and a block that has no rows.
                    if (v.block == nullptr || v.block->rows.empty()) {
                        std::fputs("[]", _out);
                        break;
                    }
                    std::fputs("[\n", _out);
                    for (std::size_t r = 0; r < v.block->rows.size(); ++r) {
                        std::fputs(r == 0 ? "    " : ",\n    ", _out);
                        write_object(v.block->rows[r].values, 2);
                    }
                    std::fputs("\n  ]", _out);
                    break;
                case Kind::Names:
                    if (v.names->empty()) {
                        std::fputs("[]", _out);
                        break;
                    }
                    std::fputs("[\n", _out);
                    for (std::size_t n = 0; n < v.names->size(); ++n)
                        std::fprintf(_out, "%s    %s", n == 0 ? "" : ",\n",
                                     quoted((*v.names)[n]).c_str());
                    std::fputs("\n  ]", _out);
                    break;
            }
            std::fputs(i + 1 < _keys.size() ? ",\n" : "\n", _out);
        }
        std::fputs("}\n", _out);
    }

  private:
    enum class Kind { Object, Rows, Names };
    // Only the pointer that belongs to `kind` is set, the others are null. None of them owns what
    // it points to.
    struct Value {
        Kind kind;
        const Attributes* attrs;
        const Block* block;
        const std::vector<std::string>* names;
    };

    void set(const std::string& key, const Value& value) {
        // The position offered is the one emplace_back fills next. Setting A, B and then A again
        // leaves A first, with its second value.
        const auto found = _index.emplace(key, _keys.size());
        if (found.second) {
            _keys.emplace_back(key, value);
        } else {
            _keys[found.first->second].second = value;
        }
    }

    static std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

    // {"name": "value", ...} at nesting `level`: a name given twice keeps
    // its first place and its last value.
    void write_object(const Attributes& attrs, int level) {
        if (attrs.empty()) {
            std::fputs("{}", _out);
            return;
        }
        // `last[i]` is where the value for place i comes from, and `shown[i]` is false for a
        // repeated name. For a=1, b=2, a=3 `last` becomes 2, 1, 2 and the third place is hidden,
        // so a=3 and b=2 are written.
        std::vector<std::size_t> last(attrs.size());
        for (std::size_t i = 0; i < attrs.size(); ++i) last[i] = i;
        std::vector<bool> shown(attrs.size(), true);
        // Short lists are compared pair by pair, which spares building a hash map for each row;
        // both branches give the same result.
        if (attrs.size() <= 16) {
            for (std::size_t i = 0; i < attrs.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (shown[j] && attrs[j].first == attrs[i].first) {
                        last[j] = i;
                        shown[i] = false;
                        break;
                    }
        } else {
            std::unordered_map<std::string_view, std::size_t> first;
            for (std::size_t i = 0; i < attrs.size(); ++i) {
                const auto found = first.emplace(attrs[i].first, i);
                if (!found.second) {
                    last[found.first->second] = i;
                    shown[i] = false;
                }
            }
        }
        // At level 2 the members are indented by 6 spaces and the closing brace by 4.
        const std::string inner(static_cast<std::size_t>(2 * (level + 1)), ' ');
        std::fputs("{", _out);
        bool any = false;
        for (std::size_t i = 0; i < attrs.size(); ++i) {
            if (!shown[i]) continue;
            std::fprintf(_out, "%s\n%s%s: %s", any ? "," : "", inner.c_str(),
                         quoted(attrs[i].first).c_str(), quoted(attrs[last[i]].second).c_str());
            any = true;
        }
        std::fprintf(_out, "\n%s}", std::string(static_cast<std::size_t>(2 * level), ' ').c_str());
    }

    std::FILE* _out;
    std::vector<std::pair<std::string, Value>> _keys;
    // Holds copies of the keys, not views: names such as NAME/ROW are built as temporaries, and
    // the strings in `_keys` move when it grows.
    std::unordered_map<std::string, std::size_t> _index;
    std::deque<Attributes> _kept;
};

void print_json(const Document& doc, std::FILE* out) {
    // Each block a list of rows; a block without rows is one row of its
    // own attributes; a block with both gives NAME and NAME/ROW.
    JsonWriter json(out);
    json.set_object(doc.root, &doc.own);
    for (const auto& b : doc.blocks) {
        Attributes own;
        // "mib" does not count as an attribute of its own for a block with rows, so a block with
        // nothing else gives just its list of rows.
        for (const auto& a : b.own)
            if (a.first != "mib") own.push_back(a);
        const bool has_rows = !b.row_element.empty();
        if (!has_rows) {
            if (b.failed) {
                json.set_empty(b.name);
            } else {
                // Without a row element all attributes are written, "mib" included.
                json.set_object(b.name, &b.own);
            }
        } else if (own.empty()) {
            json.set_rows(b.name, &b);
        } else {
            // `own` ends with this pass of the loop, but the writer reads it only in write(), so
            // it is moved into the writer's keeping.
            json.set_object(b.name, json.keep(std::move(own)));
            json.set_rows(b.name + "/" + b.row_element, &b);
        }
    }
    // Both lists are written even when empty, as "[]", so the two keys are always present.
    json.set_names("QOR_FAILED_BLOCKS", &doc.failed);
    json.set_names("QOR_INCOMPLETE_BLOCKS", &doc.incomplete);
    json.write();
}

}  // namespace

// `width` matters only for the tables; the JSON form does not fold.
void print_document(const Document& doc, bool json, std::size_t width, std::FILE* out) {
    if (json) {
        print_json(doc, out);
    } else {
        print_tables(doc, width, out);
    }
}

}  // namespace trell
