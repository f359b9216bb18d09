// Read-ahead: while the module walks a table row by row, its columns are
// fetched as column streams (column_fetch.h) and the module's next
// GETNEXTs and GETs are answered from what they brought.  Nothing they
// brought answers a request unless it passed the checks a plain answer
// would: inside the column it stands for, moving forward, of the type the
// GET of that column gave.  What lies beyond a column is not kept.
#include "platform/trellproto/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "platform/trellproto/column_fetch.h"
#include "platform/trellproto/fetch_ahead.h"
#include "platform/trellproto/scope_state.h"

namespace trellproto {

namespace {

OidKey key_of(const AsnObjectIdentifier& name) {
    return trellproto::key_of(name.ids, name.idLength);
}

bool is_exception_type(uint8_t type) {
    return type == ASNTYPE_NOSUCHOBJECT || type == ASNTYPE_NOSUCHINSTANCE ||
           type == ASNTYPE_ENDOFMIBVIEW;
}

// True when `name` lies inside the column whose own OID is the first
// `prefix` sub-identifiers of `column`.
bool in_column(const OidKey& name, const OidKey& column, std::size_t prefix) {
    return name.size() > prefix && name.compare(0, prefix, column, 0, prefix) == 0;
}

// True when `name` begins with `column` (compared from its end: columns
// of one table differ in their last sub-identifier).
bool starts_with(const OidKey& name, const OidKey& column) {
    if (name.size() < column.size()) return false;
    for (std::size_t i = column.size(); i > 0; --i) {
        if (name[i - 1] != column[i - 1]) return false;
    }
    return true;
}

// The walked column's GETBULK goes out at a table's first GETNEXT once the
// agent's last table fetched had this many rows: with short tables it
// would cost a request more than it saves.
constexpr std::size_t kLongTable = 8;

}  // namespace

ReadAhead::~ReadAhead() {
    drop_walked_ahead();
}

void ReadAhead::drop_walked_ahead() {
    if (_ahead.flight && _ahead_exchange != nullptr) _ahead_exchange->forget(_ahead.flight.get());
    _ahead = WalkedAhead{};
    _ahead_exchange = nullptr;
}

void ReadAhead::reset(std::string store_key, const Settings& settings) {
    drop_walked_ahead();
    _store_key = std::move(store_key);
    _settings = settings;
    _own_store.reset();
    _cursor_store.reset();
    _get_cursors.clear();
    _next_cursors.clear();
    _after_next = false;
    _done_table.clear();
    _store_serial = 0;
    _walk = WalkRow{};
    _next_row = false;
    _have_next_answer = false;
    _column_types.clear();
    _position_types.clear();
}

bool ReadAhead::shared_store() const {
    return current_scope() != nullptr && _settings.answer_cache;
}

std::shared_ptr<AnswerStore> ReadAhead::store_handle() {
    store();
    return _cursor_store;
}

AnswerStore* ReadAhead::store() {
    // The scope's store, looked up once a scope (by its serial number).
    const CallScope::State* scope = shared_store() ? current_scope() : nullptr;
    const uint64_t serial = scope != nullptr ? scope->serial : 0;
    if (_cursor_store && serial == _store_serial &&
        (scope != nullptr || _cursor_store == _own_store))
        return _cursor_store.get();
    std::shared_ptr<AnswerStore>* slot =
        scope != nullptr ? &current_scope()->answers[_store_key] : &_own_store;
    if (!*slot) *slot = std::make_shared<AnswerStore>();
    if (*slot != _cursor_store) {
        _cursor_store = *slot;
        _get_cursors.clear();
        _next_cursors.clear();
        _done_table.clear();
    }
    _store_serial = serial;
    return _cursor_store.get();
}

namespace {

void release_owned(std::vector<SnmpVarBind>* out, std::vector<char>* owned) {
    for (std::size_t i = 0; i < out->size(); ++i) {
        if ((*owned)[i]) release_binding((*out)[i]);
    }
    out->clear();
    owned->clear();
}

}  // namespace

bool ReadAhead::answer(int command, const std::vector<OidKey>& names, std::vector<SnmpVarBind>* out,
                       std::vector<char>* owned) {
    AnswerStore* known = store();
    std::vector<AnswerStore::Cursor>& cursors =
        command == SNMP_MSG_GET ? _get_cursors : _next_cursors;
    if (cursors.size() < names.size()) cursors.resize(names.size());
    if (command == SNMP_MSG_GET) seed_row(known, names.size());
    _after_next = false;
    out->reserve(names.size());
    owned->reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SnmpVarBind b;
        std::memset(&b, 0, sizeof b);
        bool borrowed = false;
        const bool found = command == SNMP_MSG_GET
                               ? known->get(names[i], &b, &borrowed, &cursors[i])
                               : known->get_next(names[i], &b, &borrowed, &cursors[i]);
        if (!found) {
            release_owned(out, owned);
            return false;
        }
        out->push_back(b);
        owned->push_back(borrowed ? 0 : 1);
    }
    if (command == SNMP_MSG_GET) {
        known->keep_row(cursors.data(), names.size());
    } else {
        _after_next = names.size() == 1;
    }
    return true;
}

