// The document files of a group of traps settled at once, written by a
// few threads side by side: creating a file is what bounds the rate on
// ext4, and one thread alone creates too few a second.
#ifndef TRELL_LISTEN_DOCUMENT_WRITERS_H
#define TRELL_LISTEN_DOCUMENT_WRITERS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/store/journal/journal_record.h"

namespace trell {

class DocumentWriters {
  public:
    // `helpers` threads besides the caller's (0: the caller writes all).
    explicit DocumentWriters(std::size_t helpers);
    ~DocumentWriters();  // after the write under way; the helpers end
    DocumentWriters(const DocumentWriters&) = delete;
    DocumentWriters& operator=(const DocumentWriters&) = delete;

    // Writes the file of each of `documents` in the store
    // (trellcollect::write_document) and returns once all are written:
    // (*failed)[i] "" or why documents[i] is not.  A few are written on
    // the caller's thread alone; more are shared with the helpers.  One
    // caller at a time.
    void write(const std::vector<const JournalDocument*>& documents,
               std::vector<std::string>* failed);

  private:
    struct Job {
        const std::vector<const JournalDocument*>* documents;
        std::vector<std::string>* failed;
        std::atomic<std::size_t> next{0};
    };
    static void work_on(Job* job);
    void helper();

    std::mutex _mutex;
    std::condition_variable _start;  // the helpers: a job, or the end
    std::condition_variable _idle;   // the caller: every helper left the job
    Job* _job = nullptr;
    uint64_t _generation = 0;
    std::size_t _busy = 0;  // helpers on the job
    bool _stopping = false;
    std::vector<std::thread> _helpers;
};

}  // namespace trell

#endif
