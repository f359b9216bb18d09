// The target list of a fleet collection, and its shards.
#ifndef TRELL_COLLECT_TARGETS_H
#define TRELL_COLLECT_TARGETS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trell {

// One line of a target list:
//   AGENT [name=LABEL] [community-file=PATH | security-file=PATH]
// AGENT is in net-snmp's peer form (host, host:port, udp:host:port,
// udp6:[::1]:port, udpv6:[::1]:port, tcp:host:port; see
// trellproto/peer_address.h).  '#' starts a comment; blank lines are
// skipped.  A LABEL names the array's latest links (LABEL-QOR1.xml), so it
// is at most kTargetNameLimit characters; no line holds a NUL byte.  A
// target with a security-file (security_file.h) is collected over SNMPv3
// with the credentials of that file alone.
struct Target {
    std::string agent;
    std::string name;            // "" when not given
    std::string community_file;  // "" when not given: the command's own
    int line = 0;                // 1-based line number in the list
    std::string security_file;   // "" when not given: the command's version
};

// The longest name=LABEL: a file name holds 255 octets, and the latest
// link adds "-QOR" with the controller's number and ".xml".
constexpr std::size_t kTargetNameLimit = 200;

// Parses a whole list.  On the first malformed line, false with *error
// naming its number ("line 3: ...").
bool parse_targets(const std::string& text, std::vector<Target>* targets, std::string* error);

// FNV-1a, 64 bits, of `text`: the stable hash that places a target in a
// shard (offset basis 14695981039346656037, prime 1099511628211).
uint64_t fnv1a64(const std::string& text);

// "I/N" with 0 <= I < N <= 65536; false when malformed.
bool parse_shard(const std::string& text, unsigned* index, unsigned* count);

// What places a target in a shard: its name when it has one, else its
// agent, unique in a list.
std::string shard_key(const Target& target);

// The targets whose fnv1a64(shard_key) % count == index, in list order.
std::vector<Target> shard_of(const std::vector<Target>& targets, unsigned index, unsigned count);

}  // namespace trell

#endif
