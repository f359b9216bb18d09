// What trell show prints for a trap of the trap log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/pruned_journal.h"
#include "platform/trell/inspect/trap_line.h"

namespace trell {

namespace {

// A line longer than this is no line of the trap log (a binding's value
// is at most 64 KiB of octets, shown as hex at most three times as long).
constexpr std::size_t kLongestLine = 1 << 20;

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Reads `fd` a line at a time; a line over kLongestLine is given cut to
// that length (it parses as no JSON).
class LineReader {
  public:
    explicit LineReader(int fd) : _fd(fd) {}

    // The next line without its '\n'; false at the end or on an error
    // (errno() then says which).
    bool next(std::string* line) {
        line->clear();
        for (;;) {
            while (_at < _buffer.size()) {
                const auto end =
                    std::find(_buffer.begin() + static_cast<long>(_at), _buffer.end(), '\n');
                const std::size_t n = static_cast<std::size_t>(end - _buffer.begin()) - _at;
                if (line->size() < kLongestLine)
                    line->append(&_buffer[_at], std::min(n, kLongestLine - line->size()));
                _at += n;
                if (end != _buffer.end()) {
                    ++_at;
                    return true;
                }
            }
            _buffer.resize(65536);
            const ssize_t got = ::read(_fd, _buffer.data(), _buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                _error = got < 0 ? errno : 0;
                _buffer.clear();
                _at = 0;
                return !line->empty();
            }
            _buffer.resize(static_cast<std::size_t>(got));
            _at = 0;
        }
    }
    int error() const { return _error; }

  private:
    int _fd;
    std::vector<char> _buffer;
    std::size_t _at = 0;
    int _error = 0;
};

std::string text_of(const nlohmann::ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

}  // namespace

bool names_trap_line(const std::string& arg, std::string* path, std::string* line) {
    const auto colon = arg.rfind(':');
    if (colon == std::string::npos || colon + 1 == arg.size()) return false;
    struct stat st;
    if (stat(arg.c_str(), &st) == 0) return false;  // a file of that very name
    const std::string file = arg.substr(0, colon);
    const std::string suffix = ".jsonl";
    if (file.size() < suffix.size() ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    *path = file;
    *line = arg.substr(colon + 1);
    return true;
}

bool read_trap_line(const std::string& path, const std::string& wanted, TrapLine* out,
                    std::string* error) {
    // Through the store's catalogue: the one line read.
    {
        const bool number = all_digits(wanted) && wanted.size() < 19;
        std::string text;
        std::size_t at = 0;
        uint64_t folded = 1;
        if (catalogued_trap_line(path, number ? std::stoull(wanted) : 0, number ? "" : wanted,
                                 &text, &at, &folded)) {
            auto j = nlohmann::ordered_json::parse(text, nullptr, false);
            if (j.is_object() && j.contains("trap_oid") && j.contains("bindings") &&
                j["bindings"].is_array() && (number || j.value("id", "") == wanted)) {
                out->number = at;
                out->fields = std::move(j);
                out->repeats = folded;
                return true;
            }
        }
    }
    // Never a FIFO that would keep show waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = path + ": not a regular file";
        return false;
    }
    const bool by_number = all_digits(wanted);
    const std::size_t number = by_number && wanted.size() < 19 ? std::stoull(wanted) : 0;
    LineReader reader(fd);
    std::string text, id;
    bool found = false;
    std::size_t at = 0;
    while (reader.next(&text)) {
        ++at;
        if (!found) {
            if (by_number && at != number) continue;
            auto j = nlohmann::ordered_json::parse(text, nullptr, false);
            const bool trap = j.is_object() && j.contains("trap_oid") && j.contains("bindings") &&
                              j["bindings"].is_array();
            if (!by_number && !(trap && j.value("id", "") == wanted)) continue;
            if (!trap) {
                ::close(fd);
                *error = path + " line " + std::to_string(at) + ": not a trap";
                return false;
            }
            found = true;
            out->number = at;
            out->fields = std::move(j);
            out->repeats = 1;
            id = out->fields.value("id", "");
            if (id.empty()) break;  // nothing can refer to it
            continue;
        }
        // A repeat count of it, later in the log.
        if (text.find("\"repeat_of\"") == std::string::npos) continue;
        const auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object() && j.value("repeat_of", "") == id && j.contains("repeats") &&
            j["repeats"].is_number_unsigned()) {
            out->repeats = std::max<uint64_t>(out->repeats, j["repeats"].get<uint64_t>());
        }
    }
    const int err = reader.error();
    ::close(fd);
    if (err != 0) {
        *error = "cannot read " + path + ": " + std::strerror(err);
        return false;
    }
    if (!found) {
        *error = path + (by_number ? ": no line " : ": no trap of id ") + wanted;
        return false;
    }
    // A line prune took out stays in the file until it is compacted.
    if (journal_line_pruned(path, out->number)) {
        *error = path + " line " + std::to_string(out->number) + ": pruned";
        return false;
    }
    return true;
}

void print_trap_line(const TrapLine& trap, bool json, std::FILE* out) {
    const auto& f = trap.fields;
    if (json) {
        nlohmann::ordered_json j = f;
        j["repeats"] = trap.repeats;
        std::fprintf(
            out, "%s\n",
            j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        return;
    }
    std::vector<std::pair<std::string, std::string>> rows;
    auto field = [&](const char* label, const char* name) {
        if (f.contains(name)) rows.emplace_back(label, text_of(f[name]));
    };
    field("trap", "trap_oid");
    field("time", "time");
    if (f.contains("sender")) {
        rows.emplace_back("sender", text_of(f["sender"]) +
                                        (f.contains("port") ? " port " + text_of(f["port"]) : ""));
    }
    field("version", "version");
    // The "community" field of an SNMPv3 line masks its security name: the
    // key stays what stored lines have, the label says what it is.
    field(f.contains("version") && text_of(f["version"]) == "3" ? "user" : "community",
          "community");
    field("uptime", "uptime");
    if (f.contains("document")) {
        rows.emplace_back("document", text_of(f["document"]));
    } else {
        rows.emplace_back("document", f.value("refused", false) ? "none (refused by the module)"
                                                                : "none (unknown to the module)");
    }
    rows.emplace_back("repeats", std::to_string(trap.repeats));
    field("id", "id");
    std::size_t label_width = 0;
    for (const auto& r : rows) label_width = std::max(label_width, r.first.size());
    for (const auto& r : rows) {
        std::fprintf(out, "%-*s  %s\n", static_cast<int>(label_width), r.first.c_str(),
                     r.second.c_str());
    }
    // The bindings as a table: OID, type, value.
    std::vector<std::vector<std::string>> table = {{"oid", "type", "value"}};
    for (const auto& b : f["bindings"]) {
        if (!b.is_object()) continue;
        table.push_back({b.contains("oid") ? text_of(b["oid"]) : "",
                         b.contains("type") ? text_of(b["type"]) : "",
                         b.contains("value") ? text_of(b["value"]) : ""});
    }
    std::fprintf(out, "\nbindings (%zu)\n", table.size() - 1);
    std::size_t widths[2] = {0, 0};
    for (const auto& row : table) {
        for (int c = 0; c < 2; ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : table) {
        std::fprintf(out, "  %-*s  %-*s  %s\n", static_cast<int>(widths[0]), row[0].c_str(),
                     static_cast<int>(widths[1]), row[1].c_str(), row[2].c_str());
    }
}

}  // namespace trell
