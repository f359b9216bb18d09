#include "platform/trell/publish/nats_publisher.h"

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "host/log.h"
#include "platform/store/hex_text.h"
#include "platform/store/store_index.h"
#include "platform/trell/publish/nats_outbox.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

// Messages sent and waiting for the broker's answer at most: enough to
// cover a replicated stream's round trip at a listener's rate.
constexpr std::size_t kWindow = 4096;

// How long an answer is waited for before the message is sent again.
constexpr int64_t kAnswerWait = 3000;

// After a failure (no answer, a refusal, a send the client did not take)
// one message at a time is sent, the first after kFirstPause, each next one
// after twice the pause before, at most kLongestPause, until one is taken;
// then the window opens again by one message for each acknowledged.
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{4000};

void warn(const std::string& what) {
    logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n", what.c_str());
}

bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

}  // namespace

bool valid_nats_url(const std::string& url, std::string* why) {
    std::string::size_type start = 0;
    while (true) {
        const auto comma = url.find(',', start);
        const std::string one = url.substr(start, comma - start);
        const std::string scheme = "nats://";
        const auto colon = one.rfind(':');
        if (one.compare(0, scheme.size(), scheme) != 0 || colon == std::string::npos ||
            colon < scheme.size() + 1 || colon + 1 >= one.size() ||
            one.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
            *why = "must be nats://HOST:PORT (several separated by commas), not " + url;
            return false;
        }
        const long port = std::strtol(one.c_str() + colon + 1, nullptr, 10);
        if (port < 1 || port > 65535) {
            *why = "port out of range in " + url;
            return false;
        }
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

bool valid_subject_prefix(const std::string& prefix, std::string* why) {
    bool ok = !prefix.empty() && prefix.front() != '.' && prefix.back() != '.' &&
              prefix.find("..") == std::string::npos;
    for (char c : prefix) ok = ok && (c == '.' || token_char(c));
    if (!ok) *why = "must be tokens of A-Z a-z 0-9 _ - separated by dots, not " + prefix;
    return ok;
}

std::vector<std::string> nats_servers(const std::string& url) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (;;) {
        const auto comma = url.find(',', start);
        out.push_back(url.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

std::string document_message_id(const std::string& sha256, const std::string& name) {
    return sha256 + "/" + name;
}

std::string subject_token(const std::string& text) {
    std::string out;
    for (char c : text) out += token_char(c) ? c : '_';
    return out.empty() ? "_" : out;
}

struct Publisher::State {
    Outbox outbox;
    natsOptions* opts = nullptr;
    natsConnection* conn = nullptr;
    jsCtx* js = nullptr;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;  // outbox names not yet sent, oldest first
    // Messages sent and not acknowledged yet, by the client's message.
    std::unordered_map<natsMsg*, std::string> in_flight;
    bool stopping = false;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> connected{false};
    std::atomic<unsigned long long> published{0}, failures{0}, not_queued{0};
    std::atomic<int> answering{0};  // answers being handled on the client's thread
    std::thread sender;
    // A message was handed to the client: only then has it a list of
    // pending ones (asking for it before crashes libnats 3.4).
    std::atomic<bool> ever_sent{false};
    // The pace after failures, under mutex: messages sent at once at most,
    // the pause since the last failure and when sending may go on.
    std::size_t window = 1;
    std::chrono::milliseconds pause{0};
    std::chrono::steady_clock::time_point resume{};
    bool told_no_stream = false;  // said once until a message is taken again
    std::string url, subject;     // as the log names them
    // A message the outbox could not take: named once a second at most.
    trelllog::RepeatLog refusals{trelllog::kWarningLevel, trelllog::kHostFacility};

    void notify() {
        std::lock_guard<std::mutex> lock(mutex);
        wake.notify_all();
    }

    // The broker's answer to one message (on the client's thread): the
    // message leaves the outbox, or goes back in line.
    void answered(natsMsg* msg, bool acknowledged, natsStatus why) {
        std::string name;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = in_flight.find(msg);
            if (it == in_flight.end()) return;
            name = std::move(it->second);
            in_flight.erase(it);
            if (acknowledged) {
                taken_locked();
            } else {
                queue.push_front(name);
                failed_locked(why);
            }
            wake.notify_all();
        }
        if (acknowledged) {
            outbox.remove(name);
            ++published;
        } else {
            ++failures;
        }
    }

    // A message taken: the window opens by one, up to kWindow.
    void taken_locked() {
        pause = std::chrono::milliseconds(0);
        told_no_stream = false;
        window = std::min(window + 1, kWindow);
    }

    // A failure: one message at a time, after a pause twice the last one
    // (once for all the failures of one pause).  No stream that takes the
    // subject is named once, with what makes one.
    void failed_locked(natsStatus why) {
        const auto now = std::chrono::steady_clock::now();
        window = 1;
        if (now >= resume) {
            pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
            resume = now + pause;
        }
        if (why == NATS_NO_RESPONDERS && !told_no_stream) {
            told_no_stream = true;
            warn("no stream on " + url + " takes the subjects " + subject +
                 ".>; messages wait in " + outbox.shown() +
                 " until one does (\"trell consume --stream NAME --subject " + subject +
                 "\" or \"nats stream add\" makes one)");
        }
    }

    // Sends the message under `name` without waiting for its answer; false
    // when the client did not take it.
    bool send(const std::string& name) {
        OutboxMessage m;
        if (!outbox.read(name, &m)) {
            // Not a message (a file cut short by hand): kept for a person.
            warn("cannot read " + outbox.shown() + "/" + name + "; left there");
            return true;
        }
        natsMsg* msg = nullptr;
        if (natsMsg_Create(&msg, m.subject.c_str(), nullptr, m.data.data(),
                           static_cast<int>(m.data.size())) != NATS_OK)
            return false;
        for (const auto& h : m.headers) natsMsgHeader_Set(msg, h.first.c_str(), h.second.c_str());
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = m.id.c_str();
        po.MaxWait = kAnswerWait;
        {
            // In the map first: the answer may come before the call returns.
            std::lock_guard<std::mutex> lock(mutex);
            in_flight.emplace(msg, name);
        }
        natsMsg* sent = msg;
        ever_sent = true;
        const natsStatus s = js_PublishMsgAsync(js, &sent, &po);
        if (s != NATS_OK) {
            std::lock_guard<std::mutex> lock(mutex);
            in_flight.erase(msg);
            natsMsg_Destroy(sent);
            ++failures;
            failed_locked(s);
            return false;
        }
        return true;
    }

    // The sender: keeps up to `window` messages waiting for their answers,
    // oldest first; one the broker did not take is sent again, at the pace
    // failed_locked sets.
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            refusals.flush();
            const auto now = std::chrono::steady_clock::now();
            if (stopping && ((queue.empty() && in_flight.empty()) || now >= deadline)) return;
            if (now < resume) {
                wake.wait_until(lock, std::min(resume, stopping ? deadline : resume));
                continue;
            }
            if (queue.empty() || !connected.load() || in_flight.size() >= window) {
                wake.wait_for(lock, std::chrono::milliseconds(250));
                continue;
            }
            const std::string name = queue.front();
            queue.pop_front();
            lock.unlock();
            const bool sent = send(name);
            lock.lock();
            if (!sent) queue.push_front(name);
        }
    }
};

namespace {

void on_connected(natsConnection*, void* closure) {
    auto* state = static_cast<Publisher::State*>(closure);
    state->connected = true;
    state->notify();
}

void on_disconnected(natsConnection*, void* closure) {
    auto* state = static_cast<Publisher::State*>(closure);
    state->connected = false;
}

void on_answer(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    auto* state = static_cast<Publisher::State*>(closure);
    ++state->answering;
    state->answered(msg, ack != nullptr && error == nullptr,
                    error != nullptr ? error->Err : NATS_OK);
    natsMsg_Destroy(msg);
    --state->answering;
}

}  // namespace

Publisher::Publisher(const Options& options) : _options(options), _state(new State) {}

std::unique_ptr<Publisher> Publisher::start(const Options& options, std::string* error) {
    std::unique_ptr<Publisher> p(new Publisher(options));
    State& s = *p->_state;
    s.url = options.url;
    s.subject = options.subject;
    if (!s.outbox.open(options.store, error)) return nullptr;
    for (const auto& name : s.outbox.list()) s.queue.push_back(name);
    if (natsOptions_Create(&s.opts) != NATS_OK) {
        *error = "cannot set up a NATS connection";
        return nullptr;
    }
    std::vector<std::string> servers = nats_servers(options.url);
    std::vector<const char*> names;
    for (const auto& one : servers) names.push_back(one.c_str());
    natsOptions_SetServers(s.opts, names.data(), static_cast<int>(names.size()));
    natsOptions_SetMaxReconnect(s.opts, -1);
    natsOptions_SetReconnectWait(s.opts, 250);
    natsOptions_SetTimeout(s.opts, 2000);
    natsOptions_SetDisconnectedCB(s.opts, on_disconnected, &s);
    natsOptions_SetReconnectedCB(s.opts, on_connected, &s);
    natsOptions_SetRetryOnFailedConnect(s.opts, true, on_connected, &s);
    const natsStatus status = natsConnection_Connect(&s.conn, s.opts);
    if (status == NATS_OK) {
        s.connected = true;
    } else if (status != NATS_NOT_YET_CONNECTED) {
        *error =
            std::string("cannot connect to ") + options.url + ": " + natsStatus_GetText(status);
        return nullptr;
    }
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = static_cast<int64_t>(kWindow);
    jo.PublishAsync.AckHandler = on_answer;
    jo.PublishAsync.AckHandlerClosure = &s;
    if (natsConnection_JetStream(&s.js, s.conn, &jo) != NATS_OK) {
        *error = "cannot use JetStream on " + options.url;
        return nullptr;
    }
    s.sender = std::thread([&s] { s.run(); });
    return p;
}

Publisher::~Publisher() {
    stop(std::chrono::milliseconds(0));
    State& s = *_state;
    if (s.js != nullptr && s.ever_sent.load()) {
        // Answers still due are not waited for (their messages stay in the
        // outbox), and no answer comes after this.
        natsMsgList pending{nullptr, 0};
        if (js_PublishAsyncGetPendingList(&pending, s.js) == NATS_OK) natsMsgList_Destroy(&pending);
    }
    if (s.conn != nullptr) natsConnection_Close(s.conn);
    while (s.answering.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (s.js != nullptr) jsCtx_Destroy(s.js);
    if (s.conn != nullptr) natsConnection_Destroy(s.conn);
    if (s.opts != nullptr) natsOptions_Destroy(s.opts);
}

std::string Publisher::publish(const std::string& subject_suffix, const std::string& bytes,
                               const std::string& message_id,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
    State& s = *_state;
    OutboxMessage m;
    m.subject = _options.subject + "." + subject_suffix;
    m.id = message_id;
    m.headers = headers;
    m.data = bytes;
    std::string name, error;
    // Written outside the lock: the writes of several threads go to disk
    // side by side.
    if (!s.outbox.put(m, &name, &error)) {
        ++s.not_queued;
        s.refusals.note("not queued", "trell: " + error + "; a message not published");
        return error;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queue.push_back(name);
    s.wake.notify_one();
    return "";
}

std::string Publisher::publish_trap_line(const std::string& line) {
    return publish(kTrapSubject, line, trellcollect::sha256_hex(line));
}

std::string Publisher::publish_document(const Document& d) {
    std::string data;
    if (FILE* f = std::fopen(d.file.c_str(), "rb")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        std::fclose(f);
    }
    if (data.size() != d.bytes) return "not published: cannot read " + d.file;
    // A header without a value is left out: absent means "".
    std::vector<std::pair<std::string, std::string>> headers;
    const auto add = [&headers](const char* key, const std::string& value) {
        if (!value.empty()) headers.emplace_back(key, value);
    };
    add(kHeaderPath, d.path);
    add(kHeaderKind, d.kind);
    add(kHeaderAgent, d.agent);
    add(kHeaderName, d.name);
    add(kHeaderAddress, d.address);
    add(kHeaderTag, d.tag);
    add(kHeaderIndexKind, d.index_kind);
    const std::string why =
        publish(std::string(kDocumentSubject) + "." + subject_token(d.kind), data,
                document_message_id(d.sha256, d.path.substr(d.path.rfind('/') + 1)), headers);
    return why.empty() ? why : "not published: " + why;
}

Publisher::Document document_of(const trellcollect::Outcome& o, const CallContext* context) {
    Publisher::Document d;
    d.file = o.path;
    d.path = trellcollect::relative_path(o.path);
    d.kind = o.kind;
    d.address = o.agent;
    d.agent = context != nullptr ? context->agent : "";
    d.name = context != nullptr ? context->name : "";
    d.tag = o.tag;
    d.index_kind = context != nullptr ? context->kind : "";
    d.sha256 = o.sha256;
    d.bytes = o.bytes;
    return d;
}

std::shared_ptr<trellcollect::Sink> Publisher::document_sink() {
    return trellcollect::make_sink([this](const trellcollect::Outcome& o) -> std::string {
        return publish_document(document_of(o, call_context()));
    });
}

Publisher::Counters Publisher::counters() const {
    const State& s = *_state;
    Counters c;
    c.published = s.published.load();
    c.failures = s.failures.load();
    c.not_queued = s.not_queued.load();
    c.connected = s.connected.load();
    std::lock_guard<std::mutex> lock(s.mutex);
    c.pending = s.queue.size() + s.in_flight.size();
    return c;
}

std::string Publisher::counters_text() const {
    return trell::counters_text(counters());
}

std::string counters_text(const Publisher::Counters& c) {
    char buf[240];
    std::snprintf(buf, sizeof buf,
                  "%llu published, %llu pending, %llu publish failures, %llu never queued",
                  c.published, c.pending, c.failures, c.not_queued);
    return buf;
}

void Publisher::stop(std::chrono::milliseconds grace) {
    State& s = *_state;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.stopping) {
            s.stopping = true;
            s.deadline = std::chrono::steady_clock::now() + grace;
        } else {
            s.deadline = std::min(s.deadline, std::chrono::steady_clock::now() + grace);
        }
        s.wake.notify_all();
    }
    if (s.sender.joinable()) s.sender.join();
    s.refusals.flush(true);
}

const std::string& Publisher::outbox_shown() const {
    return _state->outbox.shown();
}

}  // namespace trell
