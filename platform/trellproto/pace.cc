// Round-trip timing as TCP does it (smoothed RTT, its mean deviation, a
// timeout of the one plus four of the other) and a window that starts
// small, grows while answers keep their pace and halves at trouble.
#include "platform/trellproto/pace.h"

#include <algorithm>
#include <cmath>

namespace trellproto {

void Pace::configure(int max_bindings, int max_inflight) {
    // The limits are raised to at least 1, so window() always gets a valid range. The timing,
    // threshold and epoch are left as they are.
    _max_inflight = std::max(1, max_inflight);
    _max_bindings = static_cast<std::size_t>(std::max(1, max_bindings));
    _fits = _max_bindings;
    _window = std::min(2, _max_inflight);
}

// After a first sample of 20000 us the deviation is 10000, so attempt 0 waits 60000 us and attempt
// 2 waits 240000, if the ceiling allows.
long Pace::attempt_us(int attempt, long ceiling_us) const {
    if (!_timed) return ceiling_us;
    double us = _srtt_us + 4 * _rttvar_us;
    us = std::max<double>(us, kFloorUs);
    for (int i = 0; i < attempt && us < ceiling_us; ++i) us *= 2;
    return std::min<long>(static_cast<long>(us), ceiling_us);
}

bool Pace::sample(long us) {
    const double r = static_cast<double>(std::max(1L, us));
    if (!_timed) {
        _timed = true;
        _srtt_us = r;
        _rttvar_us = r / 2;
        return true;
    }
    const bool fast = r <= _srtt_us * 1.5 + 2000;
    // The deviation is updated before the average because it measures the distance from the old
    // one: 20000 and 10000 followed by 40000 give 12500, then 22500.
    _rttvar_us = 0.75 * _rttvar_us + 0.25 * std::fabs(_srtt_us - r);
    _srtt_us = 0.875 * _srtt_us + 0.125 * r;
    return fast;
}

int Pace::window() const {
    const int w = static_cast<int>(_window);
    return std::clamp(w, 1, _max_inflight);
}

void Pace::grow() {
    if (_window < _threshold) {
        _window += 1;
    } else {
        // A window of 4 gains 0.25 an answer; window() drops the fraction.
        _window += 1 / std::max(1.0, _window);
    }
    _window = std::min<double>(_window, _max_inflight);
}

void Pace::halve() {
    _window = std::max(1.0, std::floor(_window / 2));
    _threshold = _window;
    ++_epoch;
}

void Pace::halve_for(unsigned epoch) {
    if (epoch == _epoch) halve();
}

void Pace::too_big(std::size_t asked) {
    _had_too_big = true;
    // A tooBig for 64 bindings lowers the limit to 32; it never rises again before configure().
    _fits = std::max<std::size_t>(1, std::min(_fits, asked / 2));
    halve();
}

void Pace::held(std::size_t got) {
    // Zero is ignored, since a limit of 0 would leave nothing to ask for.
    if (got > 0) _fits = std::min(_fits, got);
}

void Pace::bulk_answered() {
    _bulk_failures = 0;
    _bulk_proven = true;
}

void Pace::bulk_failed() {
    if (++_bulk_failures >= 2) _bulk_off = true;
}

void Pace::bulk_too_big_at_one_row() {
    _bulk_off = true;
}

}  // namespace trellproto
