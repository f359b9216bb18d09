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
#include "platform/trellproto/column_fetch.h"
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
    // `owned` gets one flag per binding: 0 for one that points into the
    // store (valid while store_handle() lives; not released), 1 for one
    // the caller releases.  Each binding is looked for first from where
    // the same binding of the last such request was answered: a walk's
    // next row costs no search.
    bool answer(int command, const std::vector<OidKey>& names, std::vector<SnmpVarBind>* out,
                std::vector<char>* owned);

    // The answer of a GET of `names`: what is known from the store, the
    // rest asked through `exchange` in one GET of those names (the agent
    // answers each binding of a GET on its own; nothing is sent when all
    // are known, *all_known then true); `owned` as for answer().  False,
    // with `out` empty, when that request fails.
    bool answer_get(Exchange& exchange, const std::vector<OidKey>& names,
                    std::vector<SnmpVarBind>* out, std::vector<char>* owned, bool* all_known);

    // Keeps what the agent answered to a request for the rest of the
    // request (with the answer cache on); bindings that came from the
    // store (`owned` 0) are known already.
    void remember(int command, const std::vector<OidKey>& names,
                  const std::vector<SnmpVarBind>& got, const std::vector<char>& owned);

    // The store the answers come from, to be kept while bindings that
    // point into it are read.
    std::shared_ptr<AnswerStore> store_handle();

    // Notes each answered request, so that a table walk is recognised: a
    // single-binding GETNEXT answered with a column's object, then a GET
    // whose first name is that object and whose other names are the same
    // row of other columns.  A walk's GET also gives its columns' types,
    // against which what read-ahead brings of them is checked.
    void note_walk(int command, const std::vector<OidKey>& names,
                   const std::vector<SnmpVarBind>& got);

    // After each answered request: when the module walks a table whose
    // columns were not fetched yet, fetches them through `exchange` as
    // column streams (column_fetch.h), so that the module's next GETNEXTs
    // and GETs of the table are answered from what they brought.  A table
    // is fetched once the GETNEXT after its first row named a second row,
    // or at its first row once this agent's tables showed more rows than
    // one.  Nothing is fetched with read-ahead off, for v1, for an agent
    // read without GETBULK or silent, or for a table whose read-ahead was
    // dropped.  Once this agent's last table fetched was long and its
    // window holds two, a table's first GETNEXT (from the column or a row
    // of zeros) sends a GETBULK of that column at once, answered while the
    // module asks for the first row.
    void after_request(Exchange& exchange);

    // After a session's first request was answered: unless done for this
    // agent's store already, fetches every table a collection walks
    // (fetch_ahead.h) through `exchange`, so that the module's walks are
    // answered from the store.  Nothing is fetched with read-ahead off,
    // for v1, for an agent read without GETBULK or silent, or outside a
    // CallScope with the answer cache on (the store then serves one
    // session only).
    void fetch_ahead(Exchange& exchange);

  private:
    void drop_walked_ahead();
    // At a table's first GETNEXT (neither a walked row nor the GETNEXT
    // after one), once this agent's last table fetched was long and its
    // window holds two: sends the walked column's GETBULK into `_ahead`.
    void start_walked_ahead(Exchange& exchange, const AnswerStore& known);
    // Where `plan` fetches the walked column from: its first row's GETNEXT,
    // or the GETNEXT after the walked row.  False at a first row while this
    // agent's tables showed no more rows than one.
    bool plan_walked_start(const AnswerStore& known, TablePlan* plan) const;
    // Fetches the walked table `table` by `plan` (its start set) into
    // `known`, with the walked column's GETBULK `ahead` when sent, and
    // notes what that showed of this agent's tables.
    void fetch_walked_table(Exchange& exchange, AnswerStore* known, const OidKey& table,
                            TablePlan* plan, const WalkedAhead* ahead);
    bool shared_store() const;
    AnswerStore* store();

    std::string _store_key;
    Settings _settings;
    // The answers of this agent: shared by the sessions of the current
    // request when the cache is on, else this session's own (it then holds
    // only what read-ahead fetched).
    std::shared_ptr<AnswerStore> _own_store;
    // Where each binding of the last GET and GETNEXT answered from the
    // store was found, in the store `_cursor_store`.
    std::shared_ptr<AnswerStore> _cursor_store;
    std::vector<AnswerStore::Cursor> _get_cursors;
    std::vector<AnswerStore::Cursor> _next_cursors;
    // The last request was a single-binding GETNEXT answered from the store.
    bool _after_next = false;
    std::vector<AnswerStore::Cursor> _row_cells;
    uint64_t _store_serial = 0;  // the scope `_cursor_store` was found in (0: none)
    // A table (by its walked column) this agent's store has fetched or
    // dropped read-ahead for, as seen last.
    OidKey _done_table;
    // answer_get's working memory, kept from one GET to the next.
    struct {
        std::vector<SnmpVarBind> have, asked;
        std::vector<char> found, lent;
        std::vector<OidKey> ask;
    } _scratch;
    void seed_row(const AnswerStore* known, std::size_t count);

    // The row the module read last: a GETNEXT of `from` answered with
    // `walked`, then a GET of the row's columns.
    struct WalkRow {
        bool valid = false;  // that GET was the last request
        OidKey walked;
        OidKey from;
        std::string first_value;      // the GETNEXT's value, canonical
        std::vector<OidKey> columns;  // the GET's names
        // The type a GET of each column gives: this row's, or for a cell
        // missing here that of an earlier row; an exception when unknown.
        std::vector<uint8_t> types;
        std::size_t prefix = 0;  // length of a column's own OID
    } _walk;
    bool _have_next_answer = false;
    OidKey _next_from;        // the name of the last single-binding GETNEXT ...
    OidKey _next_answer;      // ... its answer ...
    std::string _next_value;  // ... and that answer's value, canonical
    // The last request was the GETNEXT after the walked row, answered with
    // the next object of the walked column (_next_answer).
    bool _next_row = false;
    // The type each column's GETs gave (by the column's own OID).
    std::map<OidKey, uint8_t> _column_types;
    // The column and its type at each place of the last walk's GET.
    struct ColumnType {
        OidKey column;
        uint8_t type = 0;
    };
    std::vector<ColumnType> _position_types;
    // The walked column's GETBULK sent at a table's first GETNEXT: from
    // `_ahead_from`, the column `_ahead_column`, through `_ahead_exchange`.
    WalkedAhead _ahead;
    OidKey _ahead_from;
    OidKey _ahead_column;
    Exchange* _ahead_exchange = nullptr;
};

}  // namespace trellproto

#endif
