// Bytes as lower-case hexadecimal, and the SHA-256 digest in that form.
#ifndef TRELL_STORE_HEX_TEXT_H
#define TRELL_STORE_HEX_TEXT_H

#include <cstddef>
#include <string>

namespace trellcollect {

// Two lower-case hexadecimal digits for each of the `n` bytes at `bytes`.
std::string hex_text(const void* bytes, std::size_t n);
inline std::string hex_text(const std::string& octets) {
    return hex_text(octets.data(), octets.size());
}

// The SHA-256 digest of the `n` bytes at `data` in hex_text's form: 64
// characters, "" only when the digest could not be made.
std::string sha256_hex(const void* data, std::size_t n);
inline std::string sha256_hex(const std::string& data) {
    return sha256_hex(data.data(), data.size());
}

// The SHA-256 digest of the `n` bytes at `data` into out[0..31]; false only
// when it could not be made.
bool sha256_bytes(const void* data, std::size_t n, unsigned char out[32]);

// The bytes of the hexadecimal text `hex` (either case) into *out; false,
// *out cleared, when it is not of pairs of hexadecimal digits.
bool hex_bytes(const std::string& hex, std::string* out);

}  // namespace trellcollect

#endif
