/*
 * Decides which octets an XML document can carry and rewrites the others. Decoding is layered: one
 * function reads a UTF-8 sequence, the next also demands an XML character, and the checking and
 * escaping loops advance by the length it returns. A length of 0 means nothing usable starts here,
 * so each loop must handle it before moving on.
 */
#include "common/xml_text.h"

namespace xmltext {

bool is_xml_char(uint32_t cp) {
    if (cp == 0x09 || cp == 0x0A || cp == 0x0D) return true;
    if (cp >= 0x20 && cp <= 0xD7FF) return true;
    if (cp >= 0xE000 && cp <= 0xFFFD) return true;
    return cp >= 0x10000 && cp <= 0x10FFFF;
}

std::size_t utf8_char_length(const uint8_t* p, std::size_t n, uint32_t* cp_out) {
    if (n == 0) return 0;
    const uint8_t c = p[0];
    std::size_t length;
    uint32_t cp;
    if (c < 0x80) {
        length = 1;
        cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        cp = c & 0x07;
    } else {
        return 0;  // a continuation octet, C0/C1 (overlong) or F5-FF
    }
    // Checked before the loop below, which reads up to p[length - 1].
    if (length > n) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        // Each continuation octet adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Overlong forms: the shortest encoding is the only valid one.
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 9F BF decodes to 0x7FF, below the 0x800 that needs three octets, and is refused.
    if (cp < kMinimum[length]) return 0;
    // Surrogates and code points past U+10FFFF are not characters at all.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    if (cp_out != nullptr) *cp_out = cp;
    return length;
}

std::size_t xml_char_length(const uint8_t* p, std::size_t n, uint32_t* cp_out) {
    uint32_t cp = 0;
    // Decodes into a local, so *cp_out stays untouched when the character is valid UTF-8 but not
    // allowed in XML.
    const std::size_t length = utf8_char_length(p, n, &cp);
    if (length == 0 || !is_xml_char(cp)) return 0;
    if (cp_out != nullptr) *cp_out = cp;
    return length;
}

bool is_xml_text(const uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::size_t length = xml_char_length(p + i, n - i);
        // Without this exit a length of 0 would keep the loop on the same octet forever.
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool is_xml_text(const std::string& text) {
    return is_xml_text(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string escape(const std::string& text, References refs) {
    const bool named = refs == References::Named;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const std::size_t length = xml_char_length(p + i, n - i);
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Markup characters are all single octets, so longer sequences are copied whole.
        if (length > 1) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        const char c = text[i++];
        switch (c) {
            case '&':
                out += named ? "&amp;" : "&#38;";
                break;
            case '<':
                out += named ? "&lt;" : "&#60;";
                break;
            case '>':
                out += named ? "&gt;" : "&#62;";
                break;
            case '"':
                out += named ? "&quot;" : "&#34;";
                break;
            case '\'':
                out += named ? "&apos;" : "'";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace xmltext

void escape_xml(std::string& text) {
    // Must run once per text: a second pass would turn "&#38;" into "&#38;#38;".
    text = xmltext::escape(text, xmltext::References::Numeric);
}
