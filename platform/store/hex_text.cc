#include "platform/store/hex_text.h"

#include <openssl/evp.h>

namespace trellcollect {

std::string hex_text(const void* bytes, std::size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[b[i] >> 4];
        out += kDigits[b[i] & 15];
    }
    return out;
}

std::string sha256_hex(const void* data, std::size_t n) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data, n, md, &size, EVP_sha256(), nullptr) != 1) return "";
    return hex_text(md, size);
}

}  // namespace trellcollect
