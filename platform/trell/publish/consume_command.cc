#include "platform/trell/publish/consume_command.h"

#include <nats/nats.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "host/collect_file.h"
#include "host/log.h"
#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/hex_text.h"
#include "platform/store/jsonl_file.h"
#include "platform/store/store_index.h"
#include "platform/store/trellcollect.h"
#include "platform/trell/cli_validators.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/publish/consumer_watch.h"
#include "platform/trell/publish/message_check.h"
#include "platform/trell/publish/nats_publisher.h"
#include "platform/trell/publish/outputs.h"
#include "platform/trell/stop_signals.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

using trellcollect::sha256_hex;

constexpr char kTrapLog[] = "traps.jsonl";

// Messages asked for by one fetch: one. libnats 3.4's
// natsSubscription_Fetch first takes up to batch messages that earlier pull
// requests left in the subscription's queue (c of them); when 0 < c < batch
// it asks the server for batch - c more but then loops until it holds
// exactly batch - c, a count it is already past, so every further delivery
// is written beyond its array of batch slots and corrupts the heap. Such
// late deliveries are what a broker outage leaves: the pull requests made
// while it was away wait in the reconnect buffer and are all served once it
// is back. With a batch of one, c is 0 or the whole batch.
constexpr int kFetchBatch = 1;

// Workers, each storing one message at a time: the store's commits wait
// for the disk, and side by side its flushes are shared.
constexpr int kWorkers = 32;

std::string header(natsMsg* msg, const char* key) {
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return "";
    return value;
}

// What the store already holds: its documents, each by its name and
// digest (document_message_id; two documents alike to the octet are two
// documents), and the digests of its trap-log lines.  Several workers
// store at once: a message one of them is storing is claimed, so a copy
// of it (a redelivery) is neither stored twice nor taken as stored before
// it is.
struct Held {
    std::mutex mutex;
    std::set<std::string> documents, lines;  // under mutex: stored by this run
    std::set<std::string> claimed;           // under mutex: "d"/"l" and the key
    // What the store held when the run began, asked one message at a time.
    std::unique_ptr<StoreCatalogue> catalogue;
    std::unique_ptr<CatalogueReader> reader;  // under mutex; none when unreadable

    enum class Claim { Mine, Stored, Busy };
    using HeldBefore = std::function<bool(CatalogueReader&)>;
    Claim claim(std::set<std::string>* stored, const std::string& tag, const std::string& key,
                const HeldBefore& held_before) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stored->count(key) != 0 || (reader && held_before(*reader))) return Claim::Stored;
        return claimed.insert(tag + key).second ? Claim::Mine : Claim::Busy;
    }
    void release(std::set<std::string>* stored, const std::string& tag, const std::string& key,
                 bool committed) {
        std::lock_guard<std::mutex> lock(mutex);
        claimed.erase(tag + key);
        if (committed) stored->insert(key);
    }
};

std::string base_name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The store's catalogue, brought level with its journals: the documents
// and trap-log lines stored before this run.
void read_held(const std::string& store, Held* held) {
    held->catalogue = std::make_unique<StoreCatalogue>(store);
    std::string error;
    if (!held->catalogue->open(&error)) return;
    held->reader = std::make_unique<CatalogueReader>(*held->catalogue);
    if (!held->reader->ok(&error)) {
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: consume: %s\n",
                   error.c_str());
        held->reader.reset();
    }
}

struct Counts {
    std::atomic<unsigned long long> documents{0}, lines{0}, duplicates{0}, failed{0}, refused{0};
};

// Refused: not what its subject and headers say it is (message_check.h).
enum class Handled { Stored, Duplicate, Busy, Failed, Foreign, Refused };

// Whether a claim leaves nothing to store: the message is already stored
// (Duplicate) or another worker is storing its first copy (Busy).
bool settled_by_claim(Held::Claim claim, Handled* handled) {
    switch (claim) {
        case Held::Claim::Stored:
            *handled = Handled::Duplicate;
            return true;
        case Held::Claim::Busy:
            *handled = Handled::Busy;
            return true;
        case Held::Claim::Mine:
            break;
    }
    return false;
}

