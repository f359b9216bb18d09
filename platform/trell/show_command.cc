// trell show DOC: a document's blocks as aligned tables, or as JSON.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/trell/commands.h"
#include "platform/trell/document.h"

namespace trell {

namespace {

// Only standard output counts. When it is a pipe or a file, or the terminal reports fewer than 20
// columns, the tables are folded to 100.
std::size_t terminal_width() {
    struct winsize ws {};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20)
        return ws.ws_col;
    return 100;
}

// Display width of UTF-8 text: one per character.
std::size_t width_of(const std::string& s) {
    std::size_t n = 0;
    // A UTF-8 continuation byte has the form 10xxxxxx and is not counted, so a character counts by
    // its lead byte: C3 A9 gives 1, because C3 & C0 is C0 while A9 & C0 is 80.
    for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Pads by characters, where printf's field width would count bytes. The comparison guards the
// unsigned subtraction: for text wider than the column it would wrap to a huge length, so such
// text is returned unpadded.
std::string padded(const std::string& s, std::size_t width) {
    return s + std::string(width > width_of(s) ? width - width_of(s) : 0, ' ');
}

std::string attribute_line(const Attributes& attrs) {
    std::string out;
    for (const auto& [name, value] : attrs) out += "  " + name + "=" + value;
    return out;
}

// The rows of a block as a table folded to `width`: when the columns do not
// fit, they go on in further panels, each repeating the index columns.
void print_table(const Block& b, std::size_t width) {
    // Rows need not carry the same attributes: the columns are the union of their names in order
    // of first appearance.
    std::vector<std::string> columns;
    for (const auto& row : b.rows)
        for (const auto& [name, value] : row.values)
            if (std::find(columns.begin(), columns.end(), name) == columns.end())
                columns.push_back(name);
    // The first row's count serves for the whole table. Its names were collected first, so the
    // index columns are the leading entries of `columns`.
    const std::size_t index_count = b.rows.empty() ? 0 : b.rows.front().index_count;
    // A cell whose row lacks the attribute stays empty and is padded like the others, so the
    // columns after it keep their place.
    std::vector<std::vector<std::string>> cells(b.rows.size(),
                                                std::vector<std::string>(columns.size()));
    std::vector<std::size_t> col_width(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) col_width[c] = width_of(columns[c]);
    for (std::size_t r = 0; r < b.rows.size(); ++r) {
        for (const auto& [name, value] : b.rows[r].values) {
            const auto c = static_cast<std::size_t>(
                std::find(columns.begin(), columns.end(), name) - columns.begin());
            cells[r][c] = value;
            col_width[c] = std::max(col_width[c], width_of(value));
        }
    }
    // The index columns start each panel, unless with them not even one
    // more column would fit.
    std::vector<std::size_t> keys;
    std::size_t key_width = 0, widest = 0;
    for (std::size_t c = 0; c < index_count && c < columns.size(); ++c) {
        keys.push_back(c);
        key_width += col_width[c] + 2;
    }
    for (std::size_t c = keys.size(); c < columns.size(); ++c)
        widest = std::max(widest, col_width[c]);
    // Tested against the widest remaining column, so the index columns head either every panel or
    // none. Once cleared, they are folded like ordinary columns and printed a single time.
    if (key_width + widest > width) {
        keys.clear();
        key_width = 0;
    }
    std::size_t c = keys.size();
    bool first = true;
    // `first` forces one panel when all columns are index columns and c already stands at the end.
    while (c < columns.size() || first) {
        std::vector<std::size_t> panel = keys;
        std::size_t used = key_width;
        // The first column after the keys is taken whatever its width, so each pass advances c and
        // the loop ends. With width 20, an index column of 4 and others of 8, 5 and 6, key_width
        // is 6; the 8 brings `used` to 16, and 16 + 5 is too much. The next panel takes the 5
        // (used 13) and the 6 (19 fits). The two spaces after the last column are not counted, as
        // they are trimmed before printing.
        while (c < columns.size() &&
               (panel.size() == keys.size() || used + col_width[c] <= width)) {
            panel.push_back(c);
            used += col_width[c] + 2;
            ++c;
        }
        if (!first) std::printf("\n");
        first = false;
        std::string line;
        for (const auto k : panel) line += padded(columns[k], col_width[k] + 2);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
        for (const auto& row : cells) {
            line.clear();
            for (const auto k : panel) line += padded(row[k], col_width[k] + 2);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            std::printf("%s\n", line.c_str());
        }
    }
}

// The ordered type keeps the attributes in document order. For a name that occurs twice, the last
// value wins.
nlohmann::ordered_json object_of(const Attributes& attrs) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [name, value] : attrs) o[name] = value;
    return o;
}

}  // namespace

int run_show(const std::string& path, bool json) {
    Document doc;
    std::string error;
    if (!read_document(path, &doc, &error)) {
        complain(error);
        return kExitFailed;
    }
    if (json) {
        // Each block a list of rows; a block without rows is one row of its
        // own attributes; a block with both gives NAME and NAME/ROW.
        nlohmann::ordered_json out;
        out[doc.root] = nlohmann::ordered_json::array({object_of(doc.own)});
        for (const auto& b : doc.blocks) {
            // `own` decides whether a block with rows also needs an entry for itself; "mib" alone
            // does not count. A block without rows is written from b.own, so there "mib" is kept.
            Attributes own;
            for (const auto& a : b.own)
                if (a.first != "mib") own.push_back(a);
            const bool has_rows = !b.row_element.empty();
            auto rows = nlohmann::ordered_json::array();
            for (const auto& r : b.rows) rows.push_back(object_of(r.values));
            if (!has_rows) {
                out[b.name] = b.failed ? nlohmann::ordered_json::array()
                                       : nlohmann::ordered_json::array({object_of(b.own)});
            } else if (own.empty()) {
                out[b.name] = rows;
            } else {
                out[b.name] = nlohmann::ordered_json::array({object_of(own)});
                out[b.name + "/" + b.row_element] = rows;
            }
        }
        out["QOR_FAILED_BLOCKS"] = doc.failed;
        out["QOR_INCOMPLETE_BLOCKS"] = doc.incomplete;
        std::printf("%s\n", out.dump(2).c_str());
        return kExitOk;
    }
    const std::size_t width = terminal_width();
    std::printf("%s%s\n", doc.root.c_str(), attribute_line(doc.own).c_str());
    for (const auto& b : doc.blocks) {
        std::string status;
        // A block that is neither a table nor failed gets no row count. A table that was read but
        // is empty shows "(0 rows)", which sets it apart from a failed one.
        if (!b.row_element.empty() || b.failed) {
            status =
                "  (" + std::to_string(b.rows.size()) + (b.rows.size() == 1 ? " row" : " rows");
            if (b.failed) status += ", FAILED: no row read";
            if (b.incomplete) status += ", CUT SHORT: the walk failed after these rows";
            status += ")";
        }
        const std::string heading = b.name + attribute_line(b.own) + status;
        if (width_of(heading) <= width) {
            std::printf("\n%s\n", heading.c_str());
        } else {
            // Too wide: the block's own attributes one a line below it.
            std::printf("\n%s%s\n", b.name.c_str(), status.c_str());
            for (const auto& [name, value] : b.own)
                std::printf("    %s=%s\n", name.c_str(), value.c_str());
        }
        if (!b.rows.empty()) print_table(b, width);
    }
    // Failed or incomplete blocks are reported in the output and leave the exit code at kExitOk;
    // only a document that cannot be read gives kExitFailed.
    return kExitOk;
}

}  // namespace trell
