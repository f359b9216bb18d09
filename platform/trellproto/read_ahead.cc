// Read-ahead: while the module walks a table row by row, one GETBULK
// fetches the next rows of the walked columns, and the module's next
// GETNEXTs and GETs are answered from what it brought.  Nothing it brought
// answers a request unless it passed the checks a plain answer would:
// inside the column it stands for, moving forward, of the type the GET of
// that column gave.  What lies beyond the column is not kept.
#include "platform/trellproto/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "platform/trellproto/scope_state.h"

namespace trellproto {

namespace {

// Repetitions of one read-ahead request at most.
constexpr std::size_t kMaxRepetitions = 64;

OidKey key_of(const AsnObjectIdentifier& name) {
    return trellproto::key_of(name.ids, name.idLength);
}

bool is_exception_type(uint8_t type) {
    return type == ASNTYPE_NOSUCHOBJECT || type == ASNTYPE_NOSUCHINSTANCE ||
           type == ASNTYPE_ENDOFMIBVIEW;
}

// About how many octets a binding takes in a message.
std::size_t encoded_size(const SnmpVarBind& b) {
    std::size_t n = 6;
    for (uint32_t i = 0; i < b.name.idLength; ++i) {
        uint32_t sub = b.name.ids[i];
        do {
            ++n;
            sub >>= 7;
        } while (sub != 0);
    }
    switch (b.value.asnType) {
        case ASNTYPE_OCTETSTRING:
        case ASNTYPE_IPADDRESS:
        case ASNTYPE_OPAQUE:
        case ASNTYPE_BITS:
            return n + b.value.asnValue.string.length + 2;
        case ASNTYPE_OBJECTIDENTIFIER:
            return n + 5 * b.value.asnValue.object.idLength;
        case ASNTYPE_COUNTER64:
            return n + 9;
        default:
            return n + 5;
    }
}

}  // namespace

ReadAhead::Fact::Fact(Fact&& other) noexcept
    : from(std::move(other.from)), to(std::move(other.to)), binding(other.binding) {
    std::memset(&other.binding, 0, sizeof other.binding);
}

ReadAhead::Fact::~Fact() {
    release_binding(binding);
}

ReadAhead::~ReadAhead() = default;

void ReadAhead::reset(std::string store_key, const Settings& settings) {
    _store_key = std::move(store_key);
    _settings = settings;
    _own_store.reset();
    _walk = WalkRow{};
    _next_row = false;
    _have_next_answer = false;
    _column_types.clear();
    _unchecked.clear();
}

bool ReadAhead::shared_store() const {
    return current_scope() != nullptr && _settings.answer_cache;
}

AnswerStore* ReadAhead::store() {
    std::unique_ptr<AnswerStore>* slot =
        shared_store() ? &current_scope()->answers[_store_key] : &_own_store;
    if (!*slot) *slot = std::make_unique<AnswerStore>();
    return slot->get();
}

bool ReadAhead::answer(int command, const std::vector<OidKey>& names,
                       std::vector<SnmpVarBind>* out) {
    AnswerStore* known = store();
    for (const auto& name : names) {
        SnmpVarBind b;
        const bool found =
            command == SNMP_MSG_GET ? known->get(name, &b) : known->get_next(name, &b);
        if (!found) {
            for (auto& got : *out) release_binding(got);
            out->clear();
            return false;
        }
        out->push_back(b);
    }
    return true;
}

void ReadAhead::remember(int command, const std::vector<OidKey>& names,
                         const std::vector<SnmpVarBind>& got) {
    if (!shared_store() || got.size() != names.size()) return;
    AnswerStore* known = store();
    for (std::size_t i = 0; i < got.size(); ++i) {
        const OidKey& asked = names[i];
        const SnmpVarBind& b = got[i];
        if (command == SNMP_MSG_GET) {
            if (key_of(b.name) == asked) known->learn_value(asked, b.value);
        } else if (b.value.asnType == ASNTYPE_ENDOFMIBVIEW) {
            known->learn_end(asked);
        } else if (!is_exception_type(b.value.asnType)) {
            known->learn_next(asked, key_of(b.name), b.value);
        }
    }
}

namespace {

// True when `name` lies inside the column whose own OID is the first
// `prefix` sub-identifiers of `column`.
bool in_column(const OidKey& name, const OidKey& column, std::size_t prefix) {
    return name.size() > prefix && name.compare(0, prefix, column, 0, prefix) == 0;
}

}  // namespace

// A walk's GET has names that differ from its first one in one
// sub-identifier, the column's number.
void ReadAhead::note_walk(int command, const std::vector<OidKey>& names,
                          const std::vector<SnmpVarBind>& got) {
    const bool after_row = _walk.valid && names.size() == 1 && names[0] == _walk.walked;
    _walk.valid = false;
    if (command == SNMP_MSG_GETNEXT) {
        _have_next_answer = got.size() == 1 && !is_exception_type(got[0].value.asnType);
        if (_have_next_answer) _next_answer = key_of(got[0].name);
        _next_row =
            after_row && _have_next_answer && in_column(_next_answer, _walk.walked, _walk.prefix);
        return;
    }
    const bool after_next = _have_next_answer;
    _have_next_answer = false;
    _next_row = false;
    if (!after_next || names.size() < 2 || got.size() != names.size()) return;
    if (names[0] != _next_answer) return;
    std::size_t column_at = names[0].size();
    for (std::size_t k = 1; k < names.size(); ++k) {
        if (names[k].size() != names[0].size()) return;
        for (std::size_t j = 0; j < names[0].size(); ++j) {
            if (names[k][j] == names[0][j]) continue;
            if (column_at != names[0].size() && column_at != j) return;
            column_at = j;
        }
    }
    if (column_at == names[0].size()) return;
    // What was brought of another table's columns is of no use now.
    if (!_walk.columns.empty() &&
        names[0].compare(0, column_at, _walk.walked, 0, _walk.prefix - 1) != 0)
        _unchecked.clear();
    _walk.walked = names[0];
    _walk.prefix = column_at + 1;
    _walk.types.clear();
    _walk.bytes = 0;
    for (std::size_t k = 0; k < got.size(); ++k) {
        const SnmpVarBind& b = got[k];
        const OidKey column = names[k].substr(0, _walk.prefix);
        uint8_t type = b.value.asnType;
        if (!is_exception_type(type)) {
            _column_types[column] = type;
            check_unchecked(column, type);
        } else {
            auto it = _column_types.find(column);
            if (it != _column_types.end()) type = it->second;
        }
        _walk.types.push_back(type);
        _walk.bytes += encoded_size(b);
    }
    _walk.columns = names;
    _walk.valid = true;
}

bool ReadAhead::fetch(Exchange& exchange, int command, const std::vector<OidKey>& names) {
    if (!_settings.read_ahead || exchange.version1() || _walk.columns.empty()) return false;
    AnswerStore* known = store();
    const OidKey table = _walk.walked.substr(0, _walk.prefix);
    if (known->bulk_unanswered || known->no_read_ahead.count(table) != 0 || exchange.agent_silent())
        return false;
    if (command == SNMP_MSG_GETNEXT) {
        // The GETNEXT after a walked row: when an earlier GETBULK said the
        // column goes on from there, or said nothing of it while an earlier
        // one brought rows of this agent's tables.  Otherwise the GETNEXT
        // itself tells (a table's first row may be its only one).
        if (!_walk.valid || names.size() != 1 || names[0] != _walk.walked) return false;
        const auto said = known->bulk_next.find(_walk.walked);
        const bool goes_on =
            known->bulk_goes_on.count(_walk.walked) != 0 ||
            (said != known->bulk_next.end() ? in_column(said->second, _walk.walked, _walk.prefix)
                                            : known->bulk_brought_rows);
        if (!goes_on) return false;
    } else {
        // The GET of the row a GETNEXT after a walked row just named: the
        // GETBULK from that walked row brings this row first.
        if (!_next_row || names.size() != _walk.columns.size() || names[0] != _next_answer)
            return false;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (names[k].size() != _walk.columns[k].size() ||
                !in_column(names[k], _walk.columns[k], _walk.prefix))
                return false;
        }
    }
    // One GETBULK from each walked row at most.
    if (known->bulk_from.size() >= AnswerStore::kMaxEntries ||
        !known->bulk_from.insert(_walk.walked).second)
        return false;
    return bulk(exchange, known);
}

