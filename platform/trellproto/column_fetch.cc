// Column streams: the walked column first (it says how many rows there
// are), the others behind it sized by what it showed, packed so that each
// GETBULK comes back about full, several in flight at once.
#include "platform/trellproto/column_fetch.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <string_view>

#include "platform/trellproto/varbind.h"

namespace trellproto {

namespace {

bool is_exception_type(uint8_t type) {
    return type == ASNTYPE_NOSUCHOBJECT || type == ASNTYPE_NOSUCHINSTANCE ||
           type == ASNTYPE_ENDOFMIBVIEW;
}

bool in_column(const OidKey& name, const OidKey& own) {
    return name.size() > own.size() && name.compare(0, own.size(), own) == 0;
}

OidKey name_of(const netsnmp_variable_list* v) {
    OidKey key;
    key.reserve(v->name_length);
    for (std::size_t j = 0; j < v->name_length; ++j)
        key.push_back(static_cast<char32_t>(v->name[j]));
    return key;
}

struct Column {
    OidKey own;
    uint8_t type = 0;
    OidKey pos;         // the next request of the stream starts here
    bool done = false;  // nothing more to fetch
    bool busy = false;  // in a request in flight
    bool left = false;  // a GETBULK's binding after `pos` lies outside the column
    bool end_asked = false;
    bool typing = false;  // no GET gave its type: one plain GETNEXT asks first
};

struct Request {
    std::shared_ptr<Flight> flight = std::make_shared<Flight>();
    bool ends = false;   // a plain GETNEXT of where columns end
    bool probe = false;  // the table's first GETBULK
    std::size_t non_rep = 0;
    std::size_t reps = 0;
    std::vector<std::size_t> cols;  // non-repeaters first, then the repeaters
};

class TableFetch {
  public:
    TableFetch(Exchange& exchange, const TablePlan& plan, int max_bindings, AnswerStore* known,
               const WalkedAhead* sent)
        : _x(exchange),
          _plan(plan),
          _max(static_cast<std::size_t>(std::max(1, max_bindings))),
          _known(known) {
        for (std::size_t k = 0; k < plan.columns.size(); ++k) {
            Column c;
            c.own = plan.columns[k];
            c.type = plan.types[k];
            c.pos = k == 0 ? plan.walked_from : c.own + plan.row;
            const bool twice = std::any_of(_cols.begin(), _cols.end(),
                                           [&](const Column& o) { return o.own == c.own; });
            c.done = k > 0 && twice;
            if (k > 0 && k < plan.starts.size()) {
                c.pos = plan.starts[k];
                c.done = c.done || c.pos.empty();
            }
            c.typing = k > 0 && !twice && is_exception_type(c.type);
            _cols.push_back(std::move(c));
        }
        if (sent != nullptr && sent->flight) {
            // The walked column's GETBULK, already sent: the table's first.
            Request r;
            r.flight = sent->flight;
            r.probe = true;
            r.reps = sent->reps;
            r.cols = {0};
            _cols[0].busy = true;
            _probed = true;
            _flying.push_back(std::move(r));
        }
    }

    FetchEnd run() {
        for (;;) {
            while (in_flight() < window()) {
                if (!launch_next()) break;
            }
            if (_flying.empty()) return FetchEnd::Done;
            std::vector<Flight*> waiting;
            flights(&waiting);
            if (!_x.wait_any(waiting)) return abort(FetchEnd::Stopped);
            const FetchEnd end = take_done();
            if (end != FetchEnd::Done) return end;
        }
    }

    std::size_t walked_rows() const { return _rows.size(); }

    // One step of run() at a time, for several tables sharing a window.
    bool launch() { return launch_next(); }
    std::size_t flying() const { return _flying.size(); }
    void flights(std::vector<Flight*>* out) const {
        for (const auto& r : _flying) out->push_back(r.flight.get());
    }
    FetchEnd take_done() {
        for (auto it = _flying.begin(); it != _flying.end();) {
            if (!it->flight->done) {
                ++it;
                continue;
            }
            const FetchEnd end = handle(*it);
            it = _flying.erase(it);
            if (end != FetchEnd::Done) return abort(end);
        }
        return FetchEnd::Done;
    }
    void drop() { abort(FetchEnd::Stopped); }

