#include "platform/trell/inspect/document.h"

#include <fcntl.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/store/journal/journal_reader.h"

namespace trell {

namespace {

std::string text_of(const xmlChar* s) {
    return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

// "A:B:" as {A, B}.
std::vector<std::string> names_of(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ':');) {
        if (!name.empty()) out.push_back(name);
    }
    return out;
}

// How many attributes of the element on `line` are followed by two spaces
// before the next one: the index attributes, which the writer puts first.
std::size_t leading_index_count(std::string_view line, std::size_t attributes) {
    std::size_t count = 0;
    std::size_t pos = line.find('<');
    if (pos == std::string_view::npos) return 0;
    pos = line.find_first_of(" \t", pos);
    while (count < attributes && pos != std::string_view::npos) {
        const auto eq = line.find("=\"", pos);
        if (eq == std::string_view::npos) break;
        const auto close = line.find('"', eq + 2);
        if (close == std::string_view::npos) break;
        if (line.substr(close + 1, 2) != "  ") break;
        ++count;
        pos = close + 1;
    }
    return count;
}

// The lines of a text, numbered from 1 and split at LF, looked up in
// ascending order in time linear in the text.
class Lines {
  public:
    explicit Lines(std::string_view text) : _text(text) {}

    // Line `number`; false when the text has fewer lines (a text that ends
    // with LF has no empty line after it).
    bool line(std::size_t number, std::string_view* out) {
        if (number == 0) return false;
        if (number < _number) {
            _number = 1;
            _start = 0;
        }
        while (_number < number && _start < _text.size()) {
            const auto lf = _text.find('\n', _start);
            _start = lf == std::string_view::npos ? _text.size() : lf + 1;
            ++_number;
        }
        if (_number != number || _start >= _text.size()) return false;
        const auto lf = _text.find('\n', _start);
        *out = _text.substr(_start, lf == std::string_view::npos ? lf : lf - _start);
        return true;
    }

  private:
    std::string_view _text;
    std::size_t _number = 1;  // the line that starts at _start
    std::size_t _start = 0;
};

// Hands the parser a text in pieces, so that it keeps no copy of it whole.
struct TextInput {
    std::string_view text;
    std::size_t offset = 0;
};

int read_text(void* context, char* buffer, int length) {
    auto* in = static_cast<TextInput*>(context);
    const std::size_t n =
        std::min(in->text.size() - in->offset, static_cast<std::size_t>(std::max(length, 0)));
    std::memcpy(buffer, in->text.data() + in->offset, n);
    in->offset += n;
    return static_cast<int>(n);
}

// An element's name or an attribute's as the tree would give it: the local
// name, or "prefix:local" for a prefix no namespace is declared for.
std::string qualified(const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    if (prefix != nullptr && uri == nullptr) return text_of(prefix) + ":" + text_of(local);
    return text_of(local);
}

// Builds a Document from the parser's events, without a tree: the root, the
// elements in it (the blocks, and the lists of failed and cut-short blocks),
// and the elements in each block (the rows).  Deeper elements, text and
// comments are passed over.
class Builder {
  public:
    Builder(xmlParserCtxtPtr parser, std::string_view text, Document* doc)
        : _parser(parser), _lines(text), _doc(doc) {
        parser->_private = this;
        parser->sax->startElementNs = start_element;
        parser->sax->endElementNs = end_element;
    }

    bool have_root() const { return _have_root; }

    // What the parser has made of the lists, once it is done.
    void finish();

  private:
    static Builder* of(void* context) {
        auto* parser = static_cast<xmlParserCtxtPtr>(context);
        auto* self = parser != nullptr ? static_cast<Builder*>(parser->_private) : nullptr;
        // Elements inside an entity's text come from a parser of their own:
        // they belong to the entity, as in a tree.
        return self != nullptr && self->_parser == parser ? self : nullptr;
    }

