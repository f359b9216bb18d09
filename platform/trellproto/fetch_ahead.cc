// Fetching ahead: every table's first objects with as few plain GETNEXTs as
// hold them, then the column streams of all tables in one loop, the earlier
// tables' requests first, within one window for the agent.
#include "platform/trellproto/fetch_ahead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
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

}  // namespace

std::size_t fetch_ahead(Exchange& exchange, const TableRoot* roots, std::size_t count,
                        int max_bindings, AnswerStore* known, bool* cut) {
    *cut = false;
    // A plain GETNEXT asks for no more bindings than a GETBULK may.
    const std::size_t most = std::max<std::size_t>(
        1, std::min(static_cast<std::size_t>(max_bindings < 1 ? 1 : max_bindings),
                    exchange.pace().fits()));
    std::vector<Table> tables(count);
    for (std::size_t i = 0; i < count; ++i) {
        const OidKey entry = parse_root(roots[i].entry);
        for (const unsigned* c = roots[i].columns; c != std::end(roots[i].columns) && *c != 0; ++c)
            tables[i].columns.push_back(entry + static_cast<char32_t>(*c));
        Table& t = tables[i];
        // A table walked already, or too wide for one request, is left to
        // the module's walk.
        t.over = t.columns.empty() || t.columns.size() > most ||
                 known->fetched.count(t.columns[0]) != 0 ||
                 known->no_read_ahead.count(t.columns[0]) != 0 ||
                 known->fetched.size() >= AnswerStore::kMaxEntries;
        if (!t.over) known->fetched.insert(t.columns[0]);
    }
    // The tables' first objects, as few plain GETNEXTs as hold them.
    std::vector<FirstAsk> asks;
    for (std::size_t i = 0; i < count; ++i) {
        if (tables[i].over) continue;
        std::size_t names = 0;
        if (!asks.empty() && asks.back().last == i) {
            for (std::size_t j = asks.back().first; j < i; ++j) names += tables[j].columns.size();
        }
        if (asks.empty() || asks.back().last != i || names + tables[i].columns.size() > most)
            asks.push_back(FirstAsk{i, i, nullptr, false});
        asks.back().last = i + 1;
    }
    std::size_t ran = 0;
    int asked_again = 0;
    auto drop_all = [&]() {
        for (auto& a : asks) {
            if (a.flight) exchange.forget(a.flight.get());
            a.flight.reset();
            a.sent = true;
        }
        for (auto& t : tables) {
            // Not fetched whole: a later session may fetch it again.
            if (!t.over && !t.whole) known->fetched.erase(t.columns[0]);
            if (t.streams) known->fetched.erase(t.columns[0]);
            t.streams.reset();
            t.over = true;
        }
        *cut = true;
    };
    for (;;) {
        Pace& pace = exchange.pace();
        if (pace.bulk_off() || exchange.agent_silent()) {
            drop_all();
            break;
        }
        const std::size_t window = static_cast<std::size_t>(pace.window());
        std::size_t flying = 0, streaming = 0;
        for (const auto& a : asks) flying += a.flight ? 1 : 0;
        for (const auto& t : tables) streaming += t.streams ? t.streams->flying() : 0;
        flying += streaming;
        // The plain GETNEXTs first, in order.
        for (auto& a : asks) {
            if (flying >= window) break;
            if (a.sent) continue;
            a.sent = true;
            std::vector<OidKey> names;
            for (std::size_t j = a.first; j < a.last; ++j)
                names.insert(names.end(), tables[j].columns.begin(), tables[j].columns.end());
            auto flight = std::make_shared<Flight>();
            Pdu pdu = request_pdu(SNMP_MSG_GETNEXT, names);
            if (!pdu || !exchange.start(flight.get(), std::move(pdu), true)) {
                for (std::size_t j = a.first; j < a.last; ++j) tables[j].over = true;
                continue;
            }
            a.flight = std::move(flight);
            ++flying;
        }
        // Then the streams, the earliest table with a request ready first;
        // one GETBULK at a time until the agent answered one.
        for (bool sent = true; sent;) {
            sent = false;
            const std::size_t stream_window = pace.bulk_proven() ? window : 1;
            if (flying >= window || streaming >= stream_window) break;
            for (auto& t : tables) {
                if (!t.streams) continue;
                if (t.streams->launch()) {
                    ++flying;
                    ++streaming;
                    sent = true;
                    break;
                }
                if (t.streams->flying() == 0) {
                    t.streams.reset();  // over
                    t.over = t.whole = true;
                }
            }
        }
        if (flying == 0) break;
        std::vector<Flight*> flights;
        for (const auto& a : asks) {
            if (a.flight) flights.push_back(a.flight.get());
        }
        for (const auto& t : tables) {
            if (t.streams) t.streams->flights(&flights);
        }
        if (!exchange.wait_any(flights)) {
            drop_all();
            break;
        }
        bool unanswered = false;
        for (auto& a : asks) {
            if (!a.flight || !a.flight->done) continue;
            std::shared_ptr<Flight> flight = std::move(a.flight);
            Reply reply = exchange.finish(flight.get());
            if (reply.outcome == Outcome::NoResponse) {
                // Asked again while the agent answers anything else: the
                // loss was the link's.
                if (exchange.answers_seen() > flight->answers_before && asked_again < kAskedAgain) {
                    ++asked_again;
                    a.sent = false;
                    continue;
                }
                unanswered = true;
            }
            std::vector<const netsnmp_variable_list*> got;
            if (reply.outcome == Outcome::Answered) {
                for (auto* v = reply.answer->variables; v != nullptr; v = v->next_variable)
                    got.push_back(v);
            }
            std::size_t at = 0;
            for (std::size_t j = a.first; j < a.last; ++j) {
                Table& t = tables[j];
                const std::size_t n = t.columns.size();
                TablePlan plan;
                if (at + n <= got.size() &&
                    learn_first(t, std::vector<const netsnmp_variable_list*>(
                                       got.begin() + at, got.begin() + at + n),
                                known, &plan)) {
                    t.streams = std::make_unique<ColumnStreams>(exchange, std::move(plan),
                                                                max_bindings, known);
                    ++ran;
                } else {
                    t.over = true;
                    t.whole = reply.outcome == Outcome::Answered;
                    // Not answered: read-ahead of the module's walk may
                    // fetch it still.
                    if (!t.whole) known->fetched.erase(t.columns[0]);
                }
                at += n;
            }
        }
        for (auto& t : tables) {
            if (!t.streams) continue;
            const FetchEnd end = t.streams->take_done();
            if (end == FetchEnd::Refused) known->no_read_ahead.insert(t.columns[0]);
            if (end == FetchEnd::Stopped) {
                drop_all();
                return ran;
            }
            if (end != FetchEnd::Done) {
                // Refused stays refused; a table unanswered is the module's.
                t.streams.reset();
                t.over = true;
            }
        }
        // A plain request lost after every attempt: the rest is the module's.
        if (unanswered) {
            drop_all();
            break;
        }
    }
    return ran;
}

}  // namespace trellproto
