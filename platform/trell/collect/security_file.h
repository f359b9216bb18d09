// SNMPv3 credentials for collection: a private security file, and what
// the command line adds to it.
#ifndef TRELL_COLLECT_SECURITY_FILE_H
#define TRELL_COLLECT_SECURITY_FILE_H

#include <string>

#include "platform/trellproto/settings.h"

namespace trell {

struct CollectOptions;

// Reads the security file `path`: a secret file (neither its group nor
// others may read it) of at most 64 KiB with one setting a line,
//   key = value
// where key is user, level, auth-protocol, auth-passphrase, priv-protocol,
// priv-passphrase, engine-id or context (what snmpwalk's -u, -l, -a, -A,
// -x, -X, -e and -n give).  The value is the rest of the line without the
// blanks around it; blank lines and lines starting with '#' are skipped.
// False with one line in *why naming the file (and the line); a passphrase
// never appears in it.
bool read_security_file(const std::string& path, trellproto::Settings::Security* security,
                        std::string* why);

// The credentials of the command: its --security-file (if any), with each
// of -u, -l, -a, -A, -x, -X, -e and -n given replacing the file's.  False
// with the reason in *why.
bool command_security(const CollectOptions& options, trellproto::Settings::Security* security,
                      std::string* why);

// True when the command gives any SNMPv3 option (-u ... -n or
// --security-file).
bool has_security_options(const CollectOptions& options);

}  // namespace trell

#endif
