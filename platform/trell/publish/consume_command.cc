#include "platform/trell/publish/consume_command.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host/collect_file.h"
#include "host/log.h"
#include "platform/store/hex_text.h"
#include "platform/store/jsonl_file.h"
#include "platform/store/store_catalogue.h"
#include "platform/store/store_index.h"
#include "platform/store/trellcollect.h"
#include "platform/trell/cli_validators.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/publish/message_check.h"
#include "platform/trell/publish/nats_publisher.h"
#include "platform/trell/publish/publish_options.h"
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

std::atomic<bool> g_stop{false};

// The stream sequence of the message this thread is storing.
thread_local uint64_t t_sequence = 0;

// Each latest link follows the newest message of its target stored so far
// in this run: workers store side by side, so an older document may be
// committed after a newer one and must not take its link.
std::mutex g_latest_mutex;
std::map<std::string, uint64_t> g_latest_sequence;  // under g_latest_mutex

std::string link_latest_in_order(const trellcollect::Outcome& outcome) {
    const CallContext* context = call_context();
    const std::string key =
        (context != nullptr ? context->agent + '\x1f' + context->name : "") + '\x1f' + outcome.tag;
    std::lock_guard<std::mutex> lock(g_latest_mutex);
    uint64_t& newest = g_latest_sequence[key];
    if (t_sequence != 0 && t_sequence < newest) return "";
    newest = std::max(newest, t_sequence);
    return link_latest(outcome);
}