    // The sequential requests its longest stream still needs, as far as
    // known: unbounded before the table's first GETBULK (its answer tells
    // how long the table is); a walked column still going counts as long
    // again as what it showed.
    std::size_t depth_left() const {
        if (!_probed) return static_cast<std::size_t>(-1);
        const std::size_t limit = std::max<std::size_t>(1, cap());
        std::size_t most = walked_over() ? 0 : _rows.size() / limit + 1;
        for (std::size_t k = 1; k < _cols.size(); ++k) {
            const Column& c = _cols[k];
            if (c.done || c.typing) continue;
            most = std::max(most, (need(k) + limit - 1) / limit);
        }
        return most;
    }

  private:
    std::size_t cap() const { return std::min(_max, _x.pace().fits()); }
    std::size_t in_flight() const { return _flying.size(); }
    std::size_t window() const {
        return _x.pace().bulk_proven() ? static_cast<std::size_t>(_x.pace().window()) : 1;
    }

    FetchEnd abort(FetchEnd end) {
        for (auto& r : _flying) _x.forget(r.flight.get());
        _flying.clear();
        return end;
    }

    // Rows of the walked column known after the row of `pos`.
    std::size_t ahead(const OidKey& pos) const {
        // The row of `pos` compared in place (its suffix after the column).
        const std::size_t from = std::min(_plan.prefix, pos.size());
        const char32_t* row = pos.data() + from;
        const std::size_t length = pos.size() - from;
        const auto after =
            std::upper_bound(_rows.begin(), _rows.end(), 0, [row, length](int, const OidKey& r) {
                return std::u32string_view(row, length) < std::u32string_view(r);
            });
        return static_cast<std::size_t>(_rows.end() - after);
    }
    // Rows a stream of column k asks for: those the walked column showed,
    // and as many again while it goes on.
    std::size_t need(std::size_t k) const {
        const std::size_t a = ahead(_cols[k].pos);
        if (walked_over()) return a;
        return a + _rows.size();
    }
    // The walked column's rows are all known (its end may still be asked).
    bool walked_over() const { return _cols[0].done || _cols[0].left; }

    bool send(Request&& r, Pdu pdu) {
        _flying.push_back(std::move(r));
        Request& q = _flying.back();
        q.flight->queued = _flying.size() - 1;
        if (!_x.start(q.flight.get(), std::move(pdu), true)) {
            _flying.pop_back();
            return false;
        }
        for (std::size_t k : q.cols) _cols[k].busy = true;
        return true;
    }

    bool send_bulk(Request&& r) {
        std::vector<OidKey> names;
        for (std::size_t k : r.cols) names.push_back(_cols[k].pos);
        Pdu pdu = request_pdu(SNMP_MSG_GETBULK, names);
        if (!pdu) return false;
        pdu->non_repeaters = static_cast<long>(r.non_rep);
        pdu->max_repetitions = static_cast<long>(r.reps);
        return send(std::move(r), std::move(pdu));
    }

    bool send_ends(std::vector<std::size_t> cols) {
        Request r;
        r.ends = true;
        std::vector<OidKey> names;
        for (std::size_t k : cols) {
            names.push_back(_cols[k].pos);
            _cols[k].end_asked = true;
        }
        r.cols = std::move(cols);
        return send(std::move(r), request_pdu(SNMP_MSG_GETNEXT, names));
    }

