// The files trell reads whole before it works: the target list, community
// files and the listener's accepted communities.  Each is a regular file of
// a bounded size, read without waiting on a FIFO or a device, and checked
// for who may read or change it.
#ifndef TRELL_INPUT_FILE_H
#define TRELL_INPUT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace trell {

// The largest target list: 16 MiB, far more than 100,000 targets.
constexpr std::size_t kTargetListLimit = std::size_t{16} << 20;
// The largest community file or accepted-communities file: 64 KiB.
constexpr std::size_t kCommunityFileLimit = std::size_t{64} << 10;

// What a file must be besides regular and at most `limit` octets.
struct FileRules {
    std::size_t limit = kCommunityFileLimit;
    // It holds communities: neither its group nor others may read it.
    bool secret = false;
    // It says where trell sends communities: neither its group nor others
    // may write it, and it belongs to this user or root.
    bool guarded = false;
};

// Reads `path` whole into *text.  False with one line in *why naming the
// file as "<noun> <path>" (the path alone when noun is empty): it cannot be
// read ("cannot read NAMED: <errno text>", with the owner and mode when it
// is a refusal), is not a regular file, breaks a rule of `rules`, or is larger than
// the limit.  The rules are checked on the file opened, before a byte is read.
bool read_input_file(const std::string& path, const std::string& noun, const FileRules& rules,
                     std::string* text, std::string* why);

// The first line of the community file `path` (without a trailing CR): a
// secret file of at most kCommunityFileLimit octets.  False with one line in
// *why ("cannot read community file PATH: REASON" when it is missing,
// refused or empty).
bool read_community_file(const std::string& path, std::string* community, std::string* why);

// Who besides its owner may read a file of `mode`, for "readable by ...":
// "its group", "others" or "its group and others" ("others" when neither).
std::string readers_of(mode_t mode);

// "16 MiB", "64 KiB", "300 octets": a limit as a person reads it.
std::string size_text(std::size_t octets);

}  // namespace trell

#endif
