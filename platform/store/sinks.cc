// The list of sinks.  Each delivery reads the list as it stands through one
// shared pointer, so adding or removing a sink never waits for, nor
// disturbs, deliveries under way on other threads.
#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/store/sink_list.h"

namespace trellcollect {

namespace {

using List = std::vector<std::shared_ptr<Sink>>;

// Guards the pointer g_sinks, not the list behind it. A published list is never changed: a writer
// copies it, edits the copy and swaps the pointer.
std::mutex g_mutex;
std::shared_ptr<const List> g_sinks = std::make_shared<List>();

// The returned pointer keeps its list alive after the lock is released, even if g_sinks is
// replaced meanwhile.
std::shared_ptr<const List> current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sinks;
}

class FunctionSink : public Sink {
  public:
    explicit FunctionSink(std::function<std::string(const Outcome&)> deliver)
        : _deliver(std::move(deliver)) {}
    std::string deliver(const Outcome& outcome) override {
        // An empty function answers "", which deliver_to takes as recorded.
        return _deliver ? _deliver(outcome) : std::string();
    }

  private:
    std::function<std::string(const Outcome&)> _deliver;
};

}  // namespace

void add_sink(std::shared_ptr<Sink> sink) {
    if (!sink) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Compared by pointer, so adding the same object twice leaves it called once per delivery.
    if (std::find(g_sinks->begin(), g_sinks->end(), sink) != g_sinks->end()) return;
    auto next = std::make_shared<List>(*g_sinks);
    next->push_back(std::move(sink));
    g_sinks = std::move(next);
}

// A delivery that took its list earlier may still call the sink after this returns.
void remove_sink(const std::shared_ptr<Sink>& sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto next = std::make_shared<List>(*g_sinks);
    next->erase(std::remove(next->begin(), next->end(), sink), next->end());
    g_sinks = std::move(next);
}

std::shared_ptr<Sink> make_sink(std::function<std::string(const Outcome&)> deliver) {
    return std::make_shared<FunctionSink>(std::move(deliver));
}

// An exception becomes a line like any other failure, so the sinks after it still run. Each sink
// gets the outcome with the lines of those before it, which makes the order of registration
// matter.
void deliver_to(const std::vector<std::shared_ptr<Sink>>& sinks, Outcome* outcome) {
    for (const auto& sink : sinks) {
        std::string line;
        try {
            line = sink->deliver(*outcome);
        } catch (const std::exception& e) {
            line = std::string("not recorded: ") + e.what();
        } catch (...) {
            line = "not recorded";
        }
        if (!line.empty()) outcome->not_recorded.push_back(std::move(line));
    }
}

void deliver_to_sinks(Outcome* outcome) {
    // The lock is already released when the sinks run, so one may itself add or remove sinks
    // without deadlock.
    const std::shared_ptr<const List> sinks = current();
    deliver_to(*sinks, outcome);
}

}  // namespace trellcollect