// A walk's GET asks first for the object its GETNEXT was just answered
// with, and where a GET of that row was answered before is kept with it.
void ReadAhead::seed_row(const AnswerStore* known, std::size_t count) {
    if (!_after_next || _next_cursors.empty() || count == 0) return;
    _get_cursors[0] = _next_cursors[0];
    if (count < 2 || !known->row_of(_get_cursors[0], &_row_cells) || _row_cells.size() != count)
        return;
    for (std::size_t i = 1; i < count; ++i) _get_cursors[i] = _row_cells[i];
}

bool ReadAhead::answer_get(Exchange& exchange, const std::vector<OidKey>& names,
                           std::vector<SnmpVarBind>* out, std::vector<char>* owned,
                           bool* all_known) {
    *all_known = false;
    AnswerStore* known = store();
    if (_get_cursors.size() < names.size()) _get_cursors.resize(names.size());
    seed_row(known, names.size());
    known->prefetch(_get_cursors.data(), names.size());
    _after_next = false;
    std::vector<SnmpVarBind>& have = _scratch.have;
    std::vector<char>& found = _scratch.found;
    std::vector<char>& lent = _scratch.lent;
    std::vector<OidKey>& ask = _scratch.ask;
    have.resize(names.size());
    found.assign(names.size(), 0);
    lent.assign(names.size(), 0);
    ask.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        bool borrowed = false;
        found[i] = known->get(names[i], &have[i], &borrowed, &_get_cursors[i]);
        lent[i] = borrowed;
        if (!found[i]) ask.push_back(names[i]);
    }
    std::vector<SnmpVarBind>& asked = _scratch.asked;
    asked.clear();
    if (ask.empty()) {
        *all_known = true;
        known->keep_row(_get_cursors.data(), names.size());
    } else {
        const bool ok = exchange.request(SNMP_MSG_GET, ask, 0, ask.size(), &asked);
        if (!ok || asked.size() != ask.size()) {
            for (std::size_t i = 0; i < have.size(); ++i) {
                if (found[i] && !lent[i]) release_binding(have[i]);
            }
            for (auto& b : asked) release_binding(b);
            return false;
        }
    }
    std::size_t next = 0;
    out->reserve(names.size());
    owned->reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        out->push_back(found[i] ? have[i] : asked[next++]);
        owned->push_back(found[i] && lent[i] ? 0 : 1);
    }
    return true;
}

void ReadAhead::remember(int command, const std::vector<OidKey>& names,
                         const std::vector<SnmpVarBind>& got, const std::vector<char>& owned) {
    if (!shared_store() || got.size() != names.size()) return;
    AnswerStore* known = store();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i < owned.size() && !owned[i]) continue;  // the store's own
        const OidKey& asked = names[i];
        const SnmpVarBind& b = got[i];
        if (command == SNMP_MSG_GET) {
            if (b.name.idLength == asked.size() &&
                std::equal(asked.begin(), asked.end(), b.name.ids,
                           [](char32_t a, uint32_t id) { return uint32_t(a) == id; }))
                known->learn_value(asked, b.value);
        } else if (b.value.asnType == ASNTYPE_ENDOFMIBVIEW) {
            known->learn_end(asked);
        } else if (!is_exception_type(b.value.asnType)) {
            known->learn_next(asked, key_of(b.name), b.value);
        }
    }
}