    static void start_element(void* context, const xmlChar* local, const xmlChar* prefix,
                              const xmlChar* uri, int namespaces, const xmlChar** namespace_list,
                              int attributes, int defaulted, const xmlChar** attribute_list) {
        Builder* self = of(context);
        if (self == nullptr) {
            xmlSAX2StartElementNs(context, local, prefix, uri, namespaces, namespace_list,
                                  attributes, defaulted, attribute_list);
            return;
        }
        // Attributes defaulted from a DTD are left out, as the tree leaves them.
        if (defaulted != 0 && (self->_parser->loadsubset & XML_COMPLETE_ATTRS) == 0)
            attributes -= defaulted;
        self->start(qualified(local, prefix, uri), attributes, attribute_list);
    }

    static void end_element(void* context, const xmlChar* local, const xmlChar* prefix,
                            const xmlChar* uri) {
        Builder* self = of(context);
        if (self == nullptr) {
            xmlSAX2EndElementNs(context, local, prefix, uri);
            return;
        }
        if (--self->_depth == 1) self->_block = kNone;
    }

    void start(std::string name, int count, const xmlChar** list) {
        const int depth = _depth++;
        if (depth == 0) {
            if (_have_root) return;
            _have_root = true;
            _doc->root = std::move(name);
            _doc->own = attributes(count, list);
        } else if (depth == 1) {
            _block = kNone;
            if (name == "QOR_FAILED_BLOCKS" || name == "QOR_INCOMPLETE_BLOCKS") {
                auto& names = name == "QOR_FAILED_BLOCKS" ? _doc->failed : _doc->incomplete;
                for (const auto& [attr, value] : attributes(count, list)) {
                    if (attr == "blocks") names = names_of(value);
                }
                return;
            }
            _block = _doc->blocks.size();
            _doc->blocks.emplace_back();
            Block& b = _doc->blocks.back();
            b.name = std::move(name);
            b.own = attributes(count, list);
        } else if (depth == 2 && _block != kNone) {
            Block& b = _doc->blocks[_block];
            if (b.row_element.empty()) b.row_element = std::move(name);
            Row row;
            row.values = attributes(count, list);
            // The line the start tag ends on, as the parser counts them.
            std::string_view line;
            const long number = _parser->input != nullptr ? _parser->input->line : 0;
            if (number >= 1 && _lines.line(static_cast<std::size_t>(number), &line))
                row.index_count = leading_index_count(line, row.values.size());
            b.rows.push_back(std::move(row));
        }
    }

    // Each attribute's value as the tree would hold it: the text as written
    // when it has no reference, else with its references replaced.
    Attributes attributes(int count, const xmlChar** list) {
        Attributes out;
        out.reserve(static_cast<std::size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i) {
            const xmlChar** a = list + 5 * i;
            const xmlChar* value = a[3];
            const xmlChar* end = a[4];
            std::string text;
            if (*end != 0 || _parser->replaceEntities != 0) {
                text.assign(reinterpret_cast<const char*>(value),
                            static_cast<std::size_t>(end - value));
            } else {
                xmlNode* nodes =
                    xmlStringLenGetNodeList(_parser->myDoc, value, static_cast<int>(end - value));
                xmlChar* flat = xmlNodeListGetString(_parser->myDoc, nodes, 1);
                text = text_of(flat);
                xmlFree(flat);
                xmlFreeNodeList(nodes);
            }
            out.emplace_back(qualified(a[0], a[1], a[2]), std::move(text));
        }
        return out;
    }

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    xmlParserCtxtPtr _parser;
    Lines _lines;
    Document* _doc;
    int _depth = 0;
    bool _have_root = false;
    std::size_t _block = kNone;  // the block whose rows come next
};

void Builder::finish() {
    const std::unordered_set<std::string> failed(_doc->failed.begin(), _doc->failed.end());
    const std::unordered_set<std::string> incomplete(_doc->incomplete.begin(),
                                                     _doc->incomplete.end());
    std::unordered_set<std::string> present;
    for (auto& b : _doc->blocks) {
        b.failed = failed.count(b.name) != 0;
        b.incomplete = incomplete.count(b.name) != 0;
        present.insert(b.name);
    }
    // A table that gave no row at all has no element: it is shown from the
    // failed-blocks line.
    for (const auto& name : _doc->failed) {
        if (!present.insert(name).second) continue;
        Block b;
        b.name = name;
        b.failed = true;
        b.incomplete = incomplete.count(name) != 0;
        _doc->blocks.push_back(std::move(b));
    }
}

std::string too_large(const std::string& path, std::size_t max_bytes) {
    return path + ": larger than " + std::to_string(max_bytes) +
           " bytes, more than any document holds";
}

// The whole of the regular file at `path`, at most `max_bytes` of it.
bool read_bounded(const std::string& path, std::size_t max_bytes, std::string* text,
                  std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = "cannot read " + path;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
        *error = too_large(path, max_bytes);
        return false;
    }
    // Not blocking on a FIFO put in its place since.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + path;
        return false;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    // The size told is only a hint: the file may grow while it is read, or
    // (under /proc) tell none.  One octet more than allowed is the most read.
    text->clear();
    text->reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
    char buffer[65536];
    for (;;) {
        const std::size_t left = max_bytes - text->size();  // then one more
        const ssize_t n = read(fd, buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            close(fd);
            *error = "cannot read " + path + ": " + std::strerror(saved);
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<std::size_t>(n));
        if (text->size() > max_bytes) {
            close(fd);
            text->clear();
            text->shrink_to_fit();
            *error = too_large(path, max_bytes);
            return false;
        }
    }
    close(fd);
    return true;
}

}  // namespace