// Stores one document message of the subject kind `subject_kind`
// (PREFIX.doc.<it>), the stream's `sequence`-th message: the same bytes,
// under the same name when it is free, with the index line and latest
// link of its origin.  One that is not the
// document its headers claim is Refused, with *why.
Handled store_document(natsMsg* msg, const std::string& subject_kind, uint64_t sequence, Held* held,
                       std::string* why) {
    const char* data = natsMsg_GetData(msg);
    const std::size_t size = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
    *why = document_refusal(DocumentClaim{subject_kind, header(msg, kHeaderKind),
                                          header(msg, kHeaderIndexKind), header(msg, kHeaderPath)},
                            std::string(data, size));
    if (!why->empty()) return Handled::Refused;
    const std::string digest = sha256_hex(data, size);
    // By its name without its shard, as the message ID and read_held name
    // it: a trap document sent again after a restart is found stored.
    const std::string id = document_message_id(digest, base_name(header(msg, kHeaderPath)));
    Handled settled;
    const std::string base = base_name(header(msg, kHeaderPath));
    const auto before = [&](CatalogueReader& r) { return r.has_document_digest(digest, base); };
    if (settled_by_claim(held->claim(&held->documents, "d", id, before), &settled)) return settled;
    const std::string kind = header(msg, kHeaderKind);
    const std::string address = header(msg, kHeaderAddress);
    const std::string tag = header(msg, kHeaderTag);
    const bool tagged = !tag.empty();

    trellcollect::Scope scope;
    CallContext context{header(msg, kHeaderAgent),        header(msg, kHeaderName),
                        std::chrono::steady_clock::now(), &scope,
                        header(msg, kHeaderIndexKind),    sequence};
    set_call_context(&context);
    trellcollect::set_next_name(header(msg, kHeaderPath));
    // Trap documents go to the shards, as a local listener puts them.
    trellcollect::set_shard(context.kind == kTrapIndexKind ? kTrapShard : "");
    bool committed;
    {
        CollectFile file(kind.empty() ? "doc" : kind.c_str(), nullptr, true, nullptr,
                         address.empty() ? nullptr : address.c_str(),
                         tagged ? tag.c_str() : nullptr, 0);
        bool written = true;
        for (std::size_t at = 0; written && at < size;) {
            // In pieces, and any NUL as the one octet it is.
            const std::size_t n = std::min<std::size_t>(size - at, 1 << 20);
            const void* nul = std::memchr(data + at, '\0', n);
            const std::size_t piece =
                nul != nullptr ? static_cast<const char*>(nul) - (data + at) : n;
            if (piece > 0)
                written = file.printCollect("%.*s", static_cast<int>(piece), data + at) >= 0;
            if (written && nul != nullptr) written = file.printCollect("%c", '\0') >= 0;
            at += nul != nullptr ? piece + 1 : piece;
        }
        committed = written && file.closeCollect();
    }
    trellcollect::set_next_name("");
    trellcollect::set_shard("");
    set_call_context(nullptr);
    held->release(&held->documents, "d", id, committed);
    return committed ? Handled::Stored : Handled::Failed;
}

// Appends one trap-log line message to the log; one that is not a line of
// a trap log is Refused, with *why.
Handled store_line(natsMsg* msg, JsonlFile* log, Held* held, std::string* why) {
    const std::string line(natsMsg_GetData(msg),
                           static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    *why = trap_line_refusal(line);
    if (!why->empty()) return Handled::Refused;
    const std::string digest = sha256_hex(line.data(), line.size());
    Handled settled;
    const auto before = [&](CatalogueReader& r) { return r.has_trap_line_digest(digest); };
    if (settled_by_claim(held->claim(&held->lines, "l", digest, before), &settled)) return settled;
    const JsonlResult written = log->append(line + "\n", JsonlFile::Wait::Synced);
    if (!written.warning.empty()) {
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: consume: %s\n",
                   written.warning.c_str());
    }
    held->release(&held->lines, "l", digest, written.ok());
    return written.ok() ? Handled::Stored : Handled::Failed;
}

