// The outbox's high-water mark, OUT/outbox/queued, and what a listener that
// publishes does with it at start: what the store holds beyond the mark is
// queued again, and what a crash left half done is finished or undone.
#ifndef TRELL_LISTEN_STREAM_CATCH_UP_H
#define TRELL_LISTEN_STREAM_CATCH_UP_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace trell {

class Publisher;

// A store file as the mark saw it.
struct MarkedFile {
    uint64_t device = 0, inode = 0;  // 0, 0: there was none
    uint64_t size = 0;               // every line before is queued
};

// What the mark records.  Every line of traps.jsonl before traps.size and
// every index line before index.size (of the files named by their device
// and inode) had its messages queued by `queued_at`.  `pid` is the
// listener that wrote the mark; a document it named after the mark has a
// name sequence (trellcollect::name_sequence) above `sequence`, and had its
// trap-log line appended after traps.size, or has none.
struct StreamMark {
    MarkedFile traps, index;
    int64_t queued_at = 0;  // milliseconds since the epoch, UTC
    long pid = 0;
    uint64_t sequence = 0;
    int64_t time = 0;    // when `sequence` was read, milliseconds since the epoch
    bool clean = false;  // written at a stop, with no trap under way
};

// The mark's text (one JSON object and '\n') and back; false when `text`
// is no mark.
std::string mark_text(const StreamMark& mark);
bool parse_mark(const std::string& text, StreamMark* mark);

// The file `name` of `store` as it stands now (zeros when there is none).
MarkedFile mark_file(const std::string& store, const char* name);

// The mark of `store`'s outbox: false when there is none (or it cannot be
// read, with *error).
bool read_mark(const std::string& store, StreamMark* mark, std::string* error);

// Replaces the mark at once (synced); false with *error when it cannot.
bool write_mark(const std::string& store, const StreamMark& mark, std::string* error);

// What the catch-up did.
struct CatchUp {
    uint64_t lines = 0;        // trap-log lines queued again
    uint64_t documents = 0;    // their documents queued again
    uint64_t indexed = 0;      // index lines written for documents a crash left without
    uint64_t removed = 0;      // documents a crash left without their trap-log line, removed
    uint64_t not_queued = 0;   // messages the outbox could not take
    uint64_t unreadable = 0;   // documents named by a line that cannot be read
    bool after_crash = false;  // the last mark was no clean stop's
};

// Queues again, through `publisher`, every line of STORE/traps.jsonl beyond
// `mark` and the document each names (with its index line, written first
// when missing); and, unless the mark is a clean stop's, removes the
// documents the mark's listener named after it that no line names: those
// of traps a crash stopped before their line was written, never indexed,
// printed nor published, their informs never acknowledged.  A file
// rewritten since the mark (a prune) is read whole, its lines from ten
// minutes before the mark on taken as beyond it.
CatchUp catch_up(const std::string& store, const StreamMark& mark, Publisher* publisher);

// The one line that tells of `done` ("" when there is nothing to tell).
std::string catch_up_text(const CatchUp& done);

}  // namespace trell

#endif
