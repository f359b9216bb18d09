// The store's index: one JSON line in OUT/index.jsonl for each committed
// document, appended and synced right after its commit, and OUT/latest/,
// a symbolic link to the newest document of each array and controller.
#ifndef TRELL_STORE_INDEX_H
#define TRELL_STORE_INDEX_H

#include <chrono>
#include <string>
#include <vector>

#include "platform/trellcollect/trellcollect.h"

namespace trell {

// Where the documents committed on the calling thread come from; the
// configuration request's thread sets it for the length of the call.
struct CallContext {
    std::string agent;
    std::string name;  // the target's label, "" for none
    std::chrono::steady_clock::time_point start;
    const trellcollect::Scope* scope;  // the store scope of the call
};
void set_call_context(const CallContext* context);  // nullptr: none

// Opens (creating) DIR/index.jsonl and DIR/latest; false with *error set.
bool open_store_index(const std::string& dir, std::string* error);

// Appends the line of the document just committed at `path` and points its
// latest link at it.  Called from the commit listener, on the committing
// thread; lines of threads running at once never interleave.
void index_commit(const std::string& path);

// The name of a document's link under latest/: <name or agent>-<tag>.xml,
// made safe as the store makes names.
std::string latest_name(const std::string& agent, const std::string& name, const std::string& tag);

// One line of the index.
struct IndexEntry {
    std::string path;  // relative to the store
    std::string kind, agent, name, tag, collected_at, sha256;
    double duration = 0;
    unsigned long long bytes = 0;
    bool incomplete = false;
};

// Every complete line of DIR/index.jsonl, in the order written; a last line
// cut short by a crash is left out.  False with *error when unreadable.
bool read_store_index(const std::string& dir, std::vector<IndexEntry>* entries, std::string* error);

}  // namespace trell

#endif