// A walk's GET has names that differ from its first one in one
// sub-identifier, the column's number (or one name: a table of one
// column).
void ReadAhead::note_walk(int command, const std::vector<OidKey>& names,
                          const std::vector<SnmpVarBind>& got) {
    const bool after_row = _walk.valid && names.size() == 1 && names[0] == _walk.walked;
    _walk.valid = false;
    if (command == SNMP_MSG_GETNEXT) {
        _have_next_answer =
            names.size() == 1 && got.size() == 1 && !is_exception_type(got[0].value.asnType);
        if (_have_next_answer) {
            _next_from = names[0];
            _next_answer = key_of(got[0].name);
            _next_value = canonical_value(got[0].value);
        }
        _next_row =
            after_row && _have_next_answer && in_column(_next_answer, _walk.walked, _walk.prefix);
        return;
    }
    const bool after_next = _have_next_answer;
    _have_next_answer = false;
    _next_row = false;
    if (!after_next || names.empty() || got.size() != names.size()) return;
    if (names[0] != _next_answer) return;
    std::size_t column_at = names[0].size();
    if (names.size() == 1) {
        // A table of one column: the column is what the walk's GETNEXTs
        // have in common (its first one asks from the column itself or a
        // row of zeros), or the walked column still.
        if (_walk.columns.size() == 1 && in_column(names[0], _walk.walked, _walk.prefix)) {
            column_at = _walk.prefix - 1;
        } else {
            std::size_t common = 0;
            while (common < _next_from.size() && common < names[0].size() &&
                   _next_from[common] == names[0][common])
                ++common;
            if (common < 2 || common >= names[0].size()) return;
            column_at = common - 1;
        }
    }
    const std::size_t length = names[0].size();
    for (std::size_t k = 1; k < names.size(); ++k) {
        const OidKey& name = names[k];
        if (name.size() != length) return;
        if (column_at != length) {
            // Known where the columns differ: the rest must be the same.
            if (name.compare(0, column_at, names[0], 0, column_at) != 0 ||
                name.compare(column_at + 1, OidKey::npos, names[0], column_at + 1) != 0)
                return;
            continue;
        }
        for (std::size_t j = 0; j < length; ++j) {
            if (name[j] == names[0][j]) continue;
            if (column_at != length && column_at != j) return;
            column_at = j;
        }
    }
    if (column_at == names[0].size()) return;
    _walk.walked = names[0];
    _walk.from = _next_from;
    _walk.first_value = _next_value;
    _walk.prefix = column_at + 1;
    _walk.types.clear();
    if (_position_types.size() < got.size()) _position_types.resize(got.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        // The column at this place of the GET is mostly the one of the
        // row before: no search then.
        ColumnType& known = _position_types[k];
        if (known.column.size() != _walk.prefix || !starts_with(names[k], known.column)) {
            known.column.assign(names[k], 0, _walk.prefix);
            auto it = _column_types.find(known.column);
            known.type = it != _column_types.end() ? it->second : uint8_t{ASNTYPE_NOSUCHINSTANCE};
        }
        uint8_t type = got[k].value.asnType;
        if (!is_exception_type(type)) {
            if (type != known.type) {
                known.type = type;
                _column_types[known.column] = type;
            }
        } else if (!is_exception_type(known.type)) {
            type = known.type;
        }
        _walk.types.push_back(type);
    }
    _walk.columns = names;
    _walk.valid = true;
}

void ReadAhead::after_request(Exchange& exchange) {
    WalkedAhead ahead = std::move(_ahead);
    const OidKey ahead_from = _ahead_from, ahead_column = _ahead_column;
    _ahead = WalkedAhead{};
    _ahead_exchange = nullptr;
    // Unless it is this table's, it is of no use.
    auto forget = [&exchange, &ahead]() {
        if (ahead.flight) exchange.forget(ahead.flight.get());
        ahead = WalkedAhead{};
    };
    if (!_settings.read_ahead || exchange.version1() || exchange.agent_silent() ||
        exchange.pace().bulk_off()) {
        forget();
        return;
    }
    AnswerStore* known = store();
    if (!_walk.valid && !_next_row) {
        forget();
        start_walked_ahead(exchange, *known);
        return;
    }
    if (_walk.columns.empty()) {
        forget();
        return;
    }
    // The table fetched last (or whose read-ahead was dropped) is walked
    // still: nothing to do, no search.
    if (!ahead.flight && _walk.prefix == _done_table.size() &&
        _walk.walked.compare(0, _walk.prefix, _done_table) == 0)
        return;
    const OidKey table = _walk.walked.substr(0, _walk.prefix);
    if (!_walk.valid || ahead_from != _walk.from || ahead_column != table) forget();
    if (known->no_read_ahead.count(table) != 0 || known->fetched.count(table) != 0) {
        forget();
        _done_table = table;
        return;
    }
    TablePlan plan;
    if (!plan_walked_start(*known, &plan) || known->fetched.size() >= AnswerStore::kMaxEntries) {
        forget();
        return;
    }
    known->fetched.insert(table);
    fetch_walked_table(exchange, known, table, &plan, ahead.flight ? &ahead : nullptr);
}