std::string Row::key() const {
    std::string out;
    for (std::size_t i = 0; i < index_count && i < values.size(); ++i) {
        if (i != 0) out += ' ';
        out += values[i].first;
        out += '=';
        out += values[i].second;
    }
    return out;
}

bool parse_document(const std::string& text, const std::string& name, Document* doc,
                    std::string* error) {
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    if (parser == nullptr) {
        *error = name + ": out of memory";
        return false;
    }
    Document parsed;
    Builder builder(parser, text, &parsed);
    TextInput input{text, 0};
    xmlResetLastError();
    xmlDoc* xml = xmlCtxtReadIO(parser, read_text, nullptr, &input, name.c_str(), nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool ok = xml != nullptr && builder.have_root();
    if (xml != nullptr) xmlFreeDoc(xml);
    xmlFreeParserCtxt(parser);
    if (!ok) {
        const xmlError* e = xmlGetLastError();
        *error = name + ": not a well-formed document" +
                 (e != nullptr && e->message != nullptr
                      ? ": line " + std::to_string(e->line) + ": " +
                            text_of(reinterpret_cast<const xmlChar*>(e->message))
                      : std::string());
        // One line: the parser's message may run on ("... indicate encoding !\nBytes: ...").
        while (!error->empty() && error->back() == '\n') error->pop_back();
        std::replace(error->begin(), error->end(), '\n', ' ');
        return false;
    }
    builder.finish();
    *doc = std::move(parsed);
    return true;
}

bool read_document(const std::string& path, Document* doc, std::string* error,
                   std::size_t max_bytes) {
    std::string text;
    if (!read_bounded(path, max_bytes, &text, error)) {
        // A trap document the trap journal alone holds (no file of its own).
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 || errno != ENOENT || !read_journal_document(path, &text))
            return false;
        if (text.size() > max_bytes) {
            *error = too_large(path, max_bytes);
            return false;
        }
    }
    return parse_document(text, path, doc, error);
}

void ready_document_parser() {
    xmlInitParser();
}

bool read_documents(const std::string& a_path, Document* a, const std::string& b_path, Document* b,
                    std::string* error) {
    ready_document_parser();
    std::string b_error;
    bool b_read = false;
    std::thread second;
    try {
        second = std::thread([&] { b_read = read_document(b_path, b, &b_error); });
    } catch (const std::system_error&) {
        b_read = read_document(b_path, b, &b_error);  // no thread to be had: one after the other
    }
    const bool a_read = read_document(a_path, a, error);
    if (second.joinable()) second.join();
    if (!a_read) return false;
    if (!b_read) *error = b_error;
    return b_read;
}

}  // namespace trell