    bool launch_next() {
        const std::size_t limit = cap();
        Column& walked = _cols[0];
        if (!_probed) {
            // The table's first GETBULK: the next object of each other
            // column (the row the module asks next) and as many rows of
            // the walked column as fit.  After a tooBig from an agent that
            // never answered one, a single binding.
            Request r;
            r.probe = true;
            if (!_x.pace().had_too_big() || _x.pace().bulk_proven()) {
                const std::size_t room = limit - std::max<std::size_t>(1, limit / 4);
                for (std::size_t k = 1; k < _cols.size() && r.cols.size() < room; ++k) {
                    if (!_cols[k].done && !_cols[k].typing) r.cols.push_back(k);
                }
            }
            r.non_rep = r.cols.size();
            r.reps = std::max<std::size_t>(1, limit - r.non_rep);
            if (_x.pace().had_too_big() && !_x.pace().bulk_proven()) r.reps = 1;
            r.cols.push_back(0);
            _probed = true;
            return send_bulk(std::move(r));
        }
        // One plain GETNEXT asks where the walked column ends (the module's
        // last GETNEXT of the table is answered by it) and the next object
        // of each column no GET gave a type yet (the type its stream is
        // checked against).  Its answer is kept as any plain answer.
        if (_probe_answered) {
            std::vector<std::size_t> plain = plain_asks(limit);
            const bool urgent = !plain.empty() && (plain[0] == 0 || _cols[plain[0]].typing);
            if (urgent) return send_ends(std::move(plain));
        }
        if (!walked.done && !walked.busy && !walked.left) {
            Request r;
            r.cols = {0};
            r.reps = limit;
            return send_bulk(std::move(r));
        }
        std::vector<std::size_t> ready;
        for (std::size_t k = 1; k < _cols.size(); ++k) {
            const Column& c = _cols[k];
            if (c.done || c.busy || c.left || c.typing) continue;
            if (walked_over() && ahead(c.pos) == 0) {
                _cols[k].done = true;
                continue;
            }
            if (need(k) > 0) ready.push_back(k);
        }
        if (!ready.empty()) {
            // While the walked column goes on beyond what its first
            // GETBULK brought, each column by itself, as many rows as fit;
            // once its rows are known, as many columns as fit with the
            // rows the first one needs.
            const std::size_t rows =
                walked_over() ? std::clamp<std::size_t>(need(ready[0]), 1, limit) : limit;
            const std::size_t count = std::max<std::size_t>(1, limit / rows);
            Request r;
            for (std::size_t i = 0; i < ready.size() && r.cols.size() < count; ++i)
                r.cols.push_back(ready[i]);
            r.reps = std::max<std::size_t>(1, limit / r.cols.size());
            if (walked_over()) {
                std::size_t most = 0;
                for (std::size_t k : r.cols) most = std::max(most, need(k));
                r.reps = std::clamp<std::size_t>(most, 1, limit / r.cols.size());
            }
            return send_bulk(std::move(r));
        }
        // Once the walked column's rows are known: where the columns that
        // ended before its last row end, plainly.
        if (!walked_over()) return false;
        std::vector<std::size_t> ends = plain_asks(limit);
        if (ends.empty()) return false;
        return send_ends(std::move(ends));
    }

    // What one plain GETNEXT asks: where the walked column ends (the
    // module's last GETNEXT of the table is answered by it), the next
    // object of each column no GET gave a type yet (the type its stream is
    // checked against), and where each column ends that a GETBULK said
    // ends before the walked column's last row.  Its answer is kept as any
    // plain answer.
    std::vector<std::size_t> plain_asks(std::size_t limit) const {
        std::vector<std::size_t> plain;
        const Column& walked = _cols[0];
        if (walked.left && !walked.busy && !walked.done && !walked.end_asked) plain.push_back(0);
        for (std::size_t k = 1; k < _cols.size() && plain.size() < limit; ++k) {
            const Column& c = _cols[k];
            if (c.typing && !c.busy && !c.end_asked && !c.done) plain.push_back(k);
        }
        for (std::size_t k = 1; k < _cols.size() && plain.size() < limit; ++k) {
            const Column& c = _cols[k];
            if (c.left && !c.busy && !c.end_asked && !c.done && ahead(c.pos) > 0)
                plain.push_back(k);
        }
        return plain;
    }

    FetchEnd handle(Request& r) {
        for (std::size_t k : r.cols) _cols[k].busy = false;
        Pace& pace = _x.pace();
        Reply reply = _x.finish(r.flight.get());
        if (reply.outcome == Outcome::Stopped) return FetchEnd::Stopped;
        if (r.ends) {
            if (reply.outcome != Outcome::Answered) {
                if (!ask_again(r, reply)) return FetchEnd::Unanswered;
                for (std::size_t k : r.cols) _cols[k].end_asked = false;
                return FetchEnd::Done;
            }
            learn_ends(r, reply.answer.get());
            return FetchEnd::Done;
        }
        if (reply.outcome == Outcome::NoResponse || reply.outcome == Outcome::Failed) {
            if (ask_again(r, reply)) {
                // Its columns go on from where they were, in a request of
                // their own (the window halved at each timeout).
                if (r.probe) _probed = false;
                return FetchEnd::Done;
            }
            pace.bulk_failed();
            return FetchEnd::Unanswered;
        }
        if (reply.outcome == Outcome::TooBig) {
            const bool one_row = r.reps == 1 && r.non_rep == 0;
            const bool trial = pace.had_too_big() && !pace.bulk_proven();
            pace.too_big(r.flight->asked);  // halves the window
            if (one_row || trial || r.flight->asked <= 1) {
                pace.bulk_too_big_at_one_row();
                return FetchEnd::Unanswered;
            }
            if (r.probe) _probed = false;
            return FetchEnd::Done;  // asked again, smaller
        }
        if (reply.outcome != Outcome::Answered || !learn_bulk(r, reply.answer.get())) {
            pace.bulk_failed();
            return FetchEnd::Refused;
        }
        pace.bulk_answered();
        _unheard = 0;
        if (r.probe) _probe_answered = true;
        if (r.flight->fast && !r.flight->timed_out) pace.grow();
        return FetchEnd::Done;
    }

