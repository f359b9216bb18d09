/*
 * Builds one set of SNMPv3 credentials out of a key = value file and the command line.
 * read_security_file parses the file into a local record and hands it over after the last line has
 * been accepted. command_security starts from that record, or from a default one without a file,
 * and lays the non-empty options over it. Both leave the caller's record untouched on failure, and
 * an empty text means "not given" throughout.
 */
#include "platform/trell/collect/security_file.h"

#include <set>
#include <sstream>

#include "platform/trell/commands.h"
#include "platform/trell/input_file.h"
#include "platform/trellproto/usm.h"

namespace trell {

namespace {

// '\r' counts as a blank, so a file with CRLF line ends parses like one with LF.
std::string trimmed(const std::string& text) {
    const char* blank = " \t\r";
    const auto first = text.find_first_not_of(blank);
    // For a text of blanks alone, first is npos, and substr would throw std::out_of_range.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Why the value `value` of `key` cannot be used, or "".
std::string value_problem(const std::string& key, const std::string& value) {
    // parse_security_level gives 0 for a text that names no level.
    if (key == "level" && trellproto::parse_security_level(value) == 0)
        return "level must be noAuthNoPriv, authNoPriv or authPriv, not " + value;
    if (key == "auth-protocol" && !trellproto::known_auth_protocol(value))
        return "unknown auth-protocol " + value + " (MD5, SHA, SHA-224, SHA-256, SHA-384, SHA-512)";
    if (key == "priv-protocol" && !trellproto::known_priv_protocol(value))
        return "unknown priv-protocol " + value + " (DES, AES, AES-192, AES-256)";
    // Other keys have no fixed set of values. The messages above quote the value, so a check added
    // for a passphrase must word its message without it.
    return "";
}

}  // namespace

bool read_security_file(const std::string& path, trellproto::Settings::Security* security,
                        std::string* why) {
    FileRules rules;
    rules.limit = kCommunityFileLimit;
    rules.secret = true;
    std::string text;
    if (!read_input_file(path, "security file", rules, &text, why)) return false;
    trellproto::Settings::Security out;
    std::set<std::string> seen;
    std::istringstream in(text);
    std::string line;
    // The count goes up on skipped lines too, so the number matches what an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where =
            "security file " + path + ": line " + std::to_string(number) + ": ";
        const std::string content = trimmed(line);
        // A '#' further along the line belongs to the value, so a passphrase may contain one.
        if (content.empty() || content[0] == '#') continue;
        // The first '=' splits: "context = a=b" gives the key "context" and the value "a=b".
        const auto eq = content.find('=');
        const std::string key = trimmed(content.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : trimmed(content.substr(eq + 1));
        // "level" has no entry here because it is stored as a number; the test below tells it from
        // an unknown key.
        std::string* field = key == "user"              ? &out.name
                             : key == "auth-protocol"   ? &out.auth_protocol
                             : key == "auth-passphrase" ? &out.auth_passphrase
                             : key == "priv-protocol"   ? &out.priv_protocol
                             : key == "priv-passphrase" ? &out.priv_passphrase
                             : key == "engine-id"       ? &out.engine_id
                             : key == "context"         ? &out.context
                                                        : nullptr;
        // The message describes the expected form and does not quote the line, which could hold a
        // passphrase.
        if (eq == std::string::npos || (field == nullptr && key != "level")) {
            *why = where +
                   "not key = value with a key of user, level, auth-protocol, "
                   "auth-passphrase, priv-protocol, priv-passphrase, engine-id, context";
            return false;
        }
        if (!seen.insert(key).second) {
            *why = where + key + " given twice";
            return false;
        }
        // An empty value would look like a missing key to command_security.
        if (value.empty()) {
            *why = where + key + " needs a value";
            return false;
        }
        const std::string problem = value_problem(key, value);
        if (!problem.empty()) {
            *why = where + problem;
            return false;
        }
        if (field != nullptr) {
            *field = value;
        } else {
            // A null field means the key is "level" by now, and value_problem has already refused
            // a text that parses to 0.
            out.level = trellproto::parse_security_level(value);
        }
    }
    *security = std::move(out);
    return true;
}

bool has_security_options(const CollectOptions& options) {
    const auto& s = options.security;
    return !options.security_file.empty() || !s.name.empty() || !options.security_level.empty() ||
           !s.auth_protocol.empty() || !s.auth_passphrase.empty() || !s.priv_protocol.empty() ||
           !s.priv_passphrase.empty() || !s.engine_id.empty() || !s.context.empty();
}

bool command_security(const CollectOptions& options, trellproto::Settings::Security* security,
                      std::string* why) {
    trellproto::Settings::Security out;
    if (!options.security_file.empty() && !read_security_file(options.security_file, &out, why))
        return false;
    const auto& given = options.security;
    for (auto field :
         {&trellproto::Settings::Security::name, &trellproto::Settings::Security::auth_protocol,
          &trellproto::Settings::Security::auth_passphrase,
          &trellproto::Settings::Security::priv_protocol,
          &trellproto::Settings::Security::priv_passphrase,
          &trellproto::Settings::Security::engine_id, &trellproto::Settings::Security::context}) {
        // An empty option cannot clear the file's setting: with "user = ops" in the file, -u ""
        // still leaves "ops".
        if (!(given.*field).empty()) out.*field = given.*field;
    }
    // The option's level is kept as text beside the other fields, so it is merged apart from the
    // loop.
    if (!options.security_level.empty())
        out.level = trellproto::parse_security_level(options.security_level);
    *security = std::move(out);
    return true;
}

}  // namespace trell
