// Reading stored documents back, as trell show and trell diff do
// (platform/trell/document*.cc).
//
// Input: one octet choosing the table width (20 to 275 columns), then two
// texts split at the first NUL (one text alone is compared with itself).
// Each is read from a file, as the commands read it, and parsed from memory.
// Checks: both ways give the same document or the same one-line error; each
// row has no more index attributes than attributes; the JSON form parses
// and holds the root, every block and both lists; the tables start with the
// root; a document compared with itself differs nowhere (unless an element
// has two attributes of one name); the differences are well formed and
// mirror the other way round: a row added one way is removed the other,
// and as many attributes change either way.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/trell/inspect/document.h"

namespace {

using fuzz_support::fail;

// A file the commands can read by path, rewritten for each input: a memory
// file, so that nothing is left behind on disk.
class TextFile {
  public:
    explicit TextFile(const char* name) {
        _fd = memfd_create(name, MFD_CLOEXEC);
        if (_fd < 0) fail("memfd_create failed");
        _path = "/proc/self/fd/" + std::to_string(_fd);
    }
    const std::string& write(const std::string& text) {
        if (ftruncate(_fd, 0) != 0 ||
            pwrite(_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            fail("cannot write the memory file");
        return _path;
    }

  private:
    int _fd = -1;
    std::string _path;
};

bool same(const trell::Document& a, const trell::Document& b) {
    if (a.root != b.root || a.own != b.own || a.failed != b.failed ||
        a.incomplete != b.incomplete || a.blocks.size() != b.blocks.size())
        return false;
    for (std::size_t i = 0; i < a.blocks.size(); ++i) {
        const auto& x = a.blocks[i];
        const auto& y = b.blocks[i];
        if (x.name != y.name || x.own != y.own || x.row_element != y.row_element ||
            x.failed != y.failed || x.incomplete != y.incomplete || x.rows.size() != y.rows.size())
            return false;
        for (std::size_t r = 0; r < x.rows.size(); ++r) {
            if (x.rows[r].values != y.rows[r].values ||
                x.rows[r].index_count != y.rows[r].index_count)
                return false;
        }
    }
    return true;
}

bool repeats_a_name(const trell::Attributes& attrs) {
    std::set<std::string> names;
    for (const auto& a : attrs)
        if (!names.insert(a.first).second) return true;
    return false;
}

bool repeats_attribute_names(const trell::Document& doc) {
    if (repeats_a_name(doc.own)) return true;
    for (const auto& b : doc.blocks) {
        if (repeats_a_name(b.own)) return true;
        for (const auto& r : b.rows)
            if (repeats_a_name(r.values)) return true;
    }
    return false;
}

std::string printed(const trell::Document& doc, bool json, std::size_t width) {
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    if (out == nullptr) fail("open_memstream failed");
    trell::print_document(doc, json, width, out);
    std::fclose(out);
    std::string text(buffer, length);
    std::free(buffer);
    return text;
}

void check_document(const trell::Document& doc, std::size_t width, const std::string& text) {
    for (const auto& b : doc.blocks) {
        for (const auto& r : b.rows)
            if (r.index_count > r.values.size())
                fail("more index attributes than attributes", text);
        if (b.row_element.empty() && !b.rows.empty()) fail("rows without a row element", text);
    }
    const std::string tables = printed(doc, false, width);
    if (tables.rfind(doc.root, 0) != 0 || tables.back() != '\n')
        fail("the tables do not start with the root", text);
    const std::string json_text = printed(doc, true, 0);
    const auto json = nlohmann::json::parse(json_text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) fail("show --json is not a JSON object", text);
    for (const std::string& key :
         {doc.root, std::string("QOR_FAILED_BLOCKS"), std::string("QOR_INCOMPLETE_BLOCKS")}) {
        if (!json.contains(key) || !json[key].is_array()) fail("show --json lacks " + key, text);
    }
    for (const auto& b : doc.blocks)
        if (!json.contains(b.name)) fail("show --json lacks the block " + b.name, text);
}

void check_lines(const std::vector<std::string>& lines, const std::string& detail) {
    for (const auto& l : lines) {
        if (l.size() < 3 || (l.compare(0, 2, "~ ") != 0 && l.compare(0, 2, "+ ") != 0 &&
                             l.compare(0, 2, "- ") != 0))
            fail("a difference line of no kind: " + l, detail);
    }
}

// The "+"/"-" lines of `lines` with `from` as their sign, made `to`, sorted;
// and the number of "~" lines.
std::vector<std::string> signed_lines(const std::vector<std::string>& lines, char from, char to,
                                      std::size_t* changed) {
    std::vector<std::string> out;
    *changed = 0;
    for (const auto& l : lines) {
        if (l[0] == '~') ++*changed;
        if (l[0] == from) out.push_back(to + l.substr(1));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TextFile old_file("old.xml"), new_file("new.xml");
    if (size < 1) return 0;
    const std::size_t width = 20 + data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto nul = input.find('\0');
    const std::string a_text = input.substr(0, nul);
    const std::string b_text = nul == std::string::npos ? a_text : input.substr(nul + 1);

    // As diff reads them, by path; and from memory.
    trell::Document a, b;
    std::string error;
    const std::string& a_path = old_file.write(a_text);
    const std::string& b_path = new_file.write(b_text);
    const bool both = trell::read_documents(a_path, &a, b_path, &b, &error);
    if (error.find('\n') != std::string::npos) fail("an error of more than one line", error);
    trell::Document a_mem, b_mem;
    std::string a_error, b_error;
    const bool a_ok = trell::parse_document(a_text, a_path, &a_mem, &a_error);
    const bool b_ok = trell::parse_document(b_text, b_path, &b_mem, &b_error);
    if (both != (a_ok && b_ok)) fail("a file and its text read otherwise", error);
    if (!both) {
        if (error != (a_ok ? b_error : a_error))
            fail("a file and its text fail otherwise", error + " / " + a_error + " / " + b_error);
        // What fails in one of the two is told alone for the other.
        if (a_ok) check_document(a_mem, width, a_text);
        if (b_ok) check_document(b_mem, width, b_text);
        return 0;
    }
    if (!same(a, a_mem) || !same(b, b_mem)) fail("a file and its text give other documents");

    check_document(a, width, a_text);
    check_document(b, width, b_text);

    const auto self = trell::document_differences(a, a);
    if (!self.empty() && !repeats_attribute_names(a))
        fail("a document differs from itself: " + self.front(), a_text);

    const auto forth = trell::document_differences(a, b);
    const auto back = trell::document_differences(b, a);
    check_lines(forth, input);
    check_lines(back, input);
    std::size_t forth_changed = 0, back_changed = 0;
    if (signed_lines(forth, '+', '+', &forth_changed) !=
            signed_lines(back, '-', '+', &back_changed) ||
        signed_lines(forth, '-', '-', &forth_changed) !=
            signed_lines(back, '+', '-', &back_changed))
        fail("rows added one way are not removed the other", input);
    if (forth_changed != back_changed && !repeats_attribute_names(a) && !repeats_attribute_names(b))
        fail("not as many changes one way as the other", input);
    return 0;
}