    // A request whose every attempt went unanswered is asked again while
    // the agent answered anything since it was sent (it is there; the loss
    // was the link's), and once more when nothing else was in flight to
    // tell once it answered a GETBULK before; up to kAskedAgain times a
    // table.  Loss never leaves the rest of a table to the module's
    // row-by-row requests; an agent that answers no GETBULK costs what it
    // did.
    bool ask_again(const Request& r, const Reply& reply) {
        if (reply.outcome != Outcome::NoResponse || _asked_again >= kAskedAgain) return false;
        const bool heard = _x.answers_seen() > r.flight->answers_before;
        if (!heard && (_unheard >= 1 || !_x.pace().bulk_proven())) return false;
        _unheard = heard ? 0 : _unheard + 1;
        ++_asked_again;
        return true;
    }

    void learn_ends(const Request& r, const netsnmp_pdu* answer) {
        std::vector<const netsnmp_variable_list*> got;
        for (auto* v = answer->variables; v != nullptr; v = v->next_variable) got.push_back(v);
        for (std::size_t i = 0; i < r.cols.size(); ++i) {
            Column& c = _cols[r.cols[i]];
            c.done = true;
            if (i >= got.size() || got.size() != r.cols.size()) {
                c.typing = false;
                continue;
            }
            const netsnmp_variable_list* v = got[i];
            if (v->type == SNMP_ENDOFMIBVIEW) {
                _known->learn_end(c.pos);
                continue;
            }
            if (v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE) continue;
            SnmpVarBind b;
            std::memset(&b, 0, sizeof b);
            if (convert_binding(v, &b)) {
                const OidKey name = name_of(v);
                _known->learn_next(c.pos, name, b.value);
                if (c.typing) {
                    // Its type, and its stream goes on from there.
                    c.typing = false;
                    c.end_asked = false;
                    if (in_column(name, c.own) && c.pos < name) {
                        c.type = v->type;
                        c.pos = name;
                        c.done = false;
                    }
                }
                // A plain answer inside the walked column: it goes on after
                // all (the GETBULK's binding was not the next object).
                if (r.cols[i] == 0 && in_column(name, c.own) && c.pos < name) {
                    c.pos = name;
                    c.done = false;
                    c.left = false;
                    c.end_asked = false;
                    _rows.push_back(name.substr(_plan.prefix));
                }
            }
            release_binding(b);
        }
    }

    // One fact of a GETBULK's answer: the object after `from` (the column's
    // position before the answer when `after` is kNoFact, else the `to` of
    // the fact `after`) is `to` with `value`, or with `end` nothing.  The
    // value points into the answer (an OID value into `value_ids`).
    static constexpr std::size_t kNoFact = static_cast<std::size_t>(-1);
    struct Learned {
        std::size_t k;
        std::size_t after;
        OidKey to;
        AsnAny value;
        std::vector<uint32_t> value_ids;
        bool end;
    };

    // What a GETBULK's answer said so far, read before any of it is kept.
    enum class State { Open, Ended, Left };
    struct BulkRead {
        std::vector<State> state;            // of each column the request asked, by its place
        std::vector<OidKey> last;            // the name each place's last binding gave
        std::vector<std::size_t> last_fact;  // each place's last fact, or kNoFact
        std::vector<Learned> facts;          // what is to be kept, once all passed
        std::size_t count = 0;               // bindings read
        bool first_walked = false;           // the walked column's first binding is still to come
    };

