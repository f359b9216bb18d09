/*
 * Writes a batch of documents with the calling thread and a fixed set of helpers. write() keeps
 * the job on its own stack and publishes it under the mutex; caller and helpers then draw indices
 * from the job's counter, and each result goes to the slot of its document. write() returns once
 * no helper is on the job.
 */
#include "platform/trell/listen/document_writers.h"

#include "platform/store/trellcollect.h"

namespace trell {

namespace {

// Fewer documents than this are written by the caller alone: waking the
// helpers would cost more than it saves.
constexpr std::size_t kShared = 32;

}  // namespace

DocumentWriters::DocumentWriters(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) _helpers.emplace_back([this] { helper(); });
}

DocumentWriters::~DocumentWriters() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _start.notify_all();
    for (auto& t : _helpers) t.join();
}

void DocumentWriters::work_on(Job* job) {
    const auto& documents = *job->documents;
    for (std::size_t i = job->next++; i < documents.size(); i = job->next++) {
        const JournalDocument& d = *documents[i];
        (*job->failed)[i] = trellcollect::write_document(d.path, *d.bytes);
    }
}

void DocumentWriters::write(const std::vector<const JournalDocument*>& documents,
                            std::vector<std::string>* failed) {
    failed->assign(documents.size(), std::string());
    Job job;
    job.documents = &documents;
    job.failed = failed;
    if (documents.size() < kShared || _helpers.empty()) {
        work_on(&job);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _job = &job;
        // A helper that finishes while the job is still published compares this number with the
        // one it saw, and so does not take the same job twice.
        ++_generation;
    }
    _start.notify_all();
    work_on(&job);
    // No helper joins from now on; those on it finish their last file.
    std::unique_lock<std::mutex> lock(_mutex);
    // Withdrawn before the wait: a helper waking late finds null and sleeps on, instead of using a
    // job whose stack frame is gone.
    _job = nullptr;
    _idle.wait(lock, [this] { return _busy == 0; });
}

void DocumentWriters::helper() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _start.wait(lock, [&] { return _stopping || (_job != nullptr && _generation != seen); });
        if (_stopping) return;
        seen = _generation;
        Job* job = _job;
        // Counted under the same lock that read _job, so write() cannot see zero between the two.
        ++_busy;
        lock.unlock();
        work_on(job);
        lock.lock();
        if (--_busy == 0) _idle.notify_one();
    }
}

}  // namespace trell
