// A durable consumer whose leader on the broker stands behind its stream.
// After a whole cluster restarts, a replica can come back short of the
// stream's last messages and still be elected the consumer's leader: it
// then says nothing is pending while the stream holds messages that are
// never delivered.  The watch sees that and asks the broker to elect
// another leader, which delivers the rest (what was stored already comes
// again and is found stored).
#ifndef TRELL_PUBLISH_CONSUMER_WATCH_H
#define TRELL_PUBLISH_CONSUMER_WATCH_H

#include <nats/nats.h>

#include <cstdint>
#include <string>

namespace trell {

// What one look found.
struct ConsumerState {
    uint64_t stream_last = 0;  // the stream's last sequence, as its leader says
    uint64_t delivered = 0;    // the stream sequence the consumer delivered last
    uint64_t pending = 0;      // messages the consumer has still to deliver
    int64_t unacknowledged = 0;
    // The stream takes exactly the consumer's subjects: only then does a
    // last sequence beyond the delivered one mean a message not delivered.
    bool same_subjects = false;
};

// True when `s` is a consumer behind its stream: nothing pending, nothing
// waiting for an acknowledgement, and yet the stream ends later.
bool behind_its_stream(const ConsumerState& s);

// Looks at the consumer `durable` of `stream` (subjects `filter`) now and
// then, and steps its leader down when it stands behind the stream on two
// looks in a row without delivering anything between them.
class ConsumerWatch {
  public:
    ConsumerWatch(natsConnection* conn, jsCtx* js, std::string stream, std::string durable,
                  std::string filter);

    // One look; the line to log (warning) when the leader was asked to
    // step down, else "".  A look that cannot ask the broker does nothing.
    std::string look();

    // Leader step-downs asked for so far.
    unsigned long step_downs() const { return _step_downs; }

  private:
    bool read(ConsumerState* s);

    natsConnection* _conn;
    jsCtx* _js;
    const std::string _stream, _durable, _filter;
    bool _behind = false;     // at the last look
    uint64_t _behind_at = 0;  // the delivered sequence then
    unsigned long _step_downs = 0;
};

}  // namespace trell

#endif  // TRELL_PUBLISH_CONSUMER_WATCH_H
