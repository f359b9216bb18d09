// Fetching ahead: every table's first objects with as few plain GETNEXTs as
// hold them, then the column streams of all tables in one loop, the longest
// columns' requests first, within one window for the agent.
#include "platform/trellproto/fetch_ahead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "platform/trellproto/column_fetch.h"
#include "platform/trellproto/varbind.h"

namespace trellproto {

namespace {

OidKey parse_root(const char* text) {
    OidKey key;
    while (*text != '\0') {
        char* end = nullptr;
        key.push_back(static_cast<char32_t>(std::strtoul(text, &end, 10)));
        text = *end == '.' ? end + 1 : end;
    }
    return key;
}

bool inside(const OidKey& name, const OidKey& own) {
    return name.size() > own.size() && name.compare(0, own.size(), own) == 0;
}

// Plain GETNEXTs of the first objects asked again after a loss, at most.
constexpr int kAskedAgain = 16;

struct Table {
    std::vector<OidKey> columns;  // each column's own OID; [0] the walked one
    bool over = false;
    bool whole = false;  // fetched as far as it goes, or it has no rows
    std::unique_ptr<ColumnStreams> streams;
};

// One plain GETNEXT of the columns of tables[first, last), in order.
struct FirstAsk {
    std::size_t first = 0, last = 0;
    std::shared_ptr<Flight> flight;
    bool sent = false;
};

// Keeps the answer to the plain GETNEXT of `t`'s columns (`got`, one
// binding a column) and plans its streams from it; false when it says the
// table has no rows.
bool learn_first(const Table& t, const std::vector<const netsnmp_variable_list*>& got,
                 AnswerStore* known, TablePlan* plan) {
    if (got.size() != t.columns.size()) return false;
    plan->prefix = t.columns[0].size();
    plan->columns = t.columns;
    plan->types.assign(t.columns.size(), ASNTYPE_NOSUCHINSTANCE);
    plan->starts.assign(t.columns.size(), OidKey());
    bool rows = false;
    for (std::size_t k = 0; k < got.size(); ++k) {
        const netsnmp_variable_list* v = got[k];
        if (v->type == SNMP_ENDOFMIBVIEW) {
            known->learn_end(t.columns[k]);
            continue;
        }
        if (v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE) continue;
        SnmpVarBind b;
        std::memset(&b, 0, sizeof b);
        if (convert_binding(v, &b)) {
            const OidKey name = key_of(b.name.ids, b.name.idLength);
            known->learn_next(t.columns[k], name, b.value);
            if (inside(name, t.columns[k])) {
                plan->types[k] = v->type;
                plan->starts[k] = name;
                if (k == 0) {
                    rows = true;
                    plan->walked_from = t.columns[0];
                    plan->walked_first = name;
                    plan->first_value = canonical_value(b.value);
                    plan->row = name.substr(plan->prefix);
                }
            }
        }
        release_binding(b);
    }
    return rows;
}

// The fetch of all tables: the plain GETNEXTs, then the streams, each
// step within the agent's window.
class AheadFetch {
  public:
    AheadFetch(Exchange& exchange, const TableRoot* roots, std::size_t count, int max_bindings,
               AnswerStore* known)
        : _x(exchange), _max_bindings(max_bindings), _known(known) {
        // A plain GETNEXT asks for no more bindings than a GETBULK may.
        _most = std::max<std::size_t>(
            1, std::min(static_cast<std::size_t>(max_bindings < 1 ? 1 : max_bindings),
                        exchange.pace().fits()));
        plan_tables(roots, count);
        plan_asks();
    }

