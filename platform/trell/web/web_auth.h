// The users of trell serve: a private file of "user:hash" lines, the hash
// as crypt(3) makes it (bcrypt "$2b$", yescrypt "$y$", SHA-512 "$6$").
#ifndef TRELL_WEB_WEB_AUTH_H
#define TRELL_WEB_WEB_AUTH_H

#include <map>
#include <string>

namespace trell {

class WebUsers {
  public:
    // Reads `path`: refused (false with *error) when it is not a regular
    // file, when its group or others may read or write it, when a line is
    // not "user:hash" with a hash crypt(3) knows, or when it names nobody.
    // Empty lines and lines starting with '#' are skipped.
    bool load(const std::string& path, std::string* error);

    // True when `user` is listed and `password` matches its hash.  An
    // unknown user's password is hashed as the first listed user's would
    // be (same algorithm, same cost), so that the time taken does not tell
    // who is listed.  Safe from several threads at once.
    bool check(const std::string& user, const std::string& password) const;

  private:
    std::map<std::string, std::string> _hashes;
    std::string _stand_in;  // the first listed user's hash
};

}  // namespace trell

#endif
