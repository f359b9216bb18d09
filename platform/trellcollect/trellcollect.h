// Host-side settings and results of the collect store (CollectFile is in
// host/collect_file.h).
#ifndef TRELL_TRELLCOLLECT_H
#define TRELL_TRELLCOLLECT_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace trellcollect {

// Stores documents in `dir`, created if missing, and removes the temporary
// files that writers which are no longer running left there.  False when
// it cannot be created; the store is then unchanged.  Default:
// "./collected".
bool set_directory(const std::string& dir);
std::string directory();

// Final paths of the documents committed since start (or the last reset),
// in commit order.
std::vector<std::string> committed_paths();

struct Counts {
    std::size_t committed;
    std::size_t discarded;         // dropped, also when a commit failed
    std::size_t tagged_created;    // documents created with a tag
    std::size_t tagged_discarded;  // of those, dropped
    std::size_t commit_failed;     // commits that failed (a subset of discarded)
};
Counts counts();

void reset();

// Called with each final path as soon as its document is committed, on the
// committing thread.  An empty function removes the listener.
void set_commit_listener(std::function<void(const std::string& path)> listener);

// Flushes of documents' contents so far.  Documents committed at the same
// moment on several threads share one (each waits until the one covering
// its document is done), so this grows slower than the commit count.
std::size_t flush_rounds();

// From now on every commit fails with the reason "stopped" and drops its
// document.  Safe to call from a signal handler.
void refuse_commits();

// What became of one document.
struct Outcome {
    std::string tag;         // "" for an untagged document
    std::string path;        // final path when committed
    bool committed = false;  // false: discarded or lost
    bool lost = false;       // a commit was asked for and failed
    std::string reason;      // why it was lost ("No space left on device")
    std::string incomplete;  // the document's incomplete-blocks names, if any
};

// Records the outcome of every document created on the constructing thread
// while it lives, so that one request's results can be read apart from
// others running on other threads.  Scopes do not nest.
class Scope {
  public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Ended documents, in the order they were ended.
    std::vector<Outcome> outcomes() const;

    struct State;

  private:
    State* _state;
};

// `text` with every character outside A-Za-z0-9.- replaced by '_', so a
// name made from it cannot leave the store directory.
std::string sanitize(const std::string& text);

// Test hook: false makes the store write named temporary files even where
// the filesystem offers unnamed ones.
void set_unnamed_temp_files(bool enabled);

}  // namespace trellcollect

#endif
