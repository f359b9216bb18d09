// The store's history in git (trell collect --git): after a run, one
// commit of each collected target's newest documents under stable names
// (TARGET/QOR1.xml, ...), so that git log -p shows what changed.  The
// repository is DIR/.git; only its objects and refs are written (nothing is
// checked out).
#ifndef TRELL_COLLECT_GIT_HISTORY_H
#define TRELL_COLLECT_GIT_HISTORY_H

#include <chrono>
#include <string>

#include "platform/trell/inspect/volatile_attributes.h"

namespace trell {

// Commits, in the repository of the store `store` (made when missing),
// the newest documents of every target whose last attempt succeeded and
// ended at or after `run_started`; the files of other targets stay as
// they were committed.  With `stable` the attributes `hidden` hides are
// left out of the committed copies.  No commit when nothing changed.
// False with *error when the repository cannot be read or written.
bool commit_run(const std::string& store, std::chrono::system_clock::time_point run_started,
                bool stable, const AttributeFilter& hidden, std::string* error);

// `xml` without the attributes `hidden` hides (NAME="VALUE" inside tags,
// with the spaces before them).
std::string without_attributes(const std::string& xml, const AttributeFilter& hidden);

// A target's name as a directory name: characters other than letters,
// digits, '.', '-' and '_' become '_', and so does a leading '.'.
std::string git_file_name(const std::string& name);

}  // namespace trell

#endif
