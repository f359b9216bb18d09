/*
 * Parses the target list of a fleet and splits it into shards. parse_targets checks each line in
 * turn and gives out the list only when every line is accepted. shard_key yields the label that
 * has to be unique in the list, and shard_of hashes the same label with fnv1a64 to choose a shard.
 * The index and count for shard_of are what parse_shard reads from a text such as "2/8".
 */
#include "platform/trell/collect/targets.h"

#include <set>
#include <sstream>

#include "platform/trellproto/peer_address.h"

namespace trell {

namespace {

// Nine digits at most keep the value below 1000000000, so std::stoul in parse_shard cannot
// overflow.
bool all_digits(const std::string& s) {
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// Why `agent` is not in a peer form net-snmp takes, or "".
std::string agent_problem(const std::string& agent) {
    using trellproto::PeerProblem;
    // The parsed address and line are dropped; only the kind of problem matters here.
    trellproto::PeerAddress address;
    std::string line;
    PeerProblem problem = PeerProblem::None;
    if (trellproto::parse_peer_address(agent, trellproto::PeerForm::agent(), &address, &line,
                                       &problem))
        return "";
    switch (problem) {
        case PeerProblem::NoHost:
            return "no host in agent " + agent;
        case PeerProblem::Unclosed:
            return "unclosed [ in agent " + agent;
        case PeerProblem::UnbracketedIpv6:
            return "agent " + agent + ": an IPv6 address goes in brackets, [::1]:161";
        case PeerProblem::Ipv6OnIpv4:
            return "agent " + agent + ": " + trellproto::problem_text(problem);
        // Every other kind ends up as a bad port, so a new PeerProblem with another meaning needs
        // its own case.
        default:
            return "bad port in agent " + agent;
    }
}

}  // namespace

bool parse_targets(const std::string& text, std::vector<Target>* targets, std::string* error) {
    std::istringstream in(text);
    std::string raw;
    std::set<std::string> names;
    std::vector<Target> out;
    for (int number = 1; std::getline(in, raw); ++number) {
        if (raw.find('\0') != std::string::npos) {
            // The module reads its parameters as C texts: a NUL would cut
            // the agent short and collect another one.
            *error = "line " + std::to_string(number) + ": a NUL byte in the line";
            return false;
        }
        // A '#' cuts the line wherever it stands, also inside a value: "name=a#b" gives the name
        // "a". Without one, hash is npos and substr keeps the whole line.
        const auto hash = raw.find('#');
        // Splitting at white space means that a value cannot hold a blank, and that the '\r' of a
        // CRLF line end disappears.
        std::istringstream words(raw.substr(0, hash));
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        if (fields.empty()) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        Target t;
        t.line = number;
        t.agent = fields[0];
        // Catches a line whose agent was forgotten, such as "name=lab", before the text is tried
        // as an address.
        if (t.agent.find('=') != std::string::npos) {
            *error = where + "the line starts with " + t.agent + ", not an agent";
            return false;
        }
        const std::string problem = agent_problem(t.agent);
        if (!problem.empty()) {
            *error = where + problem;
            return false;
        }
        bool have_name = false, have_file = false, have_security = false;
        for (std::size_t i = 1; i < fields.size(); ++i) {
            const auto eq = fields[i].find('=');
            const std::string key = fields[i].substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : fields[i].substr(eq + 1);
            // The pointer does two jobs: null marks an unknown key, and otherwise it leads to the
            // flag that detects a repeated one.
            bool* seen = key == "name"             ? &have_name
                         : key == "community-file" ? &have_file
                         : key == "security-file"  ? &have_security
                                                   : nullptr;
            if (eq == std::string::npos || seen == nullptr) {
                *error = where + "unknown field " + fields[i] +
                         " (name=LABEL, community-file=PATH or security-file=PATH)";
                return false;
            }
            if (value.empty()) {
                *error = where + key + "= needs a value";
                return false;
            }
            if (*seen) {
                *error = where + key + "= given twice";
                return false;
            }
            // Only the name becomes part of a file name, so the paths have no such limit.
            if (key == "name" && value.size() > kTargetNameLimit) {
                *error =
                    where + "name= is longer than " + std::to_string(kTargetNameLimit) + " octets";
                return false;
            }
            *seen = true;
            (key == "name"             ? t.name
             : key == "community-file" ? t.community_file
                                       : t.security_file) = value;
        }
        if (have_file && have_security) {
            // An SNMPv3 target sends no community.
            *error = where + "community-file= and security-file= exclude each other";
            return false;
        }
        // Names and agents share one set, so "arrayB name=arrayA" collides with a line "arrayA".
        // Labels are compared as written: "host" and "host:161" count as two.
        const std::string label = shard_key(t);
        if (!names.insert(label).second) {
            *error = where + label + " is already listed";
            return false;
        }
        out.push_back(std::move(t));
    }
    *targets = std::move(out);
    return true;
}

// The hash must stay the same across builds and machines, or targets would move between shards.
// The loop takes octets as unsigned char because a negative char would be sign-extended and alter
// the high bits. The multiplication wraps modulo 2^64, as unsigned arithmetic does.
uint64_t fnv1a64(const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool parse_shard(const std::string& text, unsigned* index, unsigned* count) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return false;
    // Only the first '/' splits, so "1/2/3" leaves "2/3" as the count, which all_digits refuses.
    const std::string i = text.substr(0, slash), n = text.substr(slash + 1);
    if (!all_digits(i) || !all_digits(n)) return false;
    const unsigned long iv = std::stoul(i), nv = std::stoul(n);
    // Indices run from 0 to N-1: "0/1" is the whole list, "7/8" the last of eight shards, and
    // "8/8" is refused.
    if (nv < 1 || nv > 65536 || iv >= nv) return false;
    *index = static_cast<unsigned>(iv);
    *count = static_cast<unsigned>(nv);
    return true;
}

std::string shard_key(const Target& target) {
    return target.name.empty() ? target.agent : target.name;
}

// count must not be 0, since it is the divisor; parse_shard guarantees that. Each target has one
// remainder, so the shards 0 to count-1 together hold the list once, without overlap.
std::vector<Target> shard_of(const std::vector<Target>& targets, unsigned index, unsigned count) {
    std::vector<Target> kept;
    for (const auto& t : targets) {
        if (fnv1a64(shard_key(t)) % count == index) kept.push_back(t);
    }
    return kept;
}

}  // namespace trell