extern "C" void on_consume_stop(int) {
    g_stop = true;
}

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
// (PREFIX.doc.<it>): the same bytes, under the same name when it is free,
// with the index line and latest link of its origin.  One that is not the
// document its headers claim is Refused, with *why.
Handled store_document(natsMsg* msg, const std::string& subject_kind, Held* held,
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
    CallContext context{header(msg, kHeaderAgent), header(msg, kHeaderName),
                        std::chrono::steady_clock::now(), &scope, header(msg, kHeaderIndexKind)};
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
    while (!g_stop) {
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

int run_consume(const ConsumeOptions& o, const std::string& store) {
    std::string error;
    if (!open_store_index(store, &error)) {
        complain("consume: " + error);
        return kExitUsage;
    }
    JsonlFile trap_log(kTrapLog);
    if (!trap_log.open(store, &error)) {
        complain("consume: " + error);
        return kExitUsage;
    }
    struct sigaction sa {};
    sa.sa_handler = on_consume_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::shared_ptr<trellcollect::Sink>> sinks = {
        trellcollect::make_sink([](const trellcollect::Outcome& c) {
            std::printf("%s\n", c.path.c_str());
            return std::string();
        }),
        trellcollect::make_sink(append_index_line),
        trellcollect::make_sink(link_latest_in_order),
    };
    for (const auto& sink : sinks) trellcollect::add_sink(sink);
    Held held;
    read_held(store, &held);

    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    const std::vector<std::string> servers = nats_servers(o.url);
    std::vector<const char*> server_names;
    for (const auto& one : servers) server_names.push_back(one.c_str());
    natsOptions_SetServers(opts, server_names.data(), static_cast<int>(server_names.size()));
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 250);
    natsOptions_SetTimeout(opts, 2000);
    ConnectionWatch watch;
    watch.url = o.url;
    natsOptions_SetDisconnectedCB(opts, on_disconnected, &watch);
    natsOptions_SetReconnectedCB(opts, on_reconnected, &watch);
    natsConnection* conn = nullptr;
    jsCtx* js = nullptr;
    Counts counts;
    const auto start = std::chrono::steady_clock::now();
    const auto out_of_time = [&]() {
        return o.duration > 0 && std::chrono::steady_clock::now() - start >=
                                     std::chrono::duration<double>(o.duration);
    };
    int rc = kExitOk;
    if (connect(o, opts, &conn, &js)) {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = o.stream.c_str();
        so.Config.AckPolicy = js_AckExplicit;
        so.Config.AckWait = 30LL * 1000 * 1000 * 1000;
        const std::string all = o.subject + ".>";
        // One pull subscription of the durable consumer per worker, each
        // fetching its next message while the others store theirs.
        std::vector<natsSubscription*> subs;
        natsStatus s = NATS_OK;
        while (!g_stop && !out_of_time() && subs.size() < static_cast<std::size_t>(kWorkers)) {
            natsSubscription* sub = nullptr;
            jsErrCode jerr = static_cast<jsErrCode>(0);
            s = js_PullSubscribe(&sub, js, all.c_str(), o.durable.c_str(), nullptr, &so, &jerr);
            if (s == NATS_OK) {
                subs.push_back(sub);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        }
        if (subs.size() == static_cast<std::size_t>(kWorkers)) {
            trelllog::host_line(
                trelllog::Priority::Notice,
                "trell: consuming " + all + " of " + o.stream + " on " + o.url + " into " + store);
        }
        const std::string doc_prefix = o.subject + "." + kDocumentSubject + ".";
        const std::string trap_subject = o.subject + "." + kTrapSubject;
        const auto more = [&]() {
            return !g_stop && !out_of_time() &&
                   (o.count == 0 || counts.documents + counts.lines < o.count);
        };
        // A stream that cannot be read (the broker gone, the stream
        // deleted) is named once a second while the workers keep trying.
        trelllog::RepeatLog fetch_errors(trelllog::kWarningLevel, trelllog::kHostFacility);
        // So is a message refused: the latest one by its subject and
        // sequence, with the count since the line before.
        trelllog::RepeatLog refusals(trelllog::kWarningLevel, trelllog::kHostFacility);
        const auto work = [&](natsSubscription* sub) {
            while (more()) {
                refusals.flush();  // those summed in the last second
                natsMsgList list{nullptr, 0};
                jsErrCode jerr = static_cast<jsErrCode>(0);
                const natsStatus f = natsSubscription_Fetch(&list, sub, kFetchBatch, 500, &jerr);
                if (f != NATS_OK) {
                    if (f != NATS_TIMEOUT) {
                        fetch_errors.note("fetch", std::string("trell: consume: cannot read ") +
                                                       o.stream + " on " + o.url + ": " +
                                                       fetch_error_text(f) + "; trying again");
                        fetch_errors.flush();
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                    continue;
                }
                for (int i = 0; i < list.Count; ++i) {
                    natsMsg* m = list.Msgs[i];
                    const std::string subject = natsMsg_GetSubject(m);
                    jsMsgMetaData* meta = nullptr;
                    t_sequence =
                        natsMsg_GetMetaData(&meta, m) == NATS_OK ? meta->Sequence.Stream : 0;
                    if (meta != nullptr) jsMsgMetaData_Destroy(meta);
                    Handled h = Handled::Foreign;
                    std::string why;
                    if (subject.compare(0, doc_prefix.size(), doc_prefix) == 0)
                        h = store_document(m, subject.substr(doc_prefix.size()), &held, &why);
                    else if (subject == trap_subject)
                        h = store_line(m, &trap_log, &held, &why);
                    switch (h) {
                        case Handled::Stored:
                            (subject == trap_subject ? counts.lines : counts.documents)++;
                            natsMsg_Ack(m, nullptr);
                            break;
                        case Handled::Duplicate:
                            ++counts.duplicates;
                            natsMsg_Ack(m, nullptr);
                            break;
                        case Handled::Foreign:
                            // Not ours to store: acknowledged, so it is not sent again.
                            natsMsg_Ack(m, nullptr);
                            break;
                        case Handled::Refused:
                            // Never to be stored: terminated, so it is not sent again.
                            ++counts.refused;
                            refusals.note("refused", "trell: consume: refused " + subject + " #" +
                                                         std::to_string(t_sequence) + ": " + why);
                            natsMsg_Term(m, nullptr);
                            break;
                        case Handled::Busy:
                            // Another worker is storing its first copy: this one
                            // comes back later, to be judged once that is done.
                            natsMsg_NakWithDelay(m, 1000, nullptr);
                            break;
                        case Handled::Failed:
                            ++counts.failed;
                            natsMsg_NakWithDelay(m, 1000, nullptr);
                            break;
                    }
                }
                natsMsgList_Destroy(&list);
            }
        };
        std::vector<std::thread> workers;
        for (natsSubscription* sub : subs) workers.emplace_back(work, sub);
        for (auto& w : workers) w.join();
        fetch_errors.flush(true);
        refusals.flush(true);
        if (subs.size() < static_cast<std::size_t>(kWorkers) && !g_stop && !out_of_time())
            rc = kExitFailed;
        natsConnection_Flush(conn);
        for (natsSubscription* sub : subs) natsSubscription_Destroy(sub);
    }
    if (js != nullptr) jsCtx_Destroy(js);
    if (conn != nullptr) {
        watch.closing.store(true);
        natsConnection_Close(conn);
        natsConnection_Destroy(conn);
    }
    natsOptions_Destroy(opts);
    for (const auto& sink : sinks) trellcollect::remove_sink(sink);
    trap_log.close();
    std::fflush(stdout);
    trelllog::host_linef(trelllog::Priority::Notice,
                         "trell: consume stopped: %llu documents and %llu trap-log lines stored, "
                         "%llu already stored, %llu not stored (sent again), %llu refused (not "
                         "what they claim to be)",
                         counts.documents.load(), counts.lines.load(), counts.duplicates.load(),
                         counts.failed.load(), counts.refused.load());
    return rc;
}

}  // namespace trell