// What was brought of `column` before its type was known, now that a GET
// of it gave `type`: learned when every value is of that type, else
// dropped with the table's read-ahead.
void ReadAhead::check_unchecked(const OidKey& column, uint8_t type) {
    auto it = _unchecked.find(column);
    if (it == _unchecked.end()) return;
    AnswerStore* known = store();
    const bool same = std::all_of(it->second.begin(), it->second.end(), [type](const Fact& f) {
        return is_exception_type(f.binding.value.asnType) || f.binding.value.asnType == type;
    });
    if (same) {
        for (const auto& f : it->second) learn(f, known, true);
    } else {
        known->no_read_ahead.insert(_walk.walked.substr(0, _walk.prefix));
    }
    _unchecked.erase(it);
}

void ReadAhead::learn(const Fact& f, AnswerStore* known, bool keep_known) {
    if (f.binding.value.asnType == ASNTYPE_ENDOFMIBVIEW) {
        known->learn_end(f.from);
    } else {
        known->learn_next(f.from, f.to, f.binding.value, keep_known);
    }
}

bool ReadAhead::bulk(Exchange& exchange, AnswerStore* known) {
    const OidKey table = _walk.walked.substr(0, _walk.prefix);
    const std::size_t row_bytes = std::max<std::size_t>(_walk.bytes, 1);
    std::size_t reps = std::clamp<std::size_t>(known->answer_bytes / row_bytes, 1, kMaxRepetitions);
    for (;;) {
        Pdu pdu = request_pdu(SNMP_MSG_GETBULK, _walk.columns);
        if (!pdu) return false;
        pdu->non_repeaters = 0;
        pdu->max_repetitions = static_cast<long>(reps);
        const Reply reply = exchange.send(std::move(pdu), true);
        if (reply.outcome == Outcome::Stopped) return false;
        if (reply.outcome == Outcome::NoResponse || reply.outcome == Outcome::Failed) {
            // Twice unanswered in a row: an agent that ignores GETBULK gets
            // plain requests from now on.
            if (++known->bulk_misses >= 2) known->bulk_unanswered = true;
            return false;
        }
        known->bulk_misses = 0;
        if (reply.outcome == Outcome::TooBig && reps > 1) {
            reps /= 2;
            known->answer_bytes = std::max(row_bytes, known->answer_bytes / 2);
            continue;
        }
        std::vector<OidKey> ask;
        const bool ok =
            reply.outcome == Outcome::Answered && learn_bulk(reply.answer.get(), reps, known, &ask);
        if (!ok) {
            known->no_read_ahead.insert(table);
            return false;
        }
        if (!ask.empty()) ask_plainly(exchange, ask, known);
        return true;
    }
}

