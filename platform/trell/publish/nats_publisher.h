// Hands what the store commits to a NATS JetStream stream, beyond this
// machine.  Every message goes through the durable outbox (nats_outbox.h)
// first and is sent from there by one background thread, oldest first,
// with up to 4096 messages waiting for the broker's answers at once (one
// not acknowledged goes back in line, so the order is not strict; after a
// failure one at a time, after a pause that doubles up to 4 s); the
// message ID lets JetStream's duplicate window drop a message sent twice
// (after a lost acknowledgement or a restart), so sending is idempotent.
// A broker that is down or restarting loses nothing: the outbox keeps the
// backlog and drains it when the broker is back.
#ifndef TRELL_PUBLISH_NATS_PUBLISHER_H
#define TRELL_PUBLISH_NATS_PUBLISHER_H

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/store/trellcollect.h"

namespace trell {

struct CallContext;

// Subject parts: PREFIX.doc.<kind> for documents, PREFIX.trap for trap-log
// lines.
constexpr char kDocumentSubject[] = "doc";
constexpr char kTrapSubject[] = "trap";

// How long a command that ends goes on sending what is pending.
constexpr std::chrono::milliseconds kPublishGrace{5000};

// Header names of a document's message; one whose value would be "" is
// left out.
constexpr char kHeaderPath[] = "Trell-Path";             // the document's path in the store
constexpr char kHeaderKind[] = "Trell-Kind";             // the collector kind
constexpr char kHeaderAgent[] = "Trell-Agent";           // the index line's agent
constexpr char kHeaderName[] = "Trell-Name";             // the index line's target label
constexpr char kHeaderTag[] = "Trell-Tag";               // the document tag, absent when none
constexpr char kHeaderAddress[] = "Trell-Address";       // the device address the module gave
constexpr char kHeaderIndexKind[] = "Trell-Index-Kind";  // the index line's kind ("trap")

// --publish URL --subject PREFIX of collect and listen.
struct PublishOptions {
    std::string url;                // nats://HOST:PORT[,...]; "" for none
    std::string subject = "trell";  // the subject prefix
};

// Whether `url` is nats://HOST:PORT (several, comma-separated, for a
// cluster); else *why says what is wrong.
bool valid_nats_url(const std::string& url, std::string* why);

// The servers of a --publish or consume URL, one per comma-separated
// nats://HOST:PORT, for the client's server list (it tries each, and the
// others when one goes away).
std::vector<std::string> nats_servers(const std::string& url);

// Whether `prefix` can start a subject: tokens of A-Za-z0-9_- between dots.
bool valid_subject_prefix(const std::string& prefix, std::string* why);

// `text` made fit for one subject token.
std::string subject_token(const std::string& text);

class Publisher {
  public:
    struct Options {
        std::string url;      // nats://HOST:PORT[,nats://...]
        std::string subject;  // the subject prefix
        std::string store;    // the store; its outbox is STORE/outbox
    };

    // Opens the outbox, connects (in the background: a broker that is not
    // up yet is retried for ever) and starts sending what the outbox holds
    // from earlier runs.  Null with *error (one line) when the outbox cannot
    // be opened.
    static std::unique_ptr<Publisher> start(const Options& options, std::string* error);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Queues a message on subject PREFIX.<subject_suffix> with `message_id`
    // and `headers`: written durably to the outbox before this returns,
    // sent later (not strictly in order).
    // "" when queued, else one line saying why not.  Call it only once what
    // the message tells of is durable here.  Safe on several threads at
    // once.
    std::string publish(const std::string& subject_suffix, const std::string& bytes,
                        const std::string& message_id,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

    // Queues one trap-log line (without its line end) on PREFIX.trap, its
    // message ID the line's SHA-256.
    std::string publish_trap_line(const std::string& line);

    // A committed document as its message tells of it.
    struct Document {
        std::string file;        // where it is on disk, to read it from
        std::string path;        // its path relative to the store (Trell-Path)
        std::string kind;        // the collector kind (Trell-Kind; the subject's last part)
        std::string address;     // the device address the module gave (Trell-Address)
        std::string agent;       // the index line's agent (Trell-Agent)
        std::string name;        // the index line's target label (Trell-Name)
        std::string tag;         // (Trell-Tag)
        std::string index_kind;  // the index line's kind (Trell-Index-Kind)
        std::string sha256;      // of its contents, as committed
        unsigned long long bytes = 0;
    };

    // Queues `document` on PREFIX.doc.<kind>, its ID document_message_id(),
    // with the headers above: "" when queued, else "not published: <why>"
    // (also when the file no longer holds `bytes` octets).
    std::string publish_document(const Document& document);

    // A store sink that queues each committed document on
    // PREFIX.doc.<kind>, its ID document_message_id(), with the headers
    // above; a document it cannot queue gets "not published: <why>".
    std::shared_ptr<trellcollect::Sink> document_sink();

    struct Counters {
        unsigned long long published = 0;   // acknowledged by the broker
        unsigned long long pending = 0;     // in the outbox, being sent or not yet
        unsigned long long failures = 0;    // sends that failed (each retried)
        unsigned long long not_queued = 0;  // messages the outbox could not take
        bool connected = false;
    };
    Counters counters() const;

    // "N published, N pending, N publish failures, N never queued" for a
    // status line: the last are the messages the outbox could not take,
    // which never reach the stream.
    std::string counters_text() const;

    // Sends what is pending for at most `grace` while the broker answers,
    // then stops; the rest stays in the outbox for the next start.
    void stop(std::chrono::milliseconds grace);

    const Options& options() const { return _options; }
    const std::string& outbox_shown() const;

    struct State;

  private:
    explicit Publisher(const Options& options);
    Options _options;
    std::unique_ptr<State> _state;
};

// The line of Publisher::counters_text for `counters` (of a publisher
// stopped already, say).
std::string counters_text(const Publisher::Counters& counters);

// The message ID of a committed document: its SHA-256 and its name in the
// store ("<sha256>/<name>").  The name is part of it because two traps
// alike in all the module writes give documents alike to the octet, and
// each is a document of its own.
std::string document_message_id(const std::string& sha256, const std::string& name);

// The message of the document of `outcome`, committed with `context` (or
// null) on its thread.
Publisher::Document document_of(const trellcollect::Outcome& outcome, const CallContext* context);

}  // namespace trell

#endif