// Connects, with the stream in place; false once stopped.
bool connect(const ConsumeOptions& o, natsOptions* opts, natsConnection** conn, jsCtx** js) {
    bool told = false;
    while (!stop_requested()) {
        if (natsConnection_Connect(conn, opts) == NATS_OK &&
            natsConnection_JetStream(js, *conn, nullptr) == NATS_OK) {
            jsStreamInfo* si = nullptr;
            jsErrCode jerr = static_cast<jsErrCode>(0);
            natsStatus s = js_GetStreamInfo(&si, *js, o.stream.c_str(), nullptr, &jerr);
            if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
                jsStreamConfig cfg;
                jsStreamConfig_Init(&cfg);
                const std::string all = o.subject + ".>";
                const char* subjects[] = {all.c_str()};
                cfg.Name = o.stream.c_str();
                cfg.Subjects = subjects;
                cfg.SubjectsLen = 1;
                cfg.Storage = js_FileStorage;
                cfg.Replicas = o.replicas;
                s = js_AddStream(&si, *js, &cfg, nullptr, &jerr);
            }
            if (si != nullptr) jsStreamInfo_Destroy(si);
            if (s == NATS_OK) return true;
            if (!told) {
                complain(std::string("consume: stream ") + o.stream + " on " + o.url + ": " +
                         natsStatus_GetText(s) +
                         (nats_GetLastError(nullptr) != nullptr
                              ? std::string(" (") + nats_GetLastError(nullptr) + ")"
                              : std::string()) +
                         "; trying again");
                told = true;
            }
        } else if (!told) {
            logMessage(trelllog::kWarningLevel, trelllog::kHostFacility,
                       "trell: consume: cannot reach %s yet; trying again\n", o.url.c_str());
            told = true;
        }
        if (*js != nullptr) jsCtx_Destroy(*js);
        if (*conn != nullptr) natsConnection_Destroy(*conn);
        *js = nullptr;
        *conn = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

// What the client says of a failed fetch on this thread: its last error's
// text ("Server Shutdown"), else the status's.
std::string fetch_error_text(natsStatus status) {
    const char* last = nats_GetLastError(nullptr);
    std::string text = last != nullptr && *last != '\0' ? last : natsStatus_GetText(status);
    // The client puts where in its sources it failed first: "(js.c:1750): ".
    if (!text.empty() && text[0] == '(') {
        const auto end = text.find("): ");
        if (end != std::string::npos) text.erase(0, end + 3);
    }
    return text;
}

// The connection's comings and goings, named as they happen (on the
// client's thread), but for the closing of our own at the end.
struct ConnectionWatch {
    std::string url;
    std::atomic<bool> closing{false};
};

void on_disconnected(natsConnection*, void* closure) {
    const auto* watch = static_cast<const ConnectionWatch*>(closure);
    if (watch->closing.load()) return;
    logMessage(trelllog::kWarningLevel, trelllog::kHostFacility,
               "trell: consume: lost the connection to %s; reconnecting\n", watch->url.c_str());
}

void on_reconnected(natsConnection*, void* closure) {
    const auto* watch = static_cast<const ConnectionWatch*>(closure);
    logMessage(trelllog::kWarningLevel, trelllog::kHostFacility,
               "trell: consume: connected again to %s\n", watch->url.c_str());
}

}  // namespace

void add_consume_options(CLI::App* consume, ConsumeOptions* options) {
    consume->add_option("URL", options->url, "the NATS server: nats://HOST:PORT[,nats://...]")
        ->required()
        ->check(nats_url());
    consume
        ->add_option("--subject", options->subject,
                     "the publishers' subject prefix; PREFIX.> is consumed (default trell)")
        ->type_name("PREFIX")
        ->check(subject_prefix());
    consume
        ->add_option("--stream", options->stream,
                     "the JetStream stream, made (file storage, subjects PREFIX.>) when missing")
        ->type_name("NAME")
        ->required()
        ->check(subject_prefix());
    consume
        ->add_option("--durable", options->durable,
                     "the durable consumer's name: a restart goes on where it stopped (default "
                     "trell-consume)")
        ->type_name("NAME")
        ->check(subject_prefix());
    consume
        ->add_option("--replicas", options->replicas,
                     "copies of a stream made here, on a cluster (default 1)")
        ->type_name("N")
        ->check(CLI::Range(1u, 5u));
    consume->add_option("--count", options->count, "stop after N messages stored")->type_name("N");
    consume->add_option("--duration", options->duration, "stop after S seconds")
        ->type_name("S")
        ->check(CLI::Range(0.0, 31536000.0));
}