// What a GETBULK cannot tell: where a column ends (the binding after its
// last object stands in another column) and of what type a column is that
// no GET gave a type yet.  One plain GETNEXT of those objects asks the
// agent; its answer is kept as any plain answer is, and gives the types
// that what the GETBULK brought is checked against.  A read-ahead request:
// when it goes unanswered nothing is learned.
void ReadAhead::ask_plainly(Exchange& exchange, const std::vector<OidKey>& names,
                            AnswerStore* known) {
    const Reply reply = exchange.send(request_pdu(SNMP_MSG_GETNEXT, names), true);
    if (reply.outcome != Outcome::Answered) return;
    std::vector<const netsnmp_variable_list*> got;
    for (auto* v = reply.answer->variables; v != nullptr; v = v->next_variable) got.push_back(v);
    if (got.size() != names.size()) return;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Fact f;
        f.from = names[i];
        if (!convert_binding(got[i], &f.binding)) continue;
        const uint8_t type = f.binding.value.asnType;
        if (type == ASNTYPE_ENDOFMIBVIEW) {
            known->learn_end(f.from);
            continue;
        }
        if (is_exception_type(type)) continue;
        f.to = key_of(f.binding.name);
        known->learn_next(f.from, f.to, f.binding.value);
        // The type of a column no GET gave one yet.
        const OidKey column = f.from.substr(0, _walk.prefix);
        if (f.from.size() > _walk.prefix && in_column(f.to, f.from, _walk.prefix) &&
            _column_types.count(column) == 0) {
            _column_types[column] = type;
            check_unchecked(column, type);
        }
    }
}

