// The durable local outbox of the stream publisher: OUT/outbox/, the
// messages not yet acknowledged by the broker, appended to segment files
// (a new one each second or 8 MiB) with group commits: the writers of a
// moment share one flush, so a message costs no file and no flush of its
// own.  A segment is removed once the broker has acknowledged each of its
// messages.  Segment names sort in the order they were made, so a restart
// sends their messages in about that order; a record cut short by a crash
// (never reported as queued) is left out.
#ifndef TRELL_PUBLISH_NATS_OUTBOX_H
#define TRELL_PUBLISH_NATS_OUTBOX_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace trell {

// One message: its subject, its JetStream message ID, headers, contents.
struct OutboxMessage {
    std::string subject;
    std::string id;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string data;
};

class Outbox {
  public:
    Outbox() = default;
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Opens STORE/outbox, made if missing, and removes the temporary files
    // of writers no longer running.  False with *error (one line) when it
    // cannot, or when it is a symbolic link or no directory.
    bool open(const std::string& store, std::string* error);

    // The directory as shown in messages ("OUT/outbox").
    const std::string& shown() const { return _shown; }

    // Appends `message` durably (on disk when this returns) under a new
    // name, returned in *name.  False with *error when it cannot; it is
    // then not queued.  Safe on several threads at once.
    bool put(const OutboxMessage& message, std::string* name, std::string* error);

    // The names of the messages an earlier run left, oldest first.  Call
    // once, after open() and before put().
    std::vector<std::string> list();

    // The message under `name`; false when it is gone or not a message.
    // Safe on several threads at once.
    bool read(const std::string& name, OutboxMessage* message) const;

    // Marks the message under `name` as sent; a segment whose messages are
    // all sent is removed.  Safe on several threads at once.
    void remove(const std::string& name);

    struct Segment;

  private:
    bool start_segment(std::string* error);  // under _mutex
    void drop_segment(const std::string& file, Segment* segment);

    int _dir_fd = -1;
    std::string _shown;
    mutable std::mutex _mutex;
    std::mutex _sync_mutex;  // of _synced and _syncing
    std::condition_variable _synced_cv;
    std::map<std::string, std::shared_ptr<Segment>> _segments;  // under _mutex, by file name
    std::string _current;                                       // the segment written to
    std::chrono::steady_clock::time_point _current_since;
    unsigned long long _written = 0;  // records appended, under _mutex
    unsigned long long _synced = 0;   // records on disk, under _sync_mutex
    bool _syncing = false;            // a writer flushes, under _sync_mutex
    bool _dir_unsynced = false;       // a segment made since the last flush, under _mutex
    unsigned long _made = 0;
};

}  // namespace trell

#endif
