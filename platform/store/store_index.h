// The store's index: one JSON line in OUT/index.jsonl for each committed
// document, appended and synced right after its commit, and OUT/latest/,
// a symbolic link to the newest document of each array and controller.
// Both are sinks of the store; every name is reached through the store
// directory's descriptor and never through a link planted in the store.
#ifndef TRELL_STORE_STORE_INDEX_H
#define TRELL_STORE_STORE_INDEX_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/store/jsonl_file.h"
#include "platform/store/store_index_reader.h"
#include "platform/store/trellcollect.h"

namespace trell {

// Where the documents committed on the calling thread come from; the
// configuration request's thread sets it for the length of the call.
struct CallContext {
    std::string agent;
    std::string name;  // the target's label, "" for none
    std::chrono::steady_clock::time_point start;
    const trellcollect::Scope* scope;  // the store scope of the call
    std::string kind = "";             // the kind the index records ("trap"); "" for the store's
    // The place in its stream of what is being stored (trell consume: the
    // message's stream sequence), for latest links in order; 0: none.
    uint64_t sequence = 0;
};
void set_call_context(const CallContext* context);  // nullptr: none

// The context set on the calling thread, or nullptr.
const CallContext* call_context();

// Makes DIR the store of the index.  The files are made with the first
// document, so a store nothing is committed to stays as it was.  False
// with *error set (one line) when DIR is no directory, or when
// DIR/index.jsonl or DIR/latest is a symbolic link or of another type than
// a regular file and a directory.
bool open_store_index(const std::string& dir, std::string* error);

// Appends the line of the document of `outcome`, just committed, to the
// index and waits as `wait` says: until its line is on disk (the default),
// or until written, with the flush that follows at once not waited for
// (trell listen: its trap log is the record it syncs).  A last line that
// an earlier append left cut short is dropped first.  "" when written,
// else the one line saying why not ("index not written: No space left on
// device").  Lines of threads and processes running at once never
// interleave.
std::string append_index_line(const trellcollect::Outcome& outcome,
                              JsonlFile::Wait wait = JsonlFile::Wait::Synced);

// The line append_index_line would append for `outcome` now, without
// appending it ('\n' at its end): for a document made durable in the trap
// journal first, whose line append_index_text writes after.
std::string index_line(const trellcollect::Outcome& outcome);

// Appends `text` (whole index lines, each with its '\n') as
// append_index_line does its line, waiting as `wait` says; "" or the line
// saying why not.
std::string append_index_text(const std::string& text,
                              JsonlFile::Wait wait = JsonlFile::Wait::Synced);

// Waits until every index line written so far is on disk.
JsonlResult sync_store_index();

// Points the latest link of the document of `outcome` at it, replacing
// the older one at once.  A failure is logged as a warning and not
// returned: the document and its index line stand.
std::string link_latest(const trellcollect::Outcome& outcome);

// The name of a document's link under latest/: <name or agent>-<tag>.xml,
// made safe as the store makes names.
std::string latest_name(const std::string& agent, const std::string& name, const std::string& tag);

}  // namespace trell

#endif