// Binding i of the answer stands for the object after the one before it in
// column i % n.  The answer as a whole is refused (nothing learned) when it
// is not what a GETNEXT of each would say: too many bindings, an object
// that does not move forward, noSuchObject or noSuchInstance, a value
// after endOfMibView, or inside the column a type other than the one the
// GET of the column gave.  A column's bindings are kept up to the first
// that leaves the column; that one and the rest of the column are not
// kept.  Those of a column no GET gave a type yet wait for one.  In *ask,
// what to ask the agent plainly: the last object of each column that
// ended, and the walked row's object of each column of unknown type.
bool ReadAhead::learn_bulk(const netsnmp_pdu* response, std::size_t reps, AnswerStore* known,
                           std::vector<OidKey>* ask) {
    const std::size_t n = _walk.columns.size();
    std::vector<OidKey> last = _walk.columns;  // the object each binding follows
    enum class Column { Open, Ended, Left };
    std::vector<Column> state(n, Column::Open);
    std::vector<Fact> facts;
    std::map<std::size_t, std::vector<Fact>> waiting;  // by column, of unknown type
    std::vector<std::pair<OidKey, OidKey>> said;       // (from, to) not kept
    std::vector<OidKey> ends;                          // last objects of columns that ended
    std::size_t kept_walked = 0;                       // objects kept of the walked column
    std::size_t count = 0, bytes = 0;
    for (auto* v = response->variables; v != nullptr; v = v->next_variable, ++count) {
        const std::size_t k = count % n;
        if (count >= n * reps || v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE)
            return false;
        const uint8_t type = _walk.types[k];
        if (v->type == SNMP_ENDOFMIBVIEW) {
            if (state[k] == Column::Open) {
                Fact f;
                f.from = last[k];
                f.binding.value.asnType = ASNTYPE_ENDOFMIBVIEW;
                facts.push_back(std::move(f));
            }
            if (state[k] != Column::Left) state[k] = Column::Ended;
            continue;
        }
        OidKey name;
        for (std::size_t j = 0; j < v->name_length; ++j)
            name.push_back(static_cast<char32_t>(v->name[j]));
        if (state[k] == Column::Ended || !(last[k] < name)) return false;
        const bool inside = in_column(name, _walk.columns[k], _walk.prefix);
        if (state[k] == Column::Open && inside && !is_exception_type(type) && v->type != type)
            return false;
        Fact f;
        f.from = last[k];
        f.to = name;
        if (!convert_binding(v, &f.binding)) return false;
        bytes += encoded_size(f.binding);
        if (state[k] == Column::Open && !inside) {
            state[k] = Column::Left;
            ends.push_back(last[k]);  // where the column ends: the agent says plainly
        }
        if (state[k] != Column::Open) {
            said.emplace_back(last[k], name);
        } else {
            if (k == 0) ++kept_walked;
            (is_exception_type(type) ? waiting[k] : facts).push_back(std::move(f));
        }
        last[k] = std::move(name);
    }
    if (count == 0) return false;
    if (kept_walked > 0) known->bulk_brought_rows = true;
    for (const auto& f : facts) learn(f, known, false);
    // Of a column of unknown type, what lies where is known now (so a GET
    // of a missing cell is answered), the values once a GET gives the type.
    *ask = std::move(ends);
    for (auto& [k, list] : waiting) {
        auto& held = _unchecked[_walk.columns[k].substr(0, _walk.prefix)];
        for (auto& f : list) {
            known->learn_link(f.from, f.to);
            held.push_back(std::move(f));
        }
        if (std::find(ask->begin(), ask->end(), _walk.columns[k]) == ask->end())
            ask->push_back(_walk.columns[k]);
    }
    // The walked column still went on where the answer ended: a GETBULK
    // from its last object brings more.
    if (state[0] == Column::Open && known->bulk_goes_on.size() < AnswerStore::kMaxEntries)
        known->bulk_goes_on.insert(last[0]);
    for (auto& s : said) {
        if (known->bulk_next.size() >= AnswerStore::kMaxEntries) break;
        known->bulk_next.insert(std::move(s));
    }
    // Fewer bindings than asked, before the end: the agent's messages
    // hold about this much.
    const bool any_end = std::find(state.begin(), state.end(), Column::Ended) != state.end();
    if (count < n * reps && !any_end) known->answer_bytes = std::max<std::size_t>(bytes, 1);
    return true;
}

}  // namespace trellproto
