/*
 * Reads one trap-log line in a single forward pass and sorts it into trap, repeat, neither or
 * unsure. scan_trap_line drives a Scanner over the text: it looks up each key as a Field bit,
 * checks the bit against those already seen, and picks the reader that fits the value's type. The
 * first step that fails ends the scan as Unsure, so nothing has to be wound back. Once the object
 * is closed, the answer rests only on which bits were seen.
 */
#include "platform/store/catalogue/trap_line_scan.h"

#include <cstring>

namespace trell {

namespace {

// The fields read; each may be seen once.
enum Field : unsigned {
    kId = 1u << 0,
    kTime = 1u << 1,
    kSender = 1u << 2,
    kPort = 1u << 3,
    kVersion = 1u << 4,
    kCommunity = 1u << 5,
    kTrapOid = 1u << 6,
    kDocument = 1u << 7,
    kUnknown = 1u << 8,
    kBindings = 1u << 9,
    kRepeats = 1u << 10,
    kRepeatOf = 1u << 11,
};

// Each reader skips leading white space, then moves the cursor past what it took. After a false
// from string or whole the cursor may stand midway, so the caller must give up the line.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : _p(text.data()), _end(text.data() + text.size()) {}

    void space() {
        while (_p < _end && (*_p == ' ' || *_p == '\t' || *_p == '\n' || *_p == '\r')) ++_p;
    }
    bool take(char c) {
        space();
        if (_p < _end && *_p == c) {
            ++_p;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        space();
        return _p < _end && *_p == c;
    }
    bool at_end() {
        space();
        return _p == _end;
    }

    // A string of ASCII with the short escapes only, into *out.
    bool string(std::string* out) {
        out->clear();
        if (!take('"')) return false;
        for (;;) {
            const char* run = _p;
            while (_p < _end && *_p != '"' && *_p != '\\' &&
                   static_cast<unsigned char>(*_p) >= 0x20 &&
                   static_cast<unsigned char>(*_p) < 0x80)
                ++_p;
            // Plain runs are appended whole and escapes singly: a, backslash, t, b gives the run
            // a, one tab, then the run b.
            out->append(run, static_cast<std::size_t>(_p - run));
            if (_p == _end) return false;
            if (*_p == '"') {
                ++_p;
                return true;
            }
            // A backslash as the last byte fails here too, which keeps _p[1] below inside the
            // text.
            if (*_p != '\\' || _p + 1 == _end) return false;  // a control byte or past ASCII
            const char e = _p[1];
            _p += 2;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out->push_back(e);
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                default:
                    return false;  // \u and what JSON does not know
            }
        }
    }

    // A whole number without sign, fraction or exponent that fits.
    bool whole(uint64_t* out) {
        space();
        const char* start = _p;
        uint64_t v = 0;
        while (_p < _end && *_p >= '0' && *_p <= '9') {
            // Stops at a twentieth digit: nineteen nines still fit in 64 bits, twenty digits may
            // not, so v cannot wrap.
            if (_p - start >= 19) return false;
            v = v * 10 + static_cast<uint64_t>(*_p - '0');
            ++_p;
        }
        // Refuses an empty number and a leading zero, as in 007; a lone 0 passes.
        if (_p == start || (*start == '0' && _p - start > 1)) return false;
        if (_p < _end && (*_p == '.' || *_p == 'e' || *_p == 'E')) return false;
        *out = v;
        return true;
    }

    // Doesn't look at what follows the word: truex passes here and the scan fails at the comma or
    // brace expected next. On false only white space has been passed, so the caller can try
    // another word.
    bool word(const char* w) {
        space();
        const std::size_t n = std::strlen(w);
        if (static_cast<std::size_t>(_end - _p) < n || std::memcmp(_p, w, n) != 0) return false;
        _p += n;
        return true;
    }

    bool boolean(bool* out) {
        if (word("true")) {
            *out = true;
            return true;
        }
        if (word("false")) {
            *out = false;
            return true;
        }
        return false;
    }

    // A JSON number of any form, passed over.
    bool number() {
        space();
        const char* p = _p;
        if (p < _end && *p == '-') ++p;
        const char* digits = p;
        while (p < _end && *p >= '0' && *p <= '9') ++p;
        if (p == digits || (*digits == '0' && p - digits > 1)) return false;
        if (p < _end && *p == '.') {
            const char* f = ++p;
            while (p < _end && *p >= '0' && *p <= '9') ++p;
            if (p == f) return false;
        }
        if (p < _end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < _end && (*p == '+' || *p == '-')) ++p;
            const char* x = p;
            while (p < _end && *p >= '0' && *p <= '9') ++p;
            if (p == x) return false;
        }
        _p = p;
        return true;
    }

    // A scalar of a field not read: a string, a number, true, false or null.
    bool skip_scalar(std::string* scratch) {
        if (peek('"')) return string(scratch);
        bool ignored;
        if (boolean(&ignored) || word("null")) return true;
        // What is left must be a number; a nested array or object has no digit here, so it fails
        // and the line becomes Unsure.
        return number();
    }

  private:
    // Both point into the caller's text, which must outlive the Scanner and need not end in a NUL,
    // so reads are checked against _end first.
    const char* _p;
    const char* _end;
};

