// What `trell listen --publish` hands to the stream, kept in step with the
// store across crashes.
//
// A trap is recorded in this order: its document committed (on disk under
// its name), its trap-log line appended and synced, the document's index
// line, the document's message and the line's queued in the outbox, and
// last the inform acknowledged.  The trap-log line is the commit: a
// document without one was never indexed, printed nor published.
//
// Every second the outbox's mark (stream_catch_up.h) records how far
// traps.jsonl and index.jsonl reach at a moment when each trap begun
// before it is queued; a start after a crash queues again what lies beyond
// (message IDs make a second copy harmless: the stream's duplicate window
// and the consumer drop it), writes the index line of a document whose
// trap-log line is there without it, and removes the documents of traps
// stopped before their line was written.
#ifndef TRELL_LISTEN_LISTEN_STREAM_H
#define TRELL_LISTEN_LISTEN_STREAM_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/trell/listen/stream_catch_up.h"

namespace trell {

class Publisher;

class ListenStream {
  public:
    // Catches up with what the last run left (*done says what was done),
    // marks the store as it stands, and marks it again every second.  A
    // mark that cannot be written is warned of and left as it was, and
    // moves no further.  Call before any trap is handled.
    static std::unique_ptr<ListenStream> start(const std::string& store, Publisher* publisher,
                                               CatchUp* done);
    ~ListenStream();  // stops marking; the last mark stays (no clean stop)
    ListenStream(const ListenStream&) = delete;
    ListenStream& operator=(const ListenStream&) = delete;

    // A trap's handling begins (before the module has it): the token to
    // give end().  Safe on several threads at once.
    unsigned begin();

    // The trap of `token` is recorded; `queued` false when one of its
    // messages could not be queued: the mark then moves no further, so that
    // the next start queues it again.
    void end(unsigned token, bool queued);

    // No trap is under way any more: the last mark, a clean stop's.
    void finish();

  private:
    explicit ListenStream(std::string store);
    void run();  // the marking thread
    // Waits until every trap begun before now has ended, then writes the
    // mark (unless only its times would change); `clean` for the last.
    // False with *error when it cannot be written.
    bool mark(bool clean, std::string* error);

    const std::string _store;
    // Traps under way, in two generations: a mark waits for the older to
    // end, while the traps that begin meanwhile count in the newer.
    std::atomic<unsigned> _current{0};
    std::array<std::atomic<long>, 2> _active{};
    std::atomic<bool> _held{false};  // a message not queued: the files' marks stay
    StreamMark _last;                // as written, under _mark_mutex
    bool _written = false;           // _last is on disk, under _mark_mutex
    std::mutex _mark_mutex;
    std::mutex _stop_mutex;
    std::condition_variable _stop_cv;
    bool _stopping = false;  // under _stop_mutex
    std::thread _thread;
};

}  // namespace trell

#endif
