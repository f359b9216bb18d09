// Host-side settings and results of the collect store (CollectFile is in
// host/collect_file.h).
#ifndef TRELL_STORE_TRELLCOLLECT_H
#define TRELL_STORE_TRELLCOLLECT_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trellcollect {

// Stores documents in `dir`, created if missing, and removes the temporary
// files that writers which are no longer running left there.  False when
// it cannot be created; the store is then unchanged.  Default:
// "./collected".
bool set_directory(const std::string& dir);
std::string directory();

struct Counts {
    std::size_t committed;
    std::size_t discarded;         // dropped, also when a commit failed
    std::size_t tagged_created;    // documents created with a tag
    std::size_t tagged_discarded;  // of those, dropped
    std::size_t commit_failed;     // commits that failed (a subset of discarded)
};
Counts counts();

// Zeroes the counts.
void reset();

// Documents created and not yet destroyed: the only documents the store
// holds anything of.  A committed, deleted document leaves nothing behind
// in the store's memory.
std::size_t open_documents();

// Flushes of documents' names (their directories) so far.  Documents
// committed at the same moment on several threads into one directory share
// one (each waits until the one covering its document is done), so this
// grows slower than the commit count.
std::size_t flush_rounds();

// The names this process has made so far from a document's kind, address,
// tag and time: each such name ends "-<pid>-<sequence>.xml", and a name
// made after this call returns has a greater sequence.
unsigned long name_sequence();

// From now on every commit fails with the reason "stopped" and drops its
// document.  Safe to call from a signal handler.
void refuse_commits();

// What became of one document.
struct Outcome {
    std::string kind;              // the collector kind as the module gave it ("QOR")
    std::string agent;             // the device address as the module gave it
    std::string tag;               // "" for an untagged document
    std::string path;              // final path when committed
    bool committed = false;        // false: discarded or lost
    bool lost = false;             // a commit was asked for and failed
    std::string reason;            // why it was lost ("No space left on device")
    std::string incomplete;        // the document's incomplete-blocks names, if any
    unsigned long long bytes = 0;  // the contents' size
    std::string sha256;            // the contents' SHA-256, 64 hex digits
    // What the sinks could not record of a committed document, one line
    // each ("index not written: No space left on device").
    std::vector<std::string> not_recorded;
    // A held document's contents (set_held): named, not yet in the store;
    // null for every other document.
    std::shared_ptr<const std::string> held;
};

// A receiver of committed documents: the index, the latest links, the
// path printed on standard output, and whatever else the host adds.
class Sink {
  public:
    virtual ~Sink() = default;

    // Called once for each committed document, on the committing thread,
    // once it stands whole under its final name and before closeCollect
    // returns; never for a document that was not committed.  Documents
    // committed on several threads at once reach a sink at once.  Returns
    // "" when recorded, else one line naming what was not done and why;
    // the line joins the outcome's not_recorded.  Must not throw.
    virtual std::string deliver(const Outcome& outcome) = 0;
};

// Registers `sink`; every sink registered receives each committed
// document, in the order they were added.  Adding a sink twice is adding
// it once.
void add_sink(std::shared_ptr<Sink> sink);

// Unregisters `sink`; a delivery already under way may still reach it.
void remove_sink(const std::shared_ptr<Sink>& sink);

// A sink that calls `deliver`.
std::shared_ptr<Sink> make_sink(std::function<std::string(const Outcome&)> deliver);

// Hands `outcome` to each of `sinks` in turn as the store hands a committed
// document to the sinks registered, adding to outcome->not_recorded the
// line of each that could not record it (a sink that throws gives the
// exception's text).  For a host that delivers a document later than its
// commit (trell listen: once its trap is logged).
void deliver_to(const std::vector<std::shared_ptr<Sink>>& sinks, Outcome* outcome);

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

// The next document committed on the calling thread takes the name
// `name` in the store instead of one made from its kind, address, tag and
// time, unless another document has it already; "" (and every commit)
// clears it.  A name that is not a plain file name ending in ".xml", or a
// document's path in a shard ("traps/2026122211/3f/NAME.xml", the next
// document created then goes to that shard), is not taken.  For a store
// that copies documents committed elsewhere.
void set_next_name(const std::string& name);

// Whether set_next_name takes `name` (a plain name, or a document's path
// in a shard) rather than passing it over.
bool takes_next_name(const std::string& name);

// Documents created on the calling thread from now on go to the store's
// shard directories <prefix>/<YYYYMMDDHH>/<xx>/ (xx: 00 to ff, spread so
// that writers at the same moment use different directories) instead of
// the store directory itself; "" (the default) puts them there again.  A
// prefix that is not a plain name ("traps") is "".
void set_shard(const std::string& prefix);

// The path of a document of the store relative to the store directory:
// "NAME.xml" or "traps/2026122211/3f/NAME.xml", as the index and the trap
// log record it.  Of a path outside the store, its last component.
std::string relative_path(const std::string& path);

// `text` with every character outside A-Za-z0-9.- replaced by '_', so a
// name made from it cannot leave the store directory.
std::string sanitize(const std::string& text);

// Documents committed on the calling thread from now on are held (true)
// instead of written: closeCollect gives each its final name in its
// directory (a shard with set_shard) and its contents in the outcome's
// `held`, and returns true without touching the disk nor calling the
// sinks.  Whoever holds them makes them durable elsewhere (the trap
// journal), then calls settle_held.  false (the default) writes them again.
void set_held(bool held);

// The end of a held document: `stored` once it is durable (counted
// committed, then handed to the sinks like a document committed here,
// on the calling thread, with what they could not record added to
// outcome->not_recorded), else counted discarded and failed.
void settle_held(Outcome* outcome, bool stored);

// Writes the contents `bytes` of the document at `relative` in the store
// ("traps/2026122211/3f/NAME.xml", as relative_path gives it; its
// directories made where missing) under its name, replacing a file short
// of them, without a flush of its own: for documents already durable in
// a journal.  "" when written, else the reason.
std::string write_document(const std::string& relative, const std::string& bytes);

// Test hook: false makes the store write named temporary files even where
// the filesystem offers unnamed ones.
void set_unnamed_temp_files(bool enabled);

}  // namespace trellcollect

#endif
