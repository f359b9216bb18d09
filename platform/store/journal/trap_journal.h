// The trap journal: DIR/traps/<YYYYMMDDHH>/.journal/, append-only segment
// files (beside the shards of the hour their traps came in) where each
// trap's trap-log line and documents (their index lines and contents) are
// made durable together, many traps to one fdatasync, before the trap is
// acknowledged or reported stored.  The trap log, the index and the
// document files are written from it afterwards without a flush of their
// own, and made again from it at the next start when a crash took them.
#ifndef TRELL_STORE_JOURNAL_TRAP_JOURNAL_H
#define TRELL_STORE_JOURNAL_TRAP_JOURNAL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/store/journal/journal_record.h"

namespace trell {

// What the start made of the journal a run before left (TrapJournal::open).
struct JournalRecovery {
    std::size_t segments = 0;           // segments read
    std::size_t records = 0;            // whole records read in them
    std::size_t torn = 0;               // segments whose tail was cut
    std::size_t cut_octets = 0;         // octets cut off those tails
    std::size_t log_lines = 0;          // trap-log lines written again
    std::size_t index_lines = 0;        // index lines written again
    std::size_t files = 0;              // document files written again (missing or short)
    std::vector<std::string> failures;  // one line each
};

// One line for the log of what a recovery did ("" when the journal held
// nothing to mend).
std::string journal_recovery_text(const JournalRecovery& r, const std::string& dir);

// Where in the store the segments of the UTC hour `hour` ("YYYYMMDDHH")
// lie: "traps/<hour>/.journal", made with the hour's first trap.
std::string journal_directory(const std::string& hour);

// The hour "YYYYMMDDHH" (UTC) that a segment's name "YYYYMMDDHH-...seg"
// begins with, and whether it is a segment's name at all.
bool journal_segment_hour(const std::string& name, std::string* hour);

// One segment of the store's journal.
struct JournalSegment {
    std::string hour;  // the name of the hour directory it lies in
    std::string name;  // its name there
    // "traps/<hour>/.journal/<name>", relative to the store.
    std::string relative() const { return journal_directory(hour) + "/" + name; }
};

// The segments of the store DIR, oldest hour first, in name order within
// an hour.
std::vector<JournalSegment> journal_segments(const std::string& dir);

// The segments of the hour `hour` alone, in name order.
std::vector<JournalSegment> journal_segments_of(const std::string& dir, const std::string& hour);

// What an entry submitted with submit(entry, ticket, settler) carries to
// its settler: the caller's own record of it.
class JournalTicket {
  public:
    virtual ~JournalTicket() = default;
};

// Settles entries a group at a time (TrapJournal::submit with a ticket).
class JournalSettler {
  public:
    virtual ~JournalSettler() = default;

    // Called on one of the journal's completing threads once a group is
    // written: `why` "" when on disk, else the reason it is not; *tickets
    // those of the group's entries submitted to this settler, in the
    // order they came.  The next group may be settled meanwhile on
    // another completing thread.
    virtual void settle(const std::string& why,
                        std::vector<std::unique_ptr<JournalTicket>>* tickets) = 0;
};

class TrapJournal {
  public:
    struct Options {
        bool write_files = true;  // document files written from the journal
        // A segment is closed and the next begun past this size, and at
        // the turn of each UTC hour.
        std::size_t segment_limit = std::size_t{256} << 20;
        // Entries submitted with a ticket and not yet settled, at most: a
        // submit past it waits for room, so that a disk slower than the
        // traps come holds them back (and the receiver's queue, then the
        // kernel, count what cannot wait) instead of memory growing
        // without bound.
        std::size_t most_unsettled = 2048;
    };

    TrapJournal() = default;
    ~TrapJournal();  // closes without a checkpoint: the next start reads all since the last
    TrapJournal(const TrapJournal&) = delete;
    TrapJournal& operator=(const TrapJournal&) = delete;

    // Makes DIR the journal's store (its directories made with the first
    // commit), then mends what a run cut short: each segment no live writer holds is read, a torn
    // tail cut, and every record written since the last clean stop checked against the trap log,
    // the index and the document files, each line or file missing (or short) written again and
    // synced.  False with *error (one line) when the directory cannot be made or opened.
    bool open(const std::string& dir, const Options& options, JournalRecovery* recovery,
              std::string* error);

