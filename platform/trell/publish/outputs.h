// What becomes of each document a command commits: its line in the index,
// its latest link, its path on standard output and, with --publish, its
// message; and of each trap-log line it writes, its message.  One value per
// command, built from what the command was asked to do; collect, the fleet,
// listen and consume wire their outputs through it and nowhere else.
#ifndef TRELL_PUBLISH_OUTPUTS_H
#define TRELL_PUBLISH_OUTPUTS_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/store/jsonl_file.h"
#include "platform/store/trellcollect.h"
#include "platform/trell/publish/nats_publisher.h"

namespace trell {

// How a committed document takes its latest link (store_index.h).
enum class LatestLinks {
    kNone,     // no link (trap documents)
    kDirect,   // each document takes its link as it is committed
    kInOrder,  // only a document newer, by its CallContext::sequence, than
               // the one that took the link before (documents stored side
               // by side from a stream, where an older one may come last)
};

// What a command was asked to do with what it commits.
struct OutputChoice {
    bool index = true;  // each document's line in OUT/index.jsonl
    // How long an index line waits (store_index.h append_index_line).
    JsonlFile::Wait index_wait = JsonlFile::Wait::Synced;
    LatestLinks latest = LatestLinks::kDirect;
    bool print = true;  // each document's path on standard output, a line each
    // With a URL, each document and each trap-log line handed over is
    // published (nats_publisher.h), once start_publisher() has run.
    PublishOptions publish;
};

// The outputs of one command, in the order a document reaches them: its
// index line, its latest link (kept when the index line could not be
// written), its printed path (indexed and linked by then), its message.
class Outputs {
  public:
    // Outputs into the store `store` (trellcollect::directory()).
    Outputs(std::string store, OutputChoice choice);
    ~Outputs();  // detached from the store; a publisher left running is stopped
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // Opens the index when asked for one: false, with *error one line
    // (open_store_index), when it cannot be.
    bool open(std::string* error);

    // Starts the publisher when asked for one: false, with *error one line
    // (Publisher::start), when it cannot be.  True and nothing done without
    // a URL.
    bool start_publisher(std::string* error);

    // The publisher while it runs, else null.
    Publisher* publisher() const { return _publisher.get(); }

    // Sends what is pending for at most `grace`, then stops the publisher
    // and returns its last counters; all zero without one.  No document or
    // line is published after.
    Publisher::Counters stop_publisher(std::chrono::milliseconds grace);

    // From now on every document the store commits reaches the outputs at
    // its commit, on the committing thread, but while `held()` is true
    // there: such a document waits for the command, which hands it over
    // with deliver() (trell listen: once its trap is logged).
    void attach(std::function<bool()> held = {});
    // Undoes attach(); a delivery under way may still finish.
    void detach();

    // Hands `outcome`, a committed document, to every output in turn, as
    // the store hands it to its sinks (trellcollect::deliver_to): each line
    // of what could not be recorded joins outcome->not_recorded.  False
    // when its message could not be queued (a line says why); true without
    // a publisher.  Reads the CallContext of the calling thread.
    bool deliver(trellcollect::Outcome* outcome);

    // As deliver(), but to every output except the index: for a document
    // whose index line the command wrote itself (trell listen: the line
    // the trap journal holds), a line saying why it could not be already
    // in outcome->not_recorded.
    bool deliver_indexed(trellcollect::Outcome* outcome);

    // Publishes one trap-log line as written (with its line end): false when
    // it could not be queued; true without a publisher.
    bool publish_line(const std::string& line);

  private:
    std::string link_in_order(const trellcollect::Outcome& outcome);
    // deliver() to `sinks`, then to the publisher.
    bool deliver_with(const std::vector<std::shared_ptr<trellcollect::Sink>>& sinks,
                      trellcollect::Outcome* outcome);

    const std::string _store;
    const OutputChoice _choice;
    std::unique_ptr<Publisher> _publisher;
    std::vector<std::shared_ptr<trellcollect::Sink>> _sinks;  // but the publisher's
    std::shared_ptr<trellcollect::Sink> _index_sink;          // of those, the index's
    std::shared_ptr<trellcollect::Sink> _publisher_sink;
    std::vector<std::shared_ptr<trellcollect::Sink>> _attached;
    // kInOrder: the newest sequence linked of each agent, name and tag.
    std::mutex _latest_mutex;
    std::map<std::string, uint64_t> _latest_sequence;  // under _latest_mutex
};

}  // namespace trell

#endif
