/*
 * Turns a stored XML file into a Document of plain strings. The file is read twice: libxml2
 * supplies elements and attributes, while the raw lines supply the spacing that tells index
 * attributes from columns, which a parsed tree no longer holds. Each child of the root becomes a
 * block and each child element of that a row, except for the two lists of failed and incomplete
 * blocks, which are applied once all blocks are known.
 */
#include "platform/trell/document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fstream>
#include <sstream>

namespace trell {

namespace {

std::string text_of(const xmlChar* s) {
    return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

Attributes attributes_of(xmlNode* node) {
    Attributes out;
    for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
        // libxml2 allocates this string, so it is copied and then freed; a null result becomes ""
        // in text_of.
        xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
        out.emplace_back(text_of(a->name), text_of(v));
        xmlFree(v);
    }
    return out;
}

// "A:B:" as {A, B}.
std::vector<std::string> names_of(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ':');) {
        // The closing ':' or a doubled one yields no empty name: "A::B:" gives A and B.
        if (!name.empty()) out.push_back(name);
    }
    return out;
}

// How many attributes of the element on `line` are followed by two spaces
// before the next one: the index attributes, which the writer puts first.
std::size_t leading_index_count(const std::string& line, std::size_t attributes) {
    std::size_t count = 0;
    std::size_t pos = line.find('<');
    if (pos == std::string::npos) return 0;
    pos = line.find_first_of(" \t", pos);
    // With a="1" and b="2" each followed by two spaces and c="4" by one, the count reaches 2 and
    // stops at c. The scan relies on double-quoted values and on the row being the first element
    // of its line.
    while (count < attributes && pos != std::string::npos) {
        const auto eq = line.find("=\"", pos);
        if (eq == std::string::npos) break;
        const auto close = line.find('"', eq + 2);
        if (close == std::string::npos) break;
        // If the quote is the last character, the rest is empty, differs from two spaces and ends
        // the count.
        if (line.compare(close + 1, 2, "  ") != 0) break;
        ++count;
        pos = close + 1;
    }
    return count;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

std::string Row::key() const {
    std::string out;
    // Without index attributes the key is empty, and KeyedRows then tells such rows apart by their
    // order alone.
    for (std::size_t i = 0; i < index_count && i < values.size(); ++i) {
        out += (i == 0 ? "" : " ") + values[i].first + "=" + values[i].second;
    }
    return out;
}

bool read_document(const std::string& path, Document* doc, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);

    // The flags forbid network access and keep libxml2 from printing its own messages; the reason
    // for a failure is fetched below instead.
    xmlDoc* xml = xmlReadFile(path.c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (xml == nullptr) {
        const xmlError* e = xmlGetLastError();
        *error = path + ": not a well-formed document" +
                 (e != nullptr && e->message != nullptr
                      ? ": line " + std::to_string(e->line) + ": " +
                            text_of(reinterpret_cast<const xmlChar*>(e->message))
                      : std::string());
        while (!error->empty() && error->back() == '\n') error->pop_back();
        return false;
    }
    xmlNode* root = xmlDocGetRootElement(xml);
    *doc = Document();
    // `doc` is overwritten only after a successful parse, so a failed read leaves the caller's
    // document as it was.
    doc->root = text_of(root->name);
    doc->own = attributes_of(root);
    for (xmlNode* n = root->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const std::string name = text_of(n->name);
        if (name == "QOR_FAILED_BLOCKS" || name == "QOR_INCOMPLETE_BLOCKS") {
            auto& list = name == "QOR_FAILED_BLOCKS" ? doc->failed : doc->incomplete;
            for (const auto& [attr, value] : attributes_of(n)) {
                if (attr == "blocks") list = names_of(value);
            }
            continue;
        }
        Block b;
        b.name = name;
        b.own = attributes_of(n);
        for (xmlNode* c = n->children; c != nullptr; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            if (b.row_element.empty()) b.row_element = text_of(c->name);
            Row row;
            row.values = attributes_of(c);
            // Line numbers start at 1 and `lines` at 0; a number outside the file leaves
            // index_count at 0.
            const long number = xmlGetLineNo(c);
            if (number >= 1 && static_cast<std::size_t>(number) <= lines.size())
                row.index_count = leading_index_count(lines[static_cast<std::size_t>(number) - 1],
                                                      row.values.size());
            b.rows.push_back(std::move(row));
        }
        doc->blocks.push_back(std::move(b));
    }
    xmlFreeDoc(xml);
    // The flags wait until here because the lists may follow the blocks they name.
    for (auto& b : doc->blocks) {
        b.failed = contains(doc->failed, b.name);
        b.incomplete = contains(doc->incomplete, b.name);
    }
    // A table that gave no row at all has no element: it is shown from the
    // failed-blocks line.
    for (const auto& name : doc->failed) {
        // Blocks added by this loop are searched too, so a name listed twice is added once.
        bool present = false;
        for (const auto& b : doc->blocks) present = present || b.name == name;
        if (!present) {
            Block b;
            b.name = name;
            b.failed = true;
            b.incomplete = contains(doc->incomplete, name);
            doc->blocks.push_back(std::move(b));
        }
    }
    return true;
}

}  // namespace trell