    // What becomes of an entry submitted: "" once it is on disk, else the
    // reason it is not.
    using Done = std::function<void(const std::string& why)>;

    // Appends `entry` and returns at once.  The journal's writer writes
    // every entry waiting at that moment with one write and one fdatasync,
    // then hands the group to one of its completing threads, which calls
    // each entry's `done` in the order they came, while the next group is
    // written.  A group holds whatever came while the one before was being
    // flushed, so it grows with the rate.
    void submit(const JournalEntry& entry, Done done);

    // Appends `entry` and returns at once (or, with most_unsettled
    // entries not yet settled, once there is room), as submit above; once its
    // group is written, `settler` gets `ticket` with the group's other
    // tickets for it, in one call: what each entry's `done` would do, done
    // once a group (one write to the trap log for all of them, say).
    void submit(const JournalEntry& entry, std::unique_ptr<JournalTicket> ticket,
                JournalSettler* settler);

    // Appends `entry` and waits until it is on disk (as submit, in the
    // same groups): "" when durable, else the reason.
    std::string commit(const JournalEntry& entry);

    // Waits until every entry submitted so far is done.
    void drain();

    // Takes back the committed trap of trap-log id `id`, whose line could
    // not be written to the trap log: a start after it writes nothing of
    // it.  "" when on disk, else the reason.
    std::string cancel(const std::string& id);

    // As cancel, without waiting: `done` is told once it is on disk.
    void cancel(const std::string& id, Done done);

    // Whether document files are written from the journal.
    bool writes_files() const { return _options.write_files; }

    // Notes that a trap-log line, an index line or a document file of a
    // committed entry could not be written: close leaves no checkpoint, so
    // that the next start writes it from the journal.
    void note_unapplied() { _unapplied = true; }

    // Records that everything committed so far has its trap-log line,
    // index lines and files written (the caller synced the trap log and
    // the index), after a flush of the filesystem, so that the next start
    // reads only what comes after (unless note_unapplied was called); then
    // closes the journal.
    void close() { end(!_unapplied.load()); }

    // Group commits so far (one write and fdatasync each).
    std::size_t rounds() const;

    // Entries in the group commits so far (so entries() / rounds() is the
    // mean group's size).
    uint64_t entries() const;

  private:
    struct Round;
    Round* waiting_round();  // _mutex held
    void writer();
    void completer();
    static void settle_tickets(std::deque<std::shared_ptr<Round>>* rounds);
    void end(bool checkpoint);
    std::string write_round(const std::string& octets);  // one writer at a time
    bool begin_segment(std::string* why);
    bool open_directory(std::string* why);
    void end_segment();

    Options _options;
    std::string _dir;  // the store
    bool _open = false;
    int _journal_fd = -1;  // the directory of the segment written to
    int _segment_fd = -1;  // the segment written to, flock'ed while open
    std::string _segment;  // its name
    std::string _segment_hour;
    std::size_t _segment_size = 0;
    unsigned _segment_sequence = 0;

    mutable std::mutex _mutex;
    std::condition_variable _wake;         // the writer: entries wait, or the end
    std::condition_variable _complete;     // the completers: a group is written
    std::condition_variable _drained;      // drain: every entry is done
    std::condition_variable _room;         // submitters waiting for most_unsettled
    uint64_t _ticketed = 0, _settled = 0;  // entries with a ticket, and those settled
    std::size_t _waiting_for_room = 0;
    std::shared_ptr<Round> _waiting;              // entries waiting for the next write
    std::deque<std::shared_ptr<Round>> _written;  // groups written, not yet done
    uint64_t _submitted = 0, _done = 0;
    bool _stopping = false;
    bool _writer_done = false;
    std::thread _writer;
    std::vector<std::thread> _completers;
    std::atomic<bool> _unapplied{false};
    std::size_t _rounds = 0;
    uint64_t _entries = 0;
};

}  // namespace trell

#endif
