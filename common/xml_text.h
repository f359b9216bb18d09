// Text that goes into an XML document: which octets XML 1.0 can carry, and
// escaping for attribute values.  Shared by the module's writers and the
// host's value rendering, so that every document is judged by one rule.  The
// UTF-8 decoding it rests on also serves the JSON log.
#ifndef VORLAN_COMMON_XML_TEXT_H
#define VORLAN_COMMON_XML_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace xmltext {

// The length of the well-formed UTF-8 sequence at `p` (at most `n` octets):
// 1 to 4, the character going to `*cp` when not null; 0 for a stray or
// truncated sequence, an overlong form, a surrogate or a code point past
// U+10FFFF.
std::size_t utf8_char_length(const uint8_t* p, std::size_t n, uint32_t* cp = nullptr);

// True when code point `cp` is a character of XML 1.0: tab, LF, CR,
// U+0020-U+D7FF, U+E000-U+FFFD and U+10000-U+10FFFF.
bool is_xml_char(uint32_t cp);

// The length of the well-formed UTF-8 sequence at `p` (at most `n` octets)
// when it encodes a character XML 1.0 allows; 0 otherwise (a stray or
// truncated sequence, an overlong form, a surrogate, a control other than
// tab/LF/CR, U+FFFE, U+FFFF).  The character goes to `*cp` when not null.
std::size_t xml_char_length(const uint8_t* p, std::size_t n, uint32_t* cp = nullptr);

// True when the `n` octets at `p` are valid UTF-8 made only of characters
// XML 1.0 allows; such octets may be written into a document as they are.
bool is_xml_text(const uint8_t* p, std::size_t n);
bool is_xml_text(const std::string& text);

// How markup characters are written by escape().
enum class References {
    Numeric,  // & < > " as &#38; &#60; &#62; &#34;; the apostrophe as it is
    Named,    // & < > " ' as &amp; &lt; &gt; &quot; &apos;
};

// The octet that stands for every octet XML cannot carry.
constexpr char kReplacement = '?';

// `text` made safe for a double-quoted attribute value: the markup
// characters become references as `refs` says, and every octet that is not
// part of a character XML 1.0 allows (see xml_char_length) becomes
// kReplacement, one for each such octet.  Valid text is otherwise unchanged.
std::string escape(const std::string& text, References refs);

}  // namespace xmltext

// Rewrites `text` in place as xmltext::escape(text, References::Numeric):
// '&', '<', '>' and '"' become "&#38;", "&#60;", "&#62;" and "&#34;", each
// input character at most once, and octets XML cannot carry become '?'.
void escape_xml(std::string& text);

#endif
