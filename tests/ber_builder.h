// Building SNMP datagrams byte by byte for the receiver's tests.
#ifndef VORLAN_TESTS_BER_BUILDER_H
#define VORLAN_TESTS_BER_BUILDER_H

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace ber {

using Bytes = std::vector<unsigned char>;

// A type-length-value of `tag` around `value`: the short length form below
// 128 bytes, the one- and two-byte long forms above.
inline Bytes tlv(unsigned char tag, const Bytes& value) {
    Bytes out{tag};
    if (value.size() < 128) {
        out.push_back(static_cast<unsigned char>(value.size()));
    } else if (value.size() < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(value.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(value.size() >> 8));
        out.push_back(static_cast<unsigned char>(value.size() & 0xFF));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The parts one after another.
inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An OID's contents; every sub-identifier after the first two below 128.
inline Bytes oid(const std::vector<unsigned>& parts) {
    Bytes out{static_cast<unsigned char>(parts[0] * 40 + parts[1])};
    for (std::size_t i = 2; i < parts.size(); ++i)
        out.push_back(static_cast<unsigned char>(parts[i]));
    return out;
}

}  // namespace ber

#endif
