// Inside the session library: what the requests of one configuration
// request learned of one agent's pace and of how it takes GETBULK: its
// round-trip times (and from them each attempt's timeout), the window of
// read-ahead requests in flight, the largest answer it has shown it fits,
// and whether it is read with GETBULK at all.
#ifndef TRELL_TRELLPROTO_PACE_H
#define TRELL_TRELLPROTO_PACE_H

#include <cstddef>

#include "platform/trellproto/settings.h"

namespace trellproto {

class Pace {
  public:
    // No attempt waits less than this once round trips were timed.
    static constexpr long kFloorUs = 50000;

    // A pace for sessions whose GETBULKs ask at most `max_bindings` and
    // keep at most `max_inflight` read-ahead requests in flight.
    void configure(int max_bindings, int max_inflight);

    // The timeout of attempt `attempt` (from 0) of a request: the smoothed
    // round trip plus four deviations, doubled for each attempt before,
    // never below kFloorUs and never above `ceiling_us` (the caller's
    // time per attempt); `ceiling_us` itself before any round trip was
    // timed.
    long attempt_us(int attempt, long ceiling_us) const;
    bool timed() const { return _timed; }

    // A round trip of `us` microseconds (of an attempt answered without a
    // resend before it).  Returns true when it was about as fast as those
    // before.
    bool sample(long us);

    // Read-ahead requests that may be in flight now.
    int window() const;
    // An answer to a read-ahead request that came back as fast as before:
    // the window grows (by one an answer until the first halving, then by
    // one a window's worth).
    void grow();
    // A timeout or a tooBig: the window halves (never below 1).  Of the
    // requests sent before a halving (epoch() older than now), none halves
    // it again: one burst lost counts once.
    void halve();
    void halve_for(unsigned epoch);
    unsigned epoch() const { return _epoch; }

    // The most bindings a GETBULK may ask for now.
    std::size_t fits() const { return _fits; }
    // An answer to a GETBULK that asked `asked` bindings was tooBig, or
    // held `got` bindings where more were asked and none of its columns
    // ended (the agent's messages hold that many).
    void too_big(std::size_t asked);
    void held(std::size_t got);

    // GETBULK outcomes: answered and kept; unanswered after every attempt;
    // answered in a way that could not be kept (an error, a refused
    // answer).  Two failures in a row, or a tooBig for a request of one row
    // once one came before, and the agent is read without GETBULK for the
    // rest of the request.
    void bulk_answered();
    void bulk_failed();
    void bulk_too_big_at_one_row();
    bool bulk_off() const { return _bulk_off; }
    // True once the agent answered a GETBULK that was kept: until then one
    // is sent at a time, and one tooBig is followed by a request of one
    // row.
    bool bulk_proven() const { return _bulk_proven; }
    bool had_too_big() const { return _had_too_big; }

  private:
    bool _timed = false;
    double _srtt_us = 0;
    double _rttvar_us = 0;
    int _max_inflight = kDefaultMaxInflight;
    double _window = 2;
    double _threshold = 1e9;  // slow start below it, one a window above
    unsigned _epoch = 0;      // halvings so far
    std::size_t _max_bindings = kDefaultMaxBindings;
    std::size_t _fits = kDefaultMaxBindings;
    int _bulk_failures = 0;
    bool _bulk_off = false;
    bool _bulk_proven = false;
    bool _had_too_big = false;
};

}  // namespace trellproto

#endif
