// A small file of the store or the system replaced whole, at once.
#ifndef TRELL_STORE_REPLACE_FILE_H
#define TRELL_STORE_REPLACE_FILE_H

#include <sys/types.h>

#include <string>

namespace trell {

// Replaces the file at `path` with `text` at once: a hidden temporary file
// of mode `mode` (the umask aside) in the same directory, synced, renamed over `path`, then
// the directory synced so that the new name survives a crash.  False with
// *error ("cannot write PATH: ...") when it cannot; `path` is then as it was.
bool replace_file(const std::string& path, const std::string& text, mode_t mode,
                  std::string* error);

}  // namespace trell

#endif