    // The answer as a whole is refused (nothing learned) when it is not
    // what a GETNEXT of each would say: too many bindings, an object that
    // does not move forward, noSuchObject or noSuchInstance, a value after
    // endOfMibView, inside a column a type other than the column's, or
    // the walked column's first binding not what its plain GETNEXT gave.
    bool learn_bulk(const Request& r, const netsnmp_pdu* answer) {
        const std::size_t repeaters = r.cols.size() - r.non_rep;
        const std::size_t most = r.non_rep + r.reps * repeaters;
        BulkRead read;
        read.state.assign(r.cols.size(), State::Open);
        read.last_fact.assign(r.cols.size(), kNoFact);
        for (std::size_t k : r.cols) read.last.push_back(_cols[k].pos);
        read.first_walked = r.probe;
        read.facts.reserve(most);
        for (auto* v = answer->variables; v != nullptr; v = v->next_variable, ++read.count) {
            if (read.count >= most || !read_bulk_binding(r, v, read)) return false;
        }
        if (read.count == 0) return false;
        keep_bulk(r, read, most);
        return true;
    }

    // Reads the answer's binding `v`, the read.count-th, into `read`; false
    // when it makes the answer refused.
    bool read_bulk_binding(const Request& r, const netsnmp_variable_list* v, BulkRead& read) {
        if (v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE) return false;
        const std::size_t repeaters = r.cols.size() - r.non_rep;
        const std::size_t slot =
            read.count < r.non_rep ? read.count : r.non_rep + (read.count - r.non_rep) % repeaters;
        const std::size_t k = r.cols[slot];
        State& state = read.state[slot];
        if (v->type == SNMP_ENDOFMIBVIEW) {
            if (state == State::Open) {
                read.facts.push_back(Learned{k, read.last_fact[slot], {}, {}, {}, true});
                read.last_fact[slot] = read.facts.size() - 1;
            }
            if (state != State::Left) state = State::Ended;
            // Its plain GETNEXT named an object.
            return !(k == 0 && read.first_walked);
        }
        OidKey name = name_of(v);
        if (state == State::Ended || !(read.last[slot] < name)) return false;
        const bool inside = in_column(name, _cols[k].own);
        if (state == State::Open && inside) {
            if (v->type != _cols[k].type) return false;
            Learned f{k, read.last_fact[slot], {}, {}, {}, false};
            if (!view_value(v, &f.value, &f.value_ids)) return false;
            if (k == 0 && read.first_walked) {
                read.first_walked = false;
                if (name != _plan.walked_first || canonical_value(f.value) != _plan.first_value)
                    return false;
            }
            read.last[slot] = name;
            f.to = std::move(name);
            read.facts.push_back(std::move(f));
            read.last_fact[slot] = read.facts.size() - 1;
            return true;
        } else if (state == State::Open) {
            state = State::Left;
            // Its plain GETNEXT named an object inside.
            if (k == 0 && read.first_walked) return false;
        }
        read.last[slot] = std::move(name);
        return true;
    }

    // Keeps what the answer `read` whole (none of it refused) says: each
    // column's next objects and ends, into the store and the streams, and
    // the size of the agent's answers when it held fewer than `most`
    // bindings before any column ended.
    void keep_bulk(const Request& r, BulkRead& read, std::size_t most) {
        for (auto& f : read.facts) {
            Column& c = _cols[f.k];
            // A column's first fact follows its position before the answer,
            // which only its own facts move.
            const OidKey& from = f.after == kNoFact ? c.pos : read.facts[f.after].to;
            if (f.end) {
                _known->learn_end(from);
                c.done = true;
            } else {
                if (f.value.asnType == ASNTYPE_OBJECTIDENTIFIER)
                    f.value.asnValue.object.ids = f.value_ids.data();
                _known->learn_next(from, f.to, f.value);
                if (f.k == 0) _rows.push_back(f.to.substr(_plan.prefix));
            }
        }
        // Each column's position: its last object learned.
        for (std::size_t slot = 0; slot < r.cols.size(); ++slot) {
            std::size_t last = read.last_fact[slot];
            if (last != kNoFact && read.facts[last].end) last = read.facts[last].after;
            if (last != kNoFact) _cols[r.cols[slot]].pos = std::move(read.facts[last].to);
        }
        bool ended = false;
        for (std::size_t slot = 0; slot < r.cols.size(); ++slot) {
            if (read.state[slot] == State::Left) _cols[r.cols[slot]].left = true;
            if (read.state[slot] != State::Open) ended = true;
        }
        // Fewer bindings than asked before any column ended: the agent's
        // answers hold about this many.
        if (read.count < most && !ended) _x.pace().held(read.count);
    }

