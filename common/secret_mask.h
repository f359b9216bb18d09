// Masking of secrets for log lines and documents.
#ifndef VORLAN_COMMON_SECRET_MASK_H
#define VORLAN_COMMON_SECRET_MASK_H

#include <string>

namespace vorlan {

// One asterisk per character of `secret`.
inline std::string mask_secret(const std::string& secret) {
    return std::string(secret.size(), '*');
}

}  // namespace vorlan

#endif
