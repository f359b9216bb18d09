// A durable consumer whose leader on the broker stands behind its stream.
// After a whole cluster restarts, a replica can come back short of the
// stream's last messages and still be elected the consumer's leader: it
// then says nothing is pending while the stream holds messages it never
// delivers.  The watch sees that, and names the messages to read from the
// stream itself by their sequence (what was stored already is found
// stored).
#ifndef TRELL_PUBLISH_CONSUMER_WATCH_H
#define TRELL_PUBLISH_CONSUMER_WATCH_H

#include <nats/nats.h>

#include <cstdint>
#include <string>

namespace trell {

// What one look found.
struct ConsumerState {
    uint64_t stream_first = 0;  // the stream's first and last sequences, as its
    uint64_t stream_last = 0;   // leader says
    uint64_t delivered = 0;     // the stream sequence the consumer delivered last
    uint64_t pending = 0;       // messages the consumer has still to deliver
    int64_t unacknowledged = 0;
    // The stream takes exactly the consumer's subjects: only then does a
    // last sequence beyond the delivered one mean a message not delivered.
    bool same_subjects = false;
};

// True when `s` is a consumer behind its stream: nothing pending, nothing
// waiting for an acknowledgement, and yet the stream ends later.
bool behind_its_stream(const ConsumerState& s);

// The messages to read from the stream itself.
struct StreamRange {
    uint64_t first = 0, last = 0;  // inclusive; empty when first > last
};

// Looks at the consumer `durable` of `stream` (subjects `filter`) now and
// then: when it stands behind the stream on two looks in a row without
// delivering anything between them, the whole stream is named, once: the
// replica that came back short also numbers the messages it kept
// differently from the stream's leader, so what it skipped can lie
// anywhere below the sequence it delivered.  Later looks name only what
// was added since.
class ConsumerWatch {
  public:
    ConsumerWatch(jsCtx* js, std::string stream, std::string durable, std::string filter);

    // One look: true with *range set when the messages in it are to be
    // read from the stream (beyond what was read so before).  A look that
    // cannot ask the broker finds nothing.
    bool look(StreamRange* range);

    // Every message up to `sequence` is read and stored.
    void read_up_to(uint64_t sequence);

    // Asks the broker to elect another leader of the consumer (when the
    // stream could not give a message the consumer does not deliver).
    void step_down(natsConnection* conn);

  private:
    bool read(ConsumerState* s);

    jsCtx* _js;
    const std::string _stream, _durable, _filter;
    bool _behind = false;     // at the last look
    uint64_t _behind_at = 0;  // the delivered sequence then
    uint64_t _read = 0;       // read from the stream up to here
};

}  // namespace trell

#endif  // TRELL_PUBLISH_CONSUMER_WATCH_H