void ReadAhead::start_walked_ahead(Exchange& exchange, const AnswerStore& known) {
    if (!_have_next_answer || known.last_rows < kLongTable || !exchange.pace().bulk_proven() ||
        exchange.pace().window() < 2)
        return;
    // A table's first GETNEXT: from its column, or a row of zeros.
    std::size_t common = 0;
    while (common < _next_from.size() && common < _next_answer.size() &&
           _next_from[common] == _next_answer[common])
        ++common;
    const bool zeros = std::all_of(_next_from.begin() + common, _next_from.end(),
                                   [](char32_t id) { return id == 0; });
    const OidKey column = _next_answer.substr(0, common);
    if (common < 2 || common >= _next_answer.size() || !zeros ||
        known.no_read_ahead.count(column) != 0 || known.fetched.count(column) != 0)
        return;
    const std::size_t reps = std::min<std::size_t>(static_cast<std::size_t>(_settings.max_bindings),
                                                   exchange.pace().fits());
    _ahead.flight = start_walked_column(exchange, _next_from, reps);
    _ahead.reps = reps;
    _ahead_from = _next_from;
    _ahead_column = column;
    _ahead_exchange = &exchange;
}

bool ReadAhead::plan_walked_start(const AnswerStore& known, TablePlan* plan) const {
    if (_walk.valid) {
        // The first row of a table: fetched at once when this agent's
        // tables showed more rows than one (a table's first row may be its
        // only one).
        if (!known.bulk_brought_rows) return false;
        plan->walked_from = _walk.from;
        plan->walked_first = _walk.walked;
        plan->first_value = _walk.first_value;
    } else {
        // The GETNEXT after the walked row named a next one.
        plan->walked_from = _walk.walked;
        plan->walked_first = _next_answer;
        plan->first_value = _next_value;
    }
    return true;
}

void ReadAhead::fetch_walked_table(Exchange& exchange, AnswerStore* known, const OidKey& table,
                                   TablePlan* plan, const WalkedAhead* ahead) {
    plan->prefix = _walk.prefix;
    for (const auto& name : _walk.columns) plan->columns.push_back(name.substr(0, _walk.prefix));
    plan->types = _walk.types;
    plan->row = _walk.walked.substr(_walk.prefix);
    std::size_t rows = 0;
    const FetchEnd end = fetch_table(exchange, *plan, _settings.max_bindings, known, ahead, &rows);
    known->last_rows = rows;
    if (end == FetchEnd::Refused) known->no_read_ahead.insert(table);
    SnmpVarBind next;
    std::memset(&next, 0, sizeof next);
    bool borrowed = false;
    if (known->get_next(_walk.walked, &next, &borrowed) && !is_exception_type(next.value.asnType) &&
        in_column(key_of(next.name), table, _walk.prefix))
        known->bulk_brought_rows = true;
    if (!borrowed) release_binding(next);
}

void ReadAhead::fetch_ahead(Exchange& exchange) {
    if (!_settings.read_ahead || !shared_store() || exchange.version1() ||
        exchange.agent_silent() || exchange.pace().bulk_off())
        return;
    AnswerStore* known = store();
    if (known->fetched_ahead) return;
    known->fetched_ahead = true;
    bool cut = false;
    trellproto::fetch_ahead(exchange, kTableRoots, kTableRootCount, _settings.max_bindings, known,
                            &cut);
    // Cut short by the agent: the next session that reaches it goes on.
    if (cut) known->fetched_ahead = false;
}

}  // namespace trellproto