    Exchange& _x;
    const TablePlan& _plan;
    std::size_t _max;
    AnswerStore* _known;
    std::vector<Column> _cols;
    std::vector<OidKey> _rows;  // suffixes of the walked column's objects fetched, in order
    bool _probed = false;
    bool _probe_answered = false;
    static constexpr int kAskedAgain = 16;
    int _asked_again = 0;
    int _unheard = 0;  // requests asked again in a row with nothing heard
    std::list<Request> _flying;
};

}  // namespace

struct ColumnStreams::Impl {
    TablePlan plan;
    TableFetch fetch;
    Impl(Exchange& exchange, TablePlan p, int max_bindings, AnswerStore* known)
        : plan(std::move(p)), fetch(exchange, plan, max_bindings, known, nullptr) {}
};

ColumnStreams::ColumnStreams(Exchange& exchange, TablePlan plan, int max_bindings,
                             AnswerStore* known)
    : _impl(new Impl(exchange, std::move(plan), max_bindings, known)) {}

ColumnStreams::~ColumnStreams() {
    _impl->fetch.drop();
}

bool ColumnStreams::launch() {
    return _impl->fetch.launch();
}

std::size_t ColumnStreams::flying() const {
    return _impl->fetch.flying();
}

std::size_t ColumnStreams::depth_left() const {
    return _impl->fetch.depth_left();
}

void ColumnStreams::flights(std::vector<Flight*>* out) const {
    _impl->fetch.flights(out);
}

FetchEnd ColumnStreams::take_done() {
    return _impl->fetch.take_done();
}

void ColumnStreams::drop() {
    _impl->fetch.drop();
}

std::string canonical_value(const AsnAny& value) {
    std::string out(1, static_cast<char>(value.asnType));
    const auto& v = value.asnValue;
    switch (value.asnType) {
        case ASNTYPE_OCTETSTRING:
        case ASNTYPE_IPADDRESS:
        case ASNTYPE_OPAQUE:
        case ASNTYPE_BITS:
            if (v.string.stream != nullptr)
                out.append(reinterpret_cast<const char*>(v.string.stream), v.string.length);
            break;
        case ASNTYPE_OBJECTIDENTIFIER:
            if (v.object.ids != nullptr)
                out.append(reinterpret_cast<const char*>(v.object.ids),
                           v.object.idLength * sizeof(uint32_t));
            break;
        case ASNTYPE_COUNTER64:
            out.append(reinterpret_cast<const char*>(&v.counter64), sizeof v.counter64);
            break;
        default:
            if (!is_exception_type(value.asnType))
                out.append(reinterpret_cast<const char*>(&v.unsigned32), sizeof v.unsigned32);
    }
    return out;
}

FetchEnd fetch_table(Exchange& exchange, const TablePlan& plan, int max_bindings,
                     AnswerStore* known, const WalkedAhead* ahead, std::size_t* walked_rows) {
    if (walked_rows != nullptr) *walked_rows = 0;
    if (plan.columns.empty() || plan.columns.size() != plan.types.size()) {
        if (ahead != nullptr && ahead->flight) exchange.forget(ahead->flight.get());
        return FetchEnd::Done;
    }
    TableFetch fetch(exchange, plan, max_bindings, known, ahead);
    const FetchEnd end = fetch.run();
    if (walked_rows != nullptr) *walked_rows = fetch.walked_rows();
    return end;
}

std::shared_ptr<Flight> start_walked_column(Exchange& exchange, const OidKey& from,
                                            std::size_t reps) {
    auto flight = std::make_shared<Flight>();
    Pdu pdu = request_pdu(SNMP_MSG_GETBULK, {from});
    if (!pdu) return nullptr;
    pdu->non_repeaters = 0;
    pdu->max_repetitions = static_cast<long>(reps);
    if (!exchange.start(flight.get(), std::move(pdu), true)) return nullptr;
    return flight;
}

}  // namespace trellproto
