// Inside the session library: the columns of one walked table fetched as
// column streams, each with GETBULKs of its own, several in flight at once
// within the agent's window, into the answer store.
#ifndef TRELL_TRELLPROTO_COLUMN_FETCH_H
#define TRELL_TRELLPROTO_COLUMN_FETCH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/trellproto/answer_store.h"
#include "platform/trellproto/exchange.h"

namespace trellproto {

// What is known of a walked table when its columns are fetched.
struct TablePlan {
    std::size_t prefix = 0;       // length of a column's own OID
    std::vector<OidKey> columns;  // each column's own OID; [0] is the walked one
    // The type a GET of each column gives; an exception when none gave one
    // yet (that column is not fetched: its cells are asked plainly).
    std::vector<uint8_t> types;
    // The walked column is fetched from `walked_from`, whose plain GETNEXT
    // answered `walked_first` with a value of canonical form `first_value`:
    // the first binding a GETBULK brings of it must be that one.
    OidKey walked_from;
    OidKey walked_first;
    std::string first_value;
    // The row the other columns are fetched from (a suffix: their objects
    // in this row were answered by a GET).
    OidKey row;
    // Instead of `row`, when not empty: where each other column's stream
    // starts (starts[k] for columns[k], k > 0), the object a plain GETNEXT
    // of that column named and whose value it gave; empty for a column
    // that GETNEXT said has no object (nothing is fetched of it).
    std::vector<OidKey> starts;
};

enum class FetchEnd {
    Done,        // every column was fetched as far as the walked one goes
    Refused,     // an answer broke the checks: the table is read plainly
    Unanswered,  // a request went unanswered, or the agent takes no GETBULK
    Stopped,
};

// A GETBULK of the walked column alone, sent at the table's first GETNEXT
// while the module asks for the first row: `reps` repetitions.
struct WalkedAhead {
    std::shared_ptr<Flight> flight;
    std::size_t reps = 0;
};

// Sends that GETBULK from `from` without waiting for it; null when it
// could not be sent.
std::shared_ptr<Flight> start_walked_column(Exchange& exchange, const OidKey& from,
                                            std::size_t reps);

// Fetches the table's columns through `exchange` into `known`, keeping only
// what passes the checks a plain answer would: bindings inside their
// column, moving forward, of the column's type, the walked column's first
// one the object and value its plain GETNEXT gave.  Where a column ends
// (its next object lies outside it) a plain GETNEXT asks.  At most
// min(max_bindings, what the agent fits) bindings a GETBULK, at most the
// agent's window of requests in flight.  With `ahead`, the walked column's
// GETBULK sent already (from plan.walked_from) is the table's first.  In
// *walked_rows, when given, the objects of the walked column it brought.
FetchEnd fetch_table(Exchange& exchange, const TablePlan& plan, int max_bindings,
                     AnswerStore* known, const WalkedAhead* ahead = nullptr,
                     std::size_t* walked_rows = nullptr);

// The same fetch in steps, so that the streams of several tables share one
// window: launch() sends this table's next request when one is ready now
// (false when none is), flights() appends those in flight, take_done()
// reads each one that is done (Done while the table goes on or is over;
// anything else ends it, its requests dropped), drop() forgets those in
// flight.  The table is over once nothing is in flight and launch() sends
// nothing.  depth_left() is the number of requests one after another its
// longest column still needs, as far as known (the most before its first
// GETBULK was answered): the streams with the most go first.
class ColumnStreams {
  public:
    ColumnStreams(Exchange& exchange, TablePlan plan, int max_bindings, AnswerStore* known);
    ~ColumnStreams();
    ColumnStreams(const ColumnStreams&) = delete;
    ColumnStreams& operator=(const ColumnStreams&) = delete;
    bool launch();
    std::size_t flying() const;
    std::size_t depth_left() const;
    void flights(std::vector<Flight*>* out) const;
    FetchEnd take_done();
    void drop();

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// A value in a form that compares equal exactly when type and value do.
std::string canonical_value(const AsnAny& value);

}  // namespace trellproto

#endif
