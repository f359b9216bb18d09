// The durable local outbox of the stream publisher: OUT/outbox/, one file
// per message not yet acknowledged by the broker, written and synced under
// a temporary name and renamed into place before the message is sent, and
// removed once the broker has acknowledged it.  Names sort in the order the
// messages were queued, so a restart sends them in that order.
#ifndef TRELL_NATS_OUTBOX_H
#define TRELL_NATS_OUTBOX_H

#include <atomic>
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

    // Writes `message` durably (file and directory synced) under a new
    // name, returned in *name.  False with *error when it cannot; nothing
    // of it then remains.  Safe on several threads at once.
    bool put(const OutboxMessage& message, std::string* name, std::string* error);

    // The names of the messages waiting, oldest first.
    std::vector<std::string> list() const;

    // The message under `name`; false when it is gone or not a message.
    bool read(const std::string& name, OutboxMessage* message) const;

    // Removes the message under `name` (already removed is no error).
    void remove(const std::string& name);

  private:
    int _dir_fd = -1;
    std::string _shown;
    std::atomic<unsigned long long> _last{0};
    std::atomic<unsigned long> _sequence{0};
};

}  // namespace trell

#endif
