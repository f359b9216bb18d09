// The store's shard directories as the store's readers and pruning see
// them: documents under <prefix>/<YYYYMMDDHH>/<xx>/ beside those in the
// store directory itself (shard_dirs.h owns that layout: how writers
// choose a directory, which names are shards and the hour each holds).
#ifndef TRELL_STORE_STORE_SHARDS_H
#define TRELL_STORE_STORE_SHARDS_H

#include <chrono>
#include <string>
#include <vector>

namespace trell {

// The names in the store directory `dir_fd` and, for every shard
// directory under it, "<prefix>/<YYYYMMDDHH>/<xx>/<name>" of each entry
// there; every directory opened without following a link.  False when the
// store directory itself cannot be listed.
bool list_store_entries(int dir_fd, std::vector<std::string>* names);

// The directory holding the store path `path` ("NAME" or
// "<prefix>/<YYYYMMDDHH>/<xx>/NAME"), opened component by component
// without following a link, with *name its last component; -1 with errno
// set when it cannot be opened, or EINVAL for a path of another form.  A
// plain name gives a duplicate of `dir_fd`.
int open_entry_directory(int dir_fd, const std::string& path, std::string* name);

// Removes the shard directories, then their hour directories, that are
// empty and whose hour is before `before` (so never one a writer may be
// using now).  Returns how many went; each failure other than "not empty"
// becomes a line of *failures.
std::size_t remove_empty_shards(int dir_fd, const std::string& shown,
                                std::chrono::system_clock::time_point before,
                                std::vector<std::string>* failures);

}  // namespace trell

#endif
