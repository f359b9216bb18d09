/*
 * Consumes messages from a NATS JetStream stream into a local store and declares the command-line
 * options for publishing and consuming. run_consume opens the store, reads the digests of what it
 * already holds, connects, subscribes through a durable consumer and then takes messages one at a
 * time. The subject decides whether a message becomes a document file or a line of the trap log. A
 * message is acknowledged only after its content is stored or recognised by its SHA-256, so
 * delivery may repeat without storing twice. SIGINT and SIGTERM set one flag that the loops poll,
 * so shutdown runs through the normal cleanup.
 */
#include "platform/trell/consume_command.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "host/collect_file.h"
#include "host/log.h"
#include "platform/trell/cli_validators.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/jsonl_file.h"
#include "platform/trell/nats_publisher.h"
#include "platform/trell/store_index.h"
#include "platform/trellcollect/trellcollect.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

// Names the log both where read_held reads the old lines and where run_consume opens it for
// appending; the two must agree or known lines would be stored again.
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

// Written by the signal handler and polled by connect and run_consume. Nothing here sets it back
// to false, so one signal ends every later loop as well.
std::atomic<bool> g_stop{false};

// Only sets the flag: logging, locking or allocating is not allowed in a signal handler. The
// cleanup is left to run_consume.
extern "C" void on_consume_stop(int) {
    g_stop = true;
}

// Lower-case hex, two digits an octet, high half first: the octet 0xAF gives "af". The document
// digests are compared with the sha256 field of the index entries, so the form must stay the same.
// Returns "" when the digest cannot be computed.
std::string sha256_hex(const char* data, std::size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data, size, md, &n, EVP_sha256(), nullptr) != 1) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

// A missing header and an empty one both come back as "", so callers test only for empty. The
// value is copied because the library's pointer belongs to the message.
std::string header(natsMsg* msg, const char* key) {
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return "";
    return value;
}

// What the store already holds: the documents' and trap-log lines'
// digests.
struct Held {
    // Kept apart because a document is looked up only among documents and a trap message only
    // among lines. Both grow as messages are stored, so a repeat within one run is found too.
    std::set<std::string> documents, lines;
};

void read_held(const std::string& store, Held* held) {
    std::vector<IndexEntry> entries;
    std::string error;
    IndexSkipped skipped;
    if (read_store_index(store, &entries, &error, &skipped)) {
        for (const auto& e : entries) held->documents.insert(e.sha256);
    }
    std::ifstream in(store + "/" + kTrapLog, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // getline reaches end of file only on a last line without its newline. Such a line may be
        // cut short, so it does not count as held and its message can still be stored.
        if (!in.eof()) held->lines.insert(sha256_hex(line.data(), line.size()));
    }
}

struct Counts {
    unsigned long long documents = 0, lines = 0, duplicates = 0, failed = 0;
};

// Decides the reply in run_consume: Stored, Duplicate and Foreign are acknowledged and do not come
// back, while Failed is refused and sent again after a delay.
enum class Handled { Stored, Duplicate, Failed, Foreign };

// Stores one document message: the same bytes, under the same name when it
// is free, with the index line and latest link of its origin.
Handled store_document(natsMsg* msg, Held* held) {
    const char* data = natsMsg_GetData(msg);
    const std::size_t size = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
    const std::string digest = sha256_hex(data, size);
    // Looked up before any file is begun, so a repeated delivery leaves the store untouched.
    if (held->documents.count(digest) != 0) return Handled::Duplicate;
    const std::string kind = header(msg, kHeaderKind);
    const std::string address = header(msg, kHeaderAddress);
    const std::string tag = header(msg, kHeaderTag);
    const bool tagged = !tag.empty();

    trellcollect::Scope scope;
    // The headers carry the origin's agent, name and index kind, which take the place of a local
    // call's. The context and its scope are locals, so the pointer set below must be cleared
    // before returning.
    CallContext context{header(msg, kHeaderAgent), header(msg, kHeaderName),
                        std::chrono::steady_clock::now(), &scope, header(msg, kHeaderIndexKind)};
    set_call_context(&context);
    trellcollect::set_next_name(header(msg, kHeaderPath));
    // Trap documents go to the shards, as a local listener puts them.
    trellcollect::set_shard(context.kind == "trap" ? "traps" : "");
    bool committed;
    {
        // A message without a kind is filed as "doc"; a missing address or tag is passed as null,
        // not as an empty string. The enclosing block destroys the file before the name, shard and
        // context are reset.
        CollectFile file(kind.empty() ? "doc" : kind.c_str(), nullptr, true, nullptr,
                         address.empty() ? nullptr : address.c_str(),
                         tagged ? tag.c_str() : nullptr, 0);
        bool written = true;
        // "%.*s" stops at a NUL, so each NUL is written on its own with "%c". For the five octets
        // "ab\0cd" the first round writes "ab" and the NUL and moves `at` to 3, the second writes
        // "cd" and moves it to 5. The 1 MiB limit on a piece keeps the length within an int.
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
        // A failed write skips closeCollect, so a partial document is not committed here.
        committed = written && file.closeCollect();
    }
    // Reset on success and failure alike, before the return below, so that the next document does
    // not inherit this one's name, shard or context.
    trellcollect::set_next_name("");
    trellcollect::set_shard("");
    set_call_context(nullptr);
    if (!committed) return Handled::Failed;
    // Recorded only after the commit; otherwise the redelivery of a failed document would pass for
    // a duplicate and be acknowledged unstored.
    held->documents.insert(digest);
    return Handled::Stored;
}

