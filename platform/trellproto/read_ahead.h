// Inside the session library: what one session knows of its agent's
// answers (the answer store, shared by the sessions of a CallScope) and
// the read-ahead that fills it with GETBULK while the module walks a table.
#ifndef TRELL_TRELLPROTO_READ_AHEAD_H
#define TRELL_TRELLPROTO_READ_AHEAD_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/trellproto/answer_store.h"
#include "platform/trellproto/exchange.h"
#include "platform/trellproto/settings.h"

namespace trellproto {

class ReadAhead {
  public:
    ReadAhead() = default;
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts over for a session opened with `settings` whose answers are
    // kept under `store_key` (the settings' answer key, the agent and the
    // community).
    void reset(std::string store_key, const Settings& settings);

    // The answer of a GET or GETNEXT (`command`) of `names` from what is
    // known, in `out`; false (and `out` empty) when any binding is not.
    bool answer(int command, const std::vector<OidKey>& names, std::vector<SnmpVarBind>* out);

    // Keeps what the agent answered to a request for the rest of the
    // request (with the answer cache on).
    void remember(int command, const std::vector<OidKey>& names,
                  const std::vector<SnmpVarBind>& got);

    // Notes each answered request, so that a table walk is recognised: a
    // single-binding GETNEXT answered with a column's object, then a GET
    // whose first name is that object and whose other names are the same
    // row of other columns.  A walk's GET also gives its columns' types,
    // against which what read-ahead brought of them is checked.
    void note_walk(int command, const std::vector<OidKey>& names,
                   const std::vector<SnmpVarBind>& got);

    // Before a request the known answers do not cover: when it is the GET
    // of the row that a GETNEXT after a walked row just named, or the
    // GETNEXT after a walked row from which an earlier GETBULK said the
    // column goes on, fetches the next rows of the walked row's columns
    // with one GETBULK through `exchange` and learns what passes the
    // checks a plain answer would.  At most one GETBULK from each walked
    // row.  False when it did not (read-ahead off, v1, the table's or the
    // agent's read-ahead dropped, a stop).
    bool fetch(Exchange& exchange, int command, const std::vector<OidKey>& names);

    // One object a GETBULK said follows another: `to` with the value in
    // `binding` after `from` (endOfMibView: nothing after `from`).
    struct Fact {
        OidKey from, to;
        SnmpVarBind binding{};
        Fact() = default;
        Fact(Fact&& other) noexcept;
        Fact(const Fact&) = delete;
        Fact& operator=(const Fact&) = delete;
        Fact& operator=(Fact&&) = delete;
        ~Fact();
    };

  private:
    bool shared_store() const;
    AnswerStore* store();
    bool bulk(Exchange& exchange, AnswerStore* known);
    bool learn_bulk(const netsnmp_pdu* response, std::size_t reps, AnswerStore* known,
                    std::vector<OidKey>* ask);
    void ask_plainly(Exchange& exchange, const std::vector<OidKey>& names, AnswerStore* known);
    void check_unchecked(const OidKey& column, uint8_t type);
    // Learns `fact`; with `keep_known` a value already known for its
    // object (a GET's) stays.
    void learn(const Fact& fact, AnswerStore* known, bool keep_known);

    std::string _store_key;
    Settings _settings;
    // The answers of this agent: shared by the sessions of the current
    // request when the cache is on, else this session's own (it then holds
    // only what read-ahead fetched).
    std::unique_ptr<AnswerStore> _own_store;

    // The row the module read last: a GETNEXT on a column answered with
    // `walked`, then a GET of the row's columns.
    struct WalkRow {
        bool valid = false;  // that GET was the last request
        OidKey walked;
        std::vector<OidKey> columns;  // the GET's names
        // The type a GET of each column gives: this row's, or for a cell
        // missing here that of an earlier row; an exception when unknown.
        std::vector<uint8_t> types;
        std::size_t prefix = 0;  // length of a column's own OID
        std::size_t bytes = 0;   // about the size of the row's answer
    } _walk;
    bool _have_next_answer = false;
    OidKey _next_answer;  // the answer of the last single-binding GETNEXT
    // The last request was the GETNEXT after the walked row, answered with
    // the next object of the walked column (_next_answer).
    bool _next_row = false;
    // The type each column's GETs gave (by the column's own OID).
    std::map<OidKey, uint8_t> _column_types;
    // What a GETBULK brought of the walked table's columns whose type no
    // GET gave yet (by column): used once a GET of the column gives the
    // same type, dropped if it gives another or the walk leaves the table.
    std::map<OidKey, std::vector<Fact>> _unchecked;
};

}  // namespace trellproto

#endif
