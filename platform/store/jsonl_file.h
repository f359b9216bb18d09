// A JSON-lines file of the store (index.jsonl, traps.jsonl), appended by
// many threads and processes at once: every line whole, never written
// through a link planted in the store, and synced by flushes that several
// appends share.
#ifndef TRELL_STORE_JSONL_FILE_H
#define TRELL_STORE_JSONL_FILE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace trell {

// How an append went.
struct JsonlResult {
    std::string why;  // "" when done, else the reason ("No space left on device")
    // A line for the log: why it failed ("cannot append to DIR/NAME: ..."),
    // or, when written, what was mended first (a last line cut short
    // dropped); "" for none.
    std::string warning;
    bool ok() const { return why.empty(); }
};

// Each append takes the file lock (flock LOCK_EX) on the open descriptor,
// checks that the descriptor still names the file (one renamed over it by
// a rewrite in another process is opened again and the append retried),
// drops a last line that an earlier append left without its '\n', and
// writes.  The flush (fdatasync) that covers a line starts after its write
// and serves every line written until it starts.
class JsonlFile {
  public:
    enum class Wait {
        Synced,   // append returns once its lines are on disk
        Written,  // append returns once written; a flush follows at once
                  // on the file's own thread (within about 10 ms)
    };

    explicit JsonlFile(std::string name);  // the file's name in the store ("traps.jsonl")
    ~JsonlFile();                          // flushes what is written, then closes
    JsonlFile(const JsonlFile&) = delete;
    JsonlFile& operator=(const JsonlFile&) = delete;

    // Makes `dir` the store.  The file is made with the first line, so a
    // store nothing is appended to stays as it was.  False with *error set
    // (one line) when `dir` is no directory ("no store directory DIR") or
    // the file there is a symbolic link or no regular file.
    bool open(const std::string& dir, std::string* error);

    // Flushes, then forgets the store; appends fail until the next open.
    void close();

    // Appends `lines` (whole lines, each ending in '\n').
    JsonlResult append(const std::string& lines, Wait wait = Wait::Synced);

    // Waits until every line written so far is on disk.
    JsonlResult sync();

    // "DIR/NAME", as messages name the file.
    std::string shown() const;

    // Flushes run so far (each for every line written before it began).
    std::size_t rounds() const;

  private:
    struct Batch;
    JsonlResult write(const std::string& lines, uint64_t* sequence);
    JsonlResult write_batch(const std::string& lines);  // one writer at a time
    JsonlResult wait_synced(uint64_t sequence);
    bool open_file(JsonlResult* result);
    void flusher();
    void stop_flusher();

    const std::string _name;
    // Lines waiting for the next write: the thread that finds no write
    // under way writes every line waiting, its own among them.
    // Each batch has its own condition: the end of a write wakes the
    // batch's writers and one writer of the next batch, not all of them.
    std::mutex _batch_mutex;
    std::shared_ptr<Batch> _batch;
    bool _batch_writing = false;
    // The file and its writes, one at a time.
    mutable std::mutex _write_mutex;
    std::string _dir;
    int _dir_fd = -1;
    int _fd = -1;
    // The flushes: writes are numbered; `_synced` is the last number a
    // finished flush covers.
    mutable std::mutex _sync_mutex;
    std::condition_variable _sync_cv;
    uint64_t _written = 0, _synced = 0;
    bool _syncing = false;
    int _sync_error = 0;  // of the last flush
    std::size_t _rounds = 0;
    std::thread _flusher;  // started with the first append that does not wait
    bool _stopping = false;
};

// Writes all of `text` at the end of `fd`; 0 or the errno of the failure
// (ENOSPC for a write that made no progress without one).
int write_all(int fd, const std::string& text);

// Reads the store file `path` whole into *text, never through a link and
// never waiting on a FIFO or a device: 0 when read; the errno when it
// cannot be opened (*error untouched, for the caller's words); -1 with
// *error ("PATH is not a regular file", "cannot read PATH: ...") after.
int read_store_file(const std::string& path, std::string* text, std::string* error);

// How lock_still_named went.
enum class NamedLock {
    Locked,    // *fd is locked and names the file
    NotOpen,   // `open` gave up; *fd is -1 or as `open` left it
    Replaced,  // the file was replaced under the name on every try; *fd is -1
};

// The lock that appenders and rewriters of a store file share: `open`
// makes *fd a descriptor of the file `name` in `dir_fd` (or keeps the one
// it holds), false to give up; the lock (flock LOCK_EX) is taken on it, and
// kept when the descriptor still names the file.  A rewriter renames its
// new file over the name while holding the lock of the old one, so a
// descriptor that no longer names it is closed and opened again, at most
// `tries` times in all.
NamedLock lock_still_named(int dir_fd, const char* name, int tries,
                           const std::function<bool()>& open, int* fd);

}  // namespace trell

#endif