Handled store_line(natsMsg* msg, JsonlFile* log, Held* held) {
    const std::string line(natsMsg_GetData(msg),
                           static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    // Taken without the newline that append adds, as read_held does with getline, so that digests
    // match across restarts.
    const std::string digest = sha256_hex(line.data(), line.size());
    if (held->lines.count(digest) != 0) return Handled::Duplicate;
    // A message with a newline inside would become several lines in the log, and none of their
    // digests would match the message's own.
    if (line.find('\n') != std::string::npos) return Handled::Foreign;
    const JsonlResult written = log->append(line + "\n", JsonlFile::Wait::Synced);
    // A warning alone does not fail the line; ok() below decides.
    if (!written.warning.empty()) {
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: consume: %s\n",
                   written.warning.c_str());
    }
    if (!written.ok()) return Handled::Failed;
    held->lines.insert(digest);
    return Handled::Stored;
}

// Connects, with the stream in place; false once stopped.
bool connect(const ConsumeOptions& o, natsOptions* opts, natsConnection** conn, jsCtx** js) {
    // Lets one report through for the whole wait, whichever kind of failure comes first, instead
    // of one every 250 ms.
    bool told = false;
    while (!g_stop) {
        if (natsConnection_Connect(conn, opts) == NATS_OK &&
            natsConnection_JetStream(js, *conn, nullptr) == NATS_OK) {
            jsStreamInfo* si = nullptr;
            jsErrCode jerr = static_cast<jsErrCode>(0);
            natsStatus s = js_GetStreamInfo(&si, *js, o.stream.c_str(), nullptr, &jerr);
            // Only a missing stream is created; an existing one keeps its configuration, so
            // --replicas has no effect on it. With the prefix "trell" the new stream takes
            // "trell.>", which covers every subject below that prefix.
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
            // `s` is the lookup's status, or the creation's when the stream was missing; either
            // one being OK means the stream is there.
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
        // Each attempt starts from nothing. The JetStream context goes before the connection it
        // was made from, and both pointers are cleared so that neither is destroyed again by the
        // next round or by run_consume.
        if (*js != nullptr) jsCtx_Destroy(*js);
        if (*conn != nullptr) natsConnection_Destroy(*conn);
        *js = nullptr;
        *conn = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

}  // namespace

// CLI11 keeps references to these fields and fills them while parsing, so *options must outlive
// the parse. The same holds for add_consume_options.
void add_publish_options(CLI::App* cmd, PublishOptions* options) {
    cmd->add_option("--publish", options->url,
                    "also publish each committed document to the NATS JetStream server at URL "
                    "(nats://HOST:PORT), through the outbox OUT/outbox")
        ->type_name("URL")
        ->check(nats_url());
    cmd->add_option("--subject", options->subject,
                    "subject prefix of what --publish sends: PREFIX.doc.KIND, PREFIX.trap "
                    "(default trell)")
        ->type_name("PREFIX")
        ->check(subject_prefix());
}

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
    // Counts documents and trap-log lines newly stored, not duplicates. run_consume treats 0 as no
    // limit.
    consume->add_option("--count", options->count, "stop after N messages stored")->type_name("N");
    // 0 means no limit; the upper bound is 365 days of 86400 seconds.
    consume->add_option("--duration", options->duration, "stop after S seconds")
        ->type_name("S")
        ->check(CLI::Range(0.0, 31536000.0));
}

CLI::App* setup_consume(CLI::App& app, CommandRun& run) {
    // Shared with the callback, which runs after this function has returned and must still find
    // the parsed values.
    auto options = std::make_shared<ConsumeOptions>();
    auto* consume = app.add_subcommand(
        "consume", "write what trell --publish sent to a NATS JetStream stream into the store");
    // Lets options of the parent command also be given after "consume".
    consume->fallthrough();
    add_consume_options(consume, options.get());
    run.bind(consume, [options, &run]() -> int {
        // The log and the store; no module: the documents come as they were
        // committed elsewhere.
        const int code = run.prepare(true, nullptr);
        // A code of 0 or more ends the command with that code; a negative one means go on.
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

    // Line buffering makes each path appear as its document is committed, even when standard
    // output is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::shared_ptr<trellcollect::Sink>> sinks = {
        trellcollect::make_sink([](const trellcollect::Outcome& c) {
            std::printf("%s\n", c.path.c_str());
            return std::string();
        }),
        trellcollect::make_sink(append_index_line),
        trellcollect::make_sink(link_latest),
    };
    // The sinks must be in place before the first document is stored: they print its path, add its
    // index line and set its latest link. The same list is used to remove them at the end.
    for (const auto& sink : sinks) trellcollect::add_sink(sink);
    Held held;
    read_held(store, &held);

    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, o.url.c_str());
    // No limit on reconnecting: after connect succeeds, the library restores a lost connection
    // itself and the loop below just keeps fetching.
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 250);
    natsOptions_SetTimeout(opts, 2000);
    natsConnection* conn = nullptr;
    jsCtx* js = nullptr;
    natsSubscription* sub = nullptr;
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
        // 30 seconds in nanoseconds, 30,000,000,000, which needs the 64-bit literal. A message not
        // acknowledged by then is sent again.
        so.Config.AckWait = 30LL * 1000 * 1000 * 1000;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const std::string all = o.subject + ".>";
        // Starts as an error so that, if the loop below never subscribes, the consuming loop is
        // skipped.
        natsStatus s = NATS_ERR;
        while (!g_stop && !out_of_time()) {
            s = js_PullSubscribe(&sub, js, all.c_str(), o.durable.c_str(), nullptr, &so, &jerr);
            if (s == NATS_OK) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (s == NATS_OK) {
            trelllog::host_line(
                trelllog::Priority::Notice,
                "trell: consuming " + all + " of " + o.stream + " on " + o.url + " into " + store);
        }
        // Ends in a dot so that only subjects with a further part match; a trap's subject must
        // match in full.
        const std::string doc_prefix = o.subject + "." + kDocumentSubject + ".";
        const std::string trap_subject = o.subject + "." + kTrapSubject;
        while (s == NATS_OK && !g_stop && !out_of_time() &&
               (o.count == 0 || counts.documents + counts.lines < o.count)) {
            natsMsgList list{nullptr, 0};
            // Waits at most 500 ms, so a stop signal or the end of --duration is noticed soon even
            // when no messages come.
            const natsStatus f = natsSubscription_Fetch(&list, sub, kFetchBatch, 500, &jerr);
            if (f != NATS_OK) {
                // A timeout only means the stream is idle and has already taken its wait; other
                // errors may return at once, so the pause keeps the loop from spinning.
                if (f != NATS_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            for (int i = 0; i < list.Count; ++i) {
                natsMsg* m = list.Msgs[i];
                const std::string subject = natsMsg_GetSubject(m);
                Handled h = Handled::Foreign;
                if (subject.compare(0, doc_prefix.size(), doc_prefix) == 0)
                    h = store_document(m, &held);
                else if (subject == trap_subject)
                    h = store_line(m, &trap_log, &held);
                switch (h) {
                    case Handled::Stored:
                        (subject == trap_subject ? counts.lines : counts.documents)++;
                        // Comes after the commit. If the process dies in between, the message is
                        // delivered again and the digest read at the next start makes it a
                        // duplicate.
                        natsMsg_Ack(m, nullptr);
                        break;
                    case Handled::Duplicate:
                        ++counts.duplicates;
                        // Acknowledged as well, or a message whose first acknowledgement was lost
                        // would keep coming back.
                        natsMsg_Ack(m, nullptr);
                        break;
                    case Handled::Foreign:
                        // Not ours to store: acknowledged, so it is not sent again.
                        natsMsg_Ack(m, nullptr);
                        break;
                    case Handled::Failed:
                        // Counts attempts, not messages: one that fails twice and is then stored
                        // adds 2 here and 1 to the stored count.
                        ++counts.failed;
                        // The delay of 1000 ms keeps a lasting failure, such as a full disk, from
                        // turning into a rapid cycle of redeliveries.
                        natsMsg_NakWithDelay(m, 1000, nullptr);
                        break;
                }
            }
            natsMsgList_Destroy(&list);
        }
        if (s != NATS_OK && !g_stop && !out_of_time()) rc = kExitFailed;
    }
    if (sub != nullptr) {
        // Acknowledgements are sent without waiting for a reply and may still be buffered; the
        // flush pushes them out before the connection closes.
        natsConnection_Flush(conn);
        natsSubscription_Destroy(sub);
    }
    if (js != nullptr) jsCtx_Destroy(js);
    if (conn != nullptr) {
        natsConnection_Close(conn);
        natsConnection_Destroy(conn);
    }
    natsOptions_Destroy(opts);
    for (const auto& sink : sinks) trellcollect::remove_sink(sink);
    trap_log.close();
    std::fflush(stdout);
    // Messages with a foreign subject, or trap lines with a newline inside, appear in none of
    // these figures.
    trelllog::host_linef(trelllog::Priority::Notice,
                         "trell: consume stopped: %llu documents and %llu trap-log lines stored, "
                         "%llu already stored, %llu not stored (sent again)",
                         counts.documents, counts.lines, counts.duplicates, counts.failed);
    return rc;
}

}  // namespace trell