    // Runs to the end; true when it ended before every table was fetched
    // because of the agent or a stop.
    bool run() {
        for (;;) {
            Pace& pace = _x.pace();
            if (pace.bulk_off() || _x.agent_silent()) return drop_all();
            const std::size_t window = static_cast<std::size_t>(pace.window());
            std::size_t flying = 0, streaming = 0;
            for (const auto& a : _asks) flying += a.flight ? 1 : 0;
            for (const auto& t : _tables) streaming += t.streams ? t.streams->flying() : 0;
            flying += streaming;
            send_asks(window, &flying);
            launch_streams(window, &flying, &streaming);
            if (flying == 0) return false;
            std::vector<Flight*> flights;
            for (const auto& a : _asks) {
                if (a.flight) flights.push_back(a.flight.get());
            }
            for (const auto& t : _tables) {
                if (t.streams) t.streams->flights(&flights);
            }
            if (!_x.wait_any(flights)) return drop_all();
            // A plain request lost after every attempt with nothing else
            // heard, or a stop: the rest is the module's.
            if (!take_asks() || !take_streams()) return drop_all();
        }
    }

    std::size_t ran() const { return _ran; }

  private:
    void plan_tables(const TableRoot* roots, std::size_t count) {
        _tables.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            Table& t = _tables[i];
            const OidKey entry = parse_root(roots[i].entry);
            for (const unsigned* c = roots[i].columns; c != std::end(roots[i].columns) && *c != 0;
                 ++c)
                t.columns.push_back(entry + static_cast<char32_t>(*c));
            // A table walked already, or too wide for one request, is left
            // to the module's walk.
            t.over = t.columns.empty() || t.columns.size() > _most ||
                     _known->fetched.count(t.columns[0]) != 0 ||
                     _known->no_read_ahead.count(t.columns[0]) != 0 ||
                     _known->fetched.size() >= AnswerStore::kMaxEntries;
            if (!t.over) _known->fetched.insert(t.columns[0]);
        }
    }

    // The tables' first objects, as few plain GETNEXTs as hold them.
    void plan_asks() {
        for (std::size_t i = 0; i < _tables.size(); ++i) {
            if (_tables[i].over) continue;
            std::size_t names = 0;
            if (!_asks.empty() && _asks.back().last == i) {
                for (std::size_t j = _asks.back().first; j < i; ++j)
                    names += _tables[j].columns.size();
            }
            if (_asks.empty() || _asks.back().last != i ||
                names + _tables[i].columns.size() > _most)
                _asks.push_back(FirstAsk{i, i, nullptr, false});
            _asks.back().last = i + 1;
        }
    }

    // Always true: the fetch was cut short.
    bool drop_all() {
        for (auto& a : _asks) {
            if (a.flight) _x.forget(a.flight.get());
            a.flight.reset();
            a.sent = true;
        }
        for (auto& t : _tables) {
            // Not fetched whole: a later session may fetch it again.
            if ((!t.over && !t.whole) || t.streams) _known->fetched.erase(t.columns[0]);
            t.streams.reset();
            t.over = true;
        }
        return true;
    }

    // The plain GETNEXTs first, in order.
    void send_asks(std::size_t window, std::size_t* flying) {
        for (auto& a : _asks) {
            if (*flying >= window) break;
            if (a.sent) continue;
            a.sent = true;
            std::vector<OidKey> names;
            for (std::size_t j = a.first; j < a.last; ++j)
                names.insert(names.end(), _tables[j].columns.begin(), _tables[j].columns.end());
            auto flight = std::make_shared<Flight>();
            Pdu pdu = request_pdu(SNMP_MSG_GETNEXT, names);
            if (!pdu || !_x.start(flight.get(), std::move(pdu), true)) {
                for (std::size_t j = a.first; j < a.last; ++j) {
                    _tables[j].over = true;
                    _known->fetched.erase(_tables[j].columns[0]);
                }
                continue;
            }
            a.flight = std::move(flight);
            ++*flying;
        }
    }