CLI::App* setup_consume(CLI::App& app, CommandRun& run) {
    auto options = std::make_shared<ConsumeOptions>();
    auto* consume = app.add_subcommand(
        "consume", "write what trell --publish sent to a NATS JetStream stream into the store");
    consume->fallthrough();
    add_consume_options(consume, options.get());
    run.bind(consume, [options, &run]() -> int {
        // The log and the store; no module: the documents come as they were
        // committed elsewhere.
        const int code = run.prepare(true, nullptr);
        if (code >= 0) return code;
        return run_consume(*options, trellcollect::directory());
    });
    return consume;
}

namespace {

// What consume makes of each document: its index line, its latest link in
// the order of the stream, its path on standard output.
OutputChoice consume_outputs() {
    OutputChoice choice;
    choice.latest = LatestLinks::kInOrder;
    return choice;
}

// The client's options: every server of `url`, reconnecting for ever,
// with the connection's comings and goings told through `watch`.
natsOptions* client_options(const std::string& url, ConnectionWatch* watch) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    const std::vector<std::string> servers = nats_servers(url);
    std::vector<const char*> server_names;
    for (const auto& one : servers) server_names.push_back(one.c_str());
    natsOptions_SetServers(opts, server_names.data(), static_cast<int>(server_names.size()));
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 250);
    natsOptions_SetTimeout(opts, 2000);
    watch->url = url;
    natsOptions_SetDisconnectedCB(opts, on_disconnected, watch);
    natsOptions_SetReconnectedCB(opts, on_reconnected, watch);
    return opts;
}

// One consumer's run over the stream: its workers, what they count, and
// the lines that name what goes wrong, once a second each.
class Consumer {
  public:
    Consumer(const ConsumeOptions& o, const std::string& store, JsonlFile* trap_log, Held* held)
        : _o(o),
          _store(store),
          _trap_log(trap_log),
          _held(held),
          _all(o.subject + ".>"),
          _doc_prefix(o.subject + "." + kDocumentSubject + "."),
          _trap_subject(o.subject + "." + kTrapSubject),
          _start(std::chrono::steady_clock::now()),
          _fetch_errors(trelllog::kWarningLevel, trelllog::kHostFacility),
          _refusals(trelllog::kWarningLevel, trelllog::kHostFacility) {}

    // Subscribes kWorkers pull subscriptions of the durable consumer and
    // stores messages on each until stopped: kExitOk, or kExitFailed when
    // not every subscription could be made before the stop.
    int run(jsCtx* js, natsConnection* conn);

    const Counts& counts() const { return _counts; }

  private:
    bool out_of_time() const {
        return _o.duration > 0 && std::chrono::steady_clock::now() - _start >=
                                      std::chrono::duration<double>(_o.duration);
    }
    bool more() const {
        return !stop_requested() && !out_of_time() &&
               (_o.count == 0 || _counts.documents + _counts.lines < _o.count);
    }
    std::vector<natsSubscription*> subscribe(jsCtx* js);
    void work(natsSubscription* sub);  // one worker, until more() is false
    // Stores and counts one message, and acknowledges one the consumer
    // delivered; one read from the stream by its `sequence` is not.
    Handled handle(natsMsg* m, bool delivered = true, uint64_t sequence = 0);
    // Every 10 s until more() is false: what the broker's consumer fails
    // to deliver is read from the stream (consumer_watch.h).
    void watch(jsCtx* js, natsConnection* conn);

