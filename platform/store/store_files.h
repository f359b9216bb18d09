// The store directory's files as the store itself handles them: every name
// is opened, linked or removed relative to the directory's descriptor and
// never through a symbolic link.  Internal to the store.
#ifndef TRELL_STORE_STORE_FILES_H
#define TRELL_STORE_STORE_FILES_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace trellcollect {

// Creates `dir` and its missing parents; true when it is a directory then.
bool make_directories(const std::string& dir);

// The writer's process id in a temporary file name
// ".<stem>.tmp-<pid>-XXXXXX", or 0 when the name is not one of ours.
pid_t temp_owner(const char* name);

// Creates a temporary file ".<stem>.tmp-<pid>-XXXXXX" in the directory
// `dir_fd`, never through a link; its descriptor (write-only, mode 0644)
// with *name set, or -1 with errno set.
int create_temp(int dir_fd, const std::string& stem, std::string* name);

// Removes the entries of the directory `dir_fd` of file type `type`
// (S_IFREG, S_IFLNK) that `owner_of` names as temporary entries of a
// process other than this one that is gone (`owner_of` gives its process
// id, or 0 for a name that is not a temporary entry); an entry of that
// name but of another type is left alone, and so is what a link points at.
// Calls `removed(name, owner)` for each entry removed.
void remove_orphans_of(int dir_fd, const std::function<pid_t(const char*)>& owner_of, mode_t type,
                       const std::function<void(const char*, pid_t)>& removed);

// Appends every byte of the open file `fd`, read from its start, to *text;
// false on a read error (errno set).
bool read_whole(int fd, std::string* text);

// Removes the regular files of the directory `dir` (shown as `shown`)
// named as temporary files whose writing process is gone; nothing else.
void remove_orphans(int dir_fd, const std::string& shown);

}  // namespace trellcollect

#endif
