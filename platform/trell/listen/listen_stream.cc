#include "platform/trell/listen/listen_stream.h"

#include <unistd.h>

#include <chrono>

#include "host/log.h"
#include "platform/store/store_index.h"
#include "platform/store/trellcollect.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

constexpr auto kMarkEvery = std::chrono::seconds(1);

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void warn(const std::string& what) {
    logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: listen: %s\n",
               what.c_str());
}

}  // namespace

ListenStream::ListenStream(std::string store) : _store(std::move(store)) {}

std::unique_ptr<ListenStream> ListenStream::start(const std::string& store, Publisher* publisher,
                                                  CatchUp* done) {
    std::unique_ptr<ListenStream> s(new ListenStream(store));
    StreamMark last;
    std::string why;
    *done = CatchUp();
    if (read_mark(store, &last, &why)) {
        *done = catch_up(store, last, publisher);
    } else if (!why.empty()) {
        // A mark that cannot be read: the store is marked as it stands.
        warn(why + "; marking the store as it stands");
    }
    // Without a mark (the first start that publishes from this store)
    // publishing begins with what is committed from now on.
    if (done->not_queued > 0) {
        // What could not be queued is queued again at the next start.
        s->_held = true;
        s->_last = last;
    }
    std::string error;
    if (!s->mark(false, &error)) {
        // The mark of the last run stays: the next start catches up from
        // there.  Traps are received meanwhile all the same.
        warn(error + "; the outbox's mark stays where it was");
        s->_held = true;
    }
    s->_thread = std::thread([p = s.get()] { p->run(); });
    return s;
}

ListenStream::~ListenStream() {
    {
        std::lock_guard<std::mutex> lock(_stop_mutex);
        _stopping = true;
        _stop_cv.notify_all();
    }
    if (_thread.joinable()) _thread.join();
}

unsigned ListenStream::begin() {
    for (;;) {
        const unsigned generation = _current.load();
        ++_active[generation];
        // A mark that switched meanwhile may not have seen this one: it
        // counts in the newer generation instead.
        if (_current.load() == generation) return generation;
        --_active[generation];
    }
}

void ListenStream::end(unsigned token, bool queued) {
    if (!queued) _held = true;
    --_active[token & 1];
}

void ListenStream::finish() {
    {
        std::lock_guard<std::mutex> lock(_stop_mutex);
        _stopping = true;
        _stop_cv.notify_all();
    }
    if (_thread.joinable()) _thread.join();
    std::string error;
    if (!mark(true, &error)) warn(error);
}

void ListenStream::run() {
    std::unique_lock<std::mutex> lock(_stop_mutex);
    while (!_stopping) {
        _stop_cv.wait_for(lock, kMarkEvery);
        if (_stopping) break;
        lock.unlock();
        std::string error;
        if (!mark(false, &error)) warn(error);
        lock.lock();
    }
}

bool ListenStream::mark(bool clean, std::string* error) {
    std::lock_guard<std::mutex> lock(_mark_mutex);
    StreamMark next = _last;
    // The index first: a trap-log line before the mark then has its index
    // line before the index's mark too.
    const MarkedFile index = mark_file(_store, "index.jsonl");
    const MarkedFile traps = mark_file(_store, "traps.jsonl");
    next.sequence = trellcollect::name_sequence();
    next.time = now_ms();
    next.pid = static_cast<long>(getpid());
    next.clean = clean;
    // Every trap begun until now is of the older generation: once they
    // have all ended, what the files held then is queued.
    const unsigned older = _current.load();
    _current = older ^ 1u;
    while (_active[older].load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!_held.load()) {
        // Index lines are written without waiting for their flush: the
        // mark promises them on disk.
        const JsonlResult synced = sync_store_index();
        if (synced.ok()) {
            next.index = index;
            next.traps = traps;
            next.queued_at = next.time;
        }
    }
    // An idle listener's mark changes only in its time: not written again.
    StreamMark timeless = next, before = _last;
    timeless.time = before.time = 0;
    timeless.queued_at = before.queued_at = 0;
    if (_written && mark_text(timeless) == mark_text(before)) return true;
    if (!write_mark(_store, next, error)) return false;
    _last = next;
    _written = true;
    return true;
}

}  // namespace trell