    // Then the streams: the first table before all (the module walks it
    // first, to find its controllers: should the agent go away, the fetch
    // has served that walk), then the table whose longest column needs
    // the most requests one after another (a table not probed yet before
    // those, the earlier table at a tie): the long columns of every table
    // go on side by side, and none is left to run alone at the end.  One
    // GETBULK at a time until the agent answered one.
    void launch_streams(std::size_t window, std::size_t* flying, std::size_t* streaming) {
        std::vector<std::pair<std::size_t, std::size_t>> order;  // (depth left, table)
        for (bool sent = true; sent;) {
            sent = false;
            const std::size_t stream_window = _x.pace().bulk_proven() ? window : 1;
            if (*flying >= window || *streaming >= stream_window) return;
            order.clear();
            for (std::size_t i = 0; i < _tables.size(); ++i) {
                if (!_tables[i].streams) continue;
                order.emplace_back(
                    i == 0 ? static_cast<std::size_t>(-1) : _tables[i].streams->depth_left(), i);
            }
            std::stable_sort(order.begin(), order.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            for (const auto& [depth, i] : order) {
                (void)depth;
                Table& t = _tables[i];
                if (t.streams->launch()) {
                    ++*flying;
                    ++*streaming;
                    sent = true;
                    break;
                }
                if (t.streams->flying() == 0) {
                    t.streams.reset();  // over
                    t.over = t.whole = true;
                }
            }
        }
    }

    // Reads the plain GETNEXTs answered; false when one went unanswered
    // with nothing else heard since it was sent.
    bool take_asks() {
        bool fine = true;
        for (auto& a : _asks) {
            if (!a.flight || !a.flight->done) continue;
            std::shared_ptr<Flight> flight = std::move(a.flight);
            Reply reply = _x.finish(flight.get());
            if (reply.outcome == Outcome::NoResponse) {
                // Asked again while the agent answers anything else: the
                // loss was the link's.
                if (_x.answers_seen() > flight->answers_before && _asked_again < kAskedAgain) {
                    ++_asked_again;
                    a.sent = false;
                    continue;
                }
                fine = false;
            }
            std::vector<const netsnmp_variable_list*> got;
            if (reply.outcome == Outcome::Answered) {
                for (auto* v = reply.answer->variables; v != nullptr; v = v->next_variable)
                    got.push_back(v);
            }
            plan_streams(a, reply.outcome == Outcome::Answered, got);
        }
        return fine;
    }

    // The streams of the tables of `a`, from its answer `got`.
    void plan_streams(const FirstAsk& a, bool answered,
                      const std::vector<const netsnmp_variable_list*>& got) {
        std::size_t at = 0;
        for (std::size_t j = a.first; j < a.last; ++j) {
            Table& t = _tables[j];
            const std::size_t n = t.columns.size();
            TablePlan plan;
            const bool rows =
                at + n <= got.size() &&
                learn_first(t, {got.begin() + at, got.begin() + at + n}, _known, &plan);
            at += n;
            if (rows) {
                t.streams =
                    std::make_unique<ColumnStreams>(_x, std::move(plan), _max_bindings, _known);
                ++_ran;
                continue;
            }
            t.over = true;
            t.whole = answered;
            // Not answered: read-ahead of the module's walk may fetch it.
            if (!t.whole) _known->fetched.erase(t.columns[0]);
        }
    }

    // Reads the streams' requests done; false at a stop.
    bool take_streams() {
        for (auto& t : _tables) {
            if (!t.streams) continue;
            const FetchEnd end = t.streams->take_done();
            if (end == FetchEnd::Refused) _known->no_read_ahead.insert(t.columns[0]);
            if (end == FetchEnd::Stopped) return false;
            if (end != FetchEnd::Done) {
                // Refused stays refused; a table unanswered is the module's.
                t.streams.reset();
                t.over = true;
            }
        }
        return true;
    }

    Exchange& _x;
    int _max_bindings;
    AnswerStore* _known;
    std::size_t _most = 1;
    std::vector<Table> _tables;
    std::vector<FirstAsk> _asks;
    std::size_t _ran = 0;
    int _asked_again = 0;
};

}  // namespace

std::size_t fetch_ahead(Exchange& exchange, const TableRoot* roots, std::size_t count,
                        int max_bindings, AnswerStore* known, bool* cut) {
    AheadFetch fetch(exchange, roots, count, max_bindings, known);
    *cut = fetch.run();
    return fetch.ran();
}

}  // namespace trellproto