struct Key {
    const char* name;
    Field field;
};
// A new field needs its bit, a row here and a case in scan_trap_line; without the case its value
// goes to skip_scalar and is dropped.
constexpr Key kKeys[] = {
    {"id", kId},
    {"time", kTime},
    {"sender", kSender},
    {"port", kPort},
    {"version", kVersion},
    {"community", kCommunity},
    {"trap_oid", kTrapOid},
    {"document", kDocument},
    {"unknown", kUnknown},
    {"bindings", kBindings},
    {"repeats", kRepeats},
    {"repeat_of", kRepeatOf},
};

// Gives 0 for a key not in the table, which sets no bit in seen and sends the value to
// skip_scalar.
unsigned field_of(const std::string& key) {
    for (const auto& k : kKeys)
        if (key == k.name) return k.field;
    return 0;
}

// The bindings' array: objects of oid (required), type and value, strings.
bool bindings(Scanner& s, std::vector<TrapBinding>* out, std::string* key) {
    out->clear();
    if (!s.take('[')) return false;
    if (s.take(']')) return true;
    do {
        if (!s.take('{')) return false;
        TrapBinding b;
        unsigned seen = 0;
        if (!s.peek('}')) {
            do {
                if (!s.string(key) || !s.take(':')) return false;
                // These bits are local to one binding and unrelated to Field. An unknown key gives
                // 0 and, unlike one in the outer object, makes the line Unsure, as does a repeated
                // key.
                const unsigned bit = *key == "oid"     ? 1u
                                     : *key == "type"  ? 2u
                                     : *key == "value" ? 4u
                                                       : 0u;
                if (bit == 0 || (seen & bit) != 0) return false;
                seen |= bit;
                if (!s.string(bit == 1 ? &b.oid : bit == 2 ? &b.type : &b.value)) return false;
            } while (s.take(','));
        }
        // Only oid must have been seen; type and value may be missing and then keep their
        // defaults.
        if (!s.take('}') || (seen & 1u) == 0) return false;
        out->push_back(std::move(b));
    } while (s.take(','));
    return s.take(']');
}

}  // namespace

ScannedLine scan_trap_line(std::string_view text, ScannedTrap* out) {
    Scanner s(text);
    TrapLogRecord& r = out->record;
    // The resets leave id and repeat_of alone, so they may hold an earlier line's text: read id
    // only when has_id is set, and repeat_of only for a Repeat.
    r.time.clear();
    r.sender.clear();
    r.version.clear();
    r.community.clear();
    r.trap_oid.clear();
    r.document.clear();
    r.port = r.repeats = 0;
    r.unknown = false;
    r.bindings.clear();
    out->has_id = false;
    out->repeats = 0;
    std::string key, scratch;
    unsigned seen = 0;
    if (!s.take('{')) return ScannedLine::Unsure;
    if (!s.peek('}')) {
        do {
            if (!s.string(&key) || !s.take(':')) return ScannedLine::Unsure;
            const unsigned field = field_of(key);
            if ((seen & field) != 0) return ScannedLine::Unsure;  // a key twice
            seen |= field;
            bool ok = true;
            uint64_t n = 0;
            switch (field) {
                case kId:
                    ok = s.string(&out->id);
                    break;
                case kTime:
                    ok = s.string(&r.time);
                    break;
                case kSender:
                    ok = s.string(&r.sender);
                    break;
                case kVersion:
                    ok = s.string(&r.version);
                    break;
                case kCommunity:
                    ok = s.string(&r.community);
                    break;
                case kTrapOid:
                    ok = s.string(&r.trap_oid);
                    break;
                case kDocument:
                    ok = s.string(&r.document);
                    break;
                case kRepeatOf:
                    ok = s.string(&out->repeat_of);
                    break;
                case kPort:
                    ok = s.whole(&n);
                    r.port = n;
                    break;
                case kRepeats:
                    ok = s.whole(&n);
                    r.repeats = out->repeats = n;
                    break;
                case kUnknown:
                    ok = s.boolean(&r.unknown);
                    break;
                case kBindings:
                    ok = bindings(s, &r.bindings, &scratch);
                    break;
                default:
                    ok = s.skip_scalar(&scratch);
            }
            // *out is then partly filled with the fields read so far and must not be used.
            if (!ok) return ScannedLine::Unsure;
        } while (s.take(','));
    }
    if (!s.take('}') || !s.at_end()) return ScannedLine::Unsure;
    out->has_id = (seen & kId) != 0;
    // repeat_of decides first: with repeats the line is a Repeat, without it NotATrap, even when
    // time, sender and trap_oid are all there.
    if ((seen & kRepeatOf) != 0)
        return (seen & kRepeats) != 0 ? ScannedLine::Repeat : ScannedLine::NotATrap;
    // All three bits must be set, 2 + 4 + 64 = 70; without trap_oid the masked value is 6 and the
    // line is NotATrap.
    const unsigned required = kTime | kSender | kTrapOid;
    return (seen & required) == required ? ScannedLine::Trap : ScannedLine::NotATrap;
}

}  // namespace trell
