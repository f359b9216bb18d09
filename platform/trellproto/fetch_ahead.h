// Inside the session library: fetching ahead across tables.  Once an agent
// answered a session's first request, the columns of every table a
// collection walks (table_roots.h) are fetched into the answer store at
// once, their streams sharing the agent's window, so that the module's
// walk of each table finds its answers there.
#ifndef TRELL_TRELLPROTO_FETCH_AHEAD_H
#define TRELL_TRELLPROTO_FETCH_AHEAD_H

#include <cstddef>

#include "platform/trellproto/answer_store.h"
#include "platform/trellproto/exchange.h"
#include "platform/trellproto/table_roots.h"

namespace trellproto {

// Fetches the tables `roots[0, count)` through `exchange` into `known`.
// First one plain GETNEXT of each table's columns (its answer kept as any
// plain answer: it gives each column's first object and the type its
// stream is checked against), then each table's column streams
// (column_fetch.h), the first table before the others and then the one
// whose longest column needs the most requests, at most the agent's window
// of requests in flight in all and one GETBULK until the agent answered
// one.  A table fetched (or tried) goes into known->fetched by its walked
// column, one whose answers broke the checks into known->no_read_ahead.
// A plain GETNEXT lost is asked again while the agent answers anything
// else.  Stops, leaving the rest to the module's own requests, once the
// agent is read without GETBULK, goes silent or a plain GETNEXT went
// unanswered with nothing else heard (*cut then true, and the tables not
// fetched whole leave known->fetched, for a later session to fetch).
// Returns the number of tables whose streams ran.
std::size_t fetch_ahead(Exchange& exchange, const TableRoot* roots, std::size_t count,
                        int max_bindings, AnswerStore* known, bool* cut);

}  // namespace trellproto

#endif
