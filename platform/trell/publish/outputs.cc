/*
 * Builds its list of sinks once, in the constructor, and runs documents through it along two
 * paths: attach() registers the sinks with the store for each commit, while deliver() and
 * deliver_indexed() run them when the command asks. The publisher's sink is kept out of that list
 * and added last on both paths. It exists only between start_publisher() and stop_publisher(), so
 * start the publisher before attach() if commits are to reach it.
 */
#include "platform/trell/publish/outputs.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/store/store_index.h"

namespace trell {

Outputs::Outputs(std::string store, OutputChoice choice)
    : _store(std::move(store)), _choice(std::move(choice)) {
    if (_choice.index) {
        const JsonlFile::Wait wait = _choice.index_wait;
        _index_sink = trellcollect::make_sink(
            [wait](const trellcollect::Outcome& o) { return append_index_line(o, wait); });
        _sinks.push_back(_index_sink);
    }
    if (_choice.latest == LatestLinks::kDirect) {
        _sinks.push_back(trellcollect::make_sink(link_latest));
    } else if (_choice.latest == LatestLinks::kInOrder) {
        _sinks.push_back(trellcollect::make_sink(
            [this](const trellcollect::Outcome& o) { return link_in_order(o); }));
    }
    if (_choice.print) {
        _sinks.push_back(trellcollect::make_sink([](const trellcollect::Outcome& o) {
            std::printf("%s\n", o.path.c_str());
            // Flushed per line, so a reader on a pipe gets each path at once.
            std::fflush(stdout);
            return std::string();
        }));
    }
}

Outputs::~Outputs() {
    detach();
}

bool Outputs::open(std::string* error) {
    return !_choice.index || open_store_index(_store, error);
}

bool Outputs::start_publisher(std::string* error) {
    if (_choice.publish.url.empty() || _publisher != nullptr) return true;
    _publisher = Publisher::start({_choice.publish.url, _choice.publish.subject, _store}, error);
    if (_publisher == nullptr) return false;
    // Last: a document is published only once indexed and linked here.
    _publisher_sink = _publisher->document_sink();
    return true;
}

Publisher::Counters Outputs::stop_publisher(std::chrono::milliseconds grace) {
    if (_publisher == nullptr) return {};
    detach();
    _publisher->stop(grace);
    // Read after stop(), to count what the grace period sent, and before the reset destroys the
    // publisher.
    const Publisher::Counters counters = _publisher->counters();
    _publisher_sink.reset();
    _publisher.reset();
    return counters;
}

void Outputs::attach(std::function<bool()> held) {
    // A second attach() replaces the first; without this each document would reach the sinks
    // twice.
    detach();
    std::vector<std::shared_ptr<trellcollect::Sink>> all = _sinks;
    if (_publisher_sink != nullptr) all.push_back(_publisher_sink);
    for (const auto& sink : all) {
        _attached.push_back(
            !held ? sink : trellcollect::make_sink([sink, held](const trellcollect::Outcome& o) {
                // held() is asked anew at each delivery; the empty string reports no failure, so a
                // held document gains no line here.
                return held() ? std::string() : sink->deliver(o);
            }));
    }
    for (const auto& sink : _attached) trellcollect::add_sink(sink);
}

void Outputs::detach() {
    for (const auto& sink : _attached) trellcollect::remove_sink(sink);
    _attached.clear();
}

bool Outputs::deliver(trellcollect::Outcome* outcome) {
    return deliver_with(_sinks, outcome);
}

bool Outputs::deliver_indexed(trellcollect::Outcome* outcome) {
    std::vector<std::shared_ptr<trellcollect::Sink>> rest;
    for (const auto& sink : _sinks)
        if (sink != _index_sink) rest.push_back(sink);
    return deliver_with(rest, outcome);
}

bool Outputs::deliver_with(const std::vector<std::shared_ptr<trellcollect::Sink>>& sinks,
                           trellcollect::Outcome* outcome) {
    trellcollect::deliver_to(sinks, outcome);
    if (_publisher_sink == nullptr) return true;
    // Only growth from here on means the message failed: with one line already there from the
    // index, 1 staying 1 gives true, 2 gives false.
    const std::size_t before = outcome->not_recorded.size();
    trellcollect::deliver_to({_publisher_sink}, outcome);
    return outcome->not_recorded.size() == before;
}

bool Outputs::publish_line(const std::string& line) {
    return _publisher == nullptr ||
           _publisher->publish_trap_line(line.substr(0, line.size() - 1)).empty();
}

std::string Outputs::link_in_order(const trellcollect::Outcome& outcome) {
    const CallContext* context = call_context();
    // The separator keeps agent "a" with name "bc" apart from "ab" with "c".
    const std::string key =
        (context != nullptr ? context->agent + '\x1f' + context->name : "") + '\x1f' + outcome.tag;
    const uint64_t sequence = context != nullptr ? context->sequence : 0;
    // Held while linking: a newer document's link is never replaced by an
    // older one's made at the same moment.
    std::lock_guard<std::mutex> lock(_latest_mutex);
    uint64_t& newest = _latest_sequence[key];
    // Sequence 0 carries no order and always links. After 7, a 5 is skipped without a report,
    // while a 0 links and leaves the newest at 7.
    if (sequence != 0 && sequence < newest) return "";
    newest = std::max(newest, sequence);
    return link_latest(outcome);
}

}  // namespace trell