    const ConsumeOptions& _o;
    const std::string& _store;
    JsonlFile* _trap_log;
    Held* _held;
    const std::string _all, _doc_prefix, _trap_subject;
    const std::chrono::steady_clock::time_point _start;
    Counts _counts;
    // A stream that cannot be read (the broker gone, the stream deleted) is
    // named once a second while the workers keep trying.
    trelllog::RepeatLog _fetch_errors;
    // So is a message refused: the latest one by its subject and sequence,
    // with the count since the line before.
    trelllog::RepeatLog _refusals;
};

std::vector<natsSubscription*> Consumer::subscribe(jsCtx* js) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = _o.stream.c_str();
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.AckWait = 30LL * 1000 * 1000 * 1000;
    // One pull subscription of the durable consumer per worker, each
    // fetching its next message while the others store theirs.
    std::vector<natsSubscription*> subs;
    while (!stop_requested() && !out_of_time() &&
           subs.size() < static_cast<std::size_t>(kWorkers)) {
        natsSubscription* sub = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        if (js_PullSubscribe(&sub, js, _all.c_str(), _o.durable.c_str(), nullptr, &so, &jerr) ==
            NATS_OK) {
            subs.push_back(sub);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    return subs;
}

int Consumer::run(jsCtx* js, natsConnection* conn) {
    const std::vector<natsSubscription*> subs = subscribe(js);
    if (subs.size() == static_cast<std::size_t>(kWorkers)) {
        trelllog::host_line(
            trelllog::Priority::Notice,
            "trell: consuming " + _all + " of " + _o.stream + " on " + _o.url + " into " + _store);
    }
    std::vector<std::thread> workers;
    for (natsSubscription* sub : subs) workers.emplace_back([this, sub] { work(sub); });
    std::thread watcher([this, js, conn] { watch(js, conn); });
    for (auto& w : workers) w.join();
    watcher.join();
    _fetch_errors.flush(true);
    _refusals.flush(true);
    const int rc =
        subs.size() < static_cast<std::size_t>(kWorkers) && !stop_requested() && !out_of_time()
            ? kExitFailed
            : kExitOk;
    natsConnection_Flush(conn);
    for (natsSubscription* sub : subs) natsSubscription_Destroy(sub);
    return rc;
}

void Consumer::work(natsSubscription* sub) {
    while (more()) {
        _refusals.flush();  // those summed in the last second
        natsMsgList list{nullptr, 0};
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const natsStatus f = natsSubscription_Fetch(&list, sub, kFetchBatch, 500, &jerr);
        if (f != NATS_OK) {
            if (f != NATS_TIMEOUT) {
                _fetch_errors.note("fetch", std::string("trell: consume: cannot read ") +
                                                _o.stream + " on " + _o.url + ": " +
                                                fetch_error_text(f) + "; trying again");
                _fetch_errors.flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        for (int i = 0; i < list.Count; ++i) handle(list.Msgs[i]);
        natsMsgList_Destroy(&list);
    }
}

void Consumer::watch(jsCtx* js, natsConnection* conn) {
    ConsumerWatch broker(js, _o.stream, _o.durable, _all);
    StreamRange told;
    for (int tick = 1; more(); ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        StreamRange range;
        if (tick % 100 != 0 || !broker.look(&range)) continue;
        if (range.first != told.first || range.last != told.last) {
            logMessage(trelllog::kWarningLevel, trelllog::kHostFacility,
                       "trell: consume: the broker's consumer %s of %s says nothing is pending, "
                       "yet the stream holds up to #%llu; reading #%llu to #%llu from the "
                       "stream\n",
                       _o.durable.c_str(), _o.stream.c_str(),
                       static_cast<unsigned long long>(range.last),
                       static_cast<unsigned long long>(range.first),
                       static_cast<unsigned long long>(range.last));
            told = range;
        }
        uint64_t done = range.first - 1;
        for (uint64_t seq = range.first; seq <= range.last && more(); ++seq) {
            natsMsg* m = nullptr;
            jsErrCode jerr = static_cast<jsErrCode>(0);
            if (js_GetMsg(&m, js, _o.stream.c_str(), seq, nullptr, &jerr) != NATS_OK) {
                // The replica that answered lacks it too: the consumer's
                // leader is asked to move, and the read is tried again at
                // the next look.
                broker.step_down(conn);
                break;
            }
            const Handled h = handle(m, false, seq);
            natsMsg_Destroy(m);
            // What could not be stored yet is read again at the next look.
            if (h == Handled::Busy || h == Handled::Failed) break;
            done = seq;
        }
        broker.read_up_to(done);
    }
}

Handled Consumer::handle(natsMsg* m, bool delivered, uint64_t sequence) {
    const std::string subject = natsMsg_GetSubject(m);
    if (delivered) {
        jsMsgMetaData* meta = nullptr;
        sequence = natsMsg_GetMetaData(&meta, m) == NATS_OK ? meta->Sequence.Stream : 0;
        if (meta != nullptr) jsMsgMetaData_Destroy(meta);
    }
    Handled h = Handled::Foreign;
    std::string why;
    if (subject.compare(0, _doc_prefix.size(), _doc_prefix) == 0)
        h = store_document(m, subject.substr(_doc_prefix.size()), sequence, _held, &why);
    else if (subject == _trap_subject)
        h = store_line(m, _trap_log, _held, &why);
    switch (h) {
        case Handled::Stored:
            (subject == _trap_subject ? _counts.lines : _counts.documents)++;
            if (delivered) natsMsg_Ack(m, nullptr);
            break;
        case Handled::Duplicate:
            ++_counts.duplicates;
            if (delivered) natsMsg_Ack(m, nullptr);
            break;
        case Handled::Foreign:
            // Not ours to store: acknowledged, so it is not sent again.
            if (delivered) natsMsg_Ack(m, nullptr);
            break;
        case Handled::Refused:
            // Never to be stored: terminated, so it is not sent again.
            ++_counts.refused;
            _refusals.note("refused", "trell: consume: refused " + subject + " #" +
                                          std::to_string(sequence) + ": " + why);
            if (delivered) natsMsg_Term(m, nullptr);
            break;
        case Handled::Busy:
            // Another worker is storing its first copy: this one comes back
            // later, to be judged once that is done.
            if (delivered) natsMsg_NakWithDelay(m, 1000, nullptr);
            break;
        case Handled::Failed:
            ++_counts.failed;
            if (delivered) natsMsg_NakWithDelay(m, 1000, nullptr);
            break;
    }
    return h;
}

}  // namespace

int run_consume(const ConsumeOptions& o, const std::string& store) {
    std::string error;
    Outputs outputs(store, consume_outputs());
    if (!outputs.open(&error)) {
        complain("consume: " + error);
        return kExitUsage;
    }
    JsonlFile trap_log(kTrapLog);
    if (!trap_log.open(store, &error)) {
        complain("consume: " + error);
        return kExitUsage;
    }
    install_stop_signals(StopMode::kListener);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    outputs.attach();
    Held held;
    read_held(store, &held);

    ConnectionWatch watch;
    natsOptions* opts = client_options(o.url, &watch);
    natsConnection* conn = nullptr;
    jsCtx* js = nullptr;
    Consumer consumer(o, store, &trap_log, &held);
    int rc = kExitOk;
    if (connect(o, opts, &conn, &js)) rc = consumer.run(js, conn);
    if (js != nullptr) jsCtx_Destroy(js);
    if (conn != nullptr) {
        watch.closing.store(true);
        natsConnection_Close(conn);
        natsConnection_Destroy(conn);
    }
    natsOptions_Destroy(opts);
    outputs.detach();
    trap_log.close();
    std::fflush(stdout);
    const Counts& counts = consumer.counts();
    trelllog::host_linef(trelllog::Priority::Notice,
                         "trell: consume stopped: %llu documents and %llu trap-log lines stored, "
                         "%llu already stored, %llu not stored (sent again), %llu refused (not "
                         "what they claim to be)",
                         counts.documents.load(), counts.lines.load(), counts.duplicates.load(),
                         counts.failed.load(), counts.refused.load());
    return rc;
}

}  // namespace trell
