/*
 * Turns bytes into hexadecimal text and back, and takes SHA-256 digests through OpenSSL's
 * EVP_Digest, reporting failure as an empty string or false.
 */
#include "platform/store/hex_text.h"

#include <openssl/evp.h>

#include <cstring>

namespace trellcollect {

std::string hex_text(const void* bytes, std::size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: byte 0x3a gives 3 (0x3a >> 4), then a (0x3a & 15 = 10).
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

bool sha256_bytes(const void* data, std::size_t n, unsigned char out[32]) {
    unsigned int size = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    // The digest is made in md, so on failure the caller's out is left untouched.
    if (EVP_Digest(data, n, md, &size, EVP_sha256(), nullptr) != 1 || size != 32) return false;
    std::memcpy(out, md, 32);
    return true;
}

bool hex_bytes(const std::string& hex, std::string* out) {
    out->clear();
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // An even length keeps hex[i + 1] in range below; empty text passes and gives no bytes.
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        // Drops the bytes already decoded: 0fzz pushes 15, then fails at z and leaves *out empty.
        if (hi < 0 || lo < 0) {
            out->clear();
            return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

}  // namespace trellcollect
