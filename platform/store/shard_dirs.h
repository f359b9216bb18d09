// The store's sharded directories: documents of a kind that come by the
// thousand a second (traps) are spread over <prefix>/<YYYYMMDDHH>/<xx>/ so
// that no one directory's lock, and no one flush of it, is shared by every
// writer.  The one owner of that layout.  Internal to the store.
#ifndef TRELL_STORE_SHARD_DIRS_H
#define TRELL_STORE_SHARD_DIRS_H

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/store/group_flush.h"

namespace trellcollect {

// "<prefix>/<YYYYMMDDHH>/<xx>": where, relative to the store, a document
// of `prefix` begun at `time` (UTC hour) goes; xx, two lower-case hex
// digits, is `slot` spread over 256 shards.
std::string shard_directory(const std::string& prefix, std::time_t time, unsigned slot);

// The start of the UTC hour that a shard directory's second component
// "YYYYMMDDHH" (as shard_directory writes it) names; false for a
// component of another form.
bool shard_hour_start(const std::string& hour, std::chrono::system_clock::time_point* start);

// A writer's next slot: consecutive calls on one thread walk the shards,
// and threads start at different ones.
unsigned next_shard_slot();

// One open directory of the store and the group flush of its entries.
struct ShardDirectory {
    ShardDirectory() : flush(true) {}
    ~ShardDirectory();
    ShardDirectory(const ShardDirectory&) = delete;
    ShardDirectory& operator=(const ShardDirectory&) = delete;

    std::string relative;  // "traps/2026122211/3f"
    int fd = -1;
    GroupFlush flush;
};

// The shard directories a process writes to, opened once and kept while
// their hour is the newest one seen; opening them is safe on any thread,
// also while another thread or process makes the same directory.
class ShardDirectories {
  public:
    // The directory `relative` ("a/b/c", plain components) under the store
    // directory `root_fd` (or, when -1, the directory `root` opened here
    // the first time; `root` also names it in messages), made where missing, each
    // component opened without following a link.  Each directory made here
    // or first opened here has its parent flushed before this returns, so a
    // document flushed into it is reachable after a crash.  Null with
    // *why set when it cannot be made or opened.
    std::shared_ptr<ShardDirectory> open(int root_fd, const std::string& root,
                                         const std::string& relative, std::string* why);

    // Forgets every directory (a new store); documents still writing keep
    // theirs.
    void clear();

  private:
    std::mutex _mutex;
    std::map<std::string, std::shared_ptr<ShardDirectory>> _open;
    std::string _hour;  // the second component of the newest directory opened
};

// Whether `path`, relative to the store, names a document as the store
// names them: "NAME.xml" in the store directory itself, or
// "<prefix>/<YYYYMMDDHH>/<xx>/NAME.xml" in a shard; no component hidden,
// empty, "." or "..", and only A-Za-z0-9._- in each.
bool is_document_path(const std::string& path);

// Whether `path` is a shard directory's path "<prefix>/<YYYYMMDDHH>/<xx>",
// its hour "<prefix>/<YYYYMMDDHH>" (`levels` 2) or its prefix (`levels` 1).
bool is_shard_path(const std::string& path, int levels = 3);

}  // namespace trellcollect

#endif
