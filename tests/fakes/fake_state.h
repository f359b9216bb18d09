// Shared state of the recording doubles.
#ifndef VORLAN_TESTS_FAKES_FAKE_STATE_H
#define VORLAN_TESTS_FAKES_FAKE_STATE_H

#include <mutex>

#include "tests/fakes/fakes.h"

namespace fakes {

// Keeps what the doubles record and what a test scripts in one struct beside its mutex; state()
// hands it out by reference, not as a copy.
struct State {
    std::mutex mutex;
    std::vector<LogLine> log;
    std::vector<std::shared_ptr<Document>> documents;
    Agent agent;
    Store store;
    std::vector<Request> requests;
    std::vector<OpenCall> opens;
    Counters counters;
    int oid_text_calls = 0;
};

State& state();

}  // namespace fakes

#endif
