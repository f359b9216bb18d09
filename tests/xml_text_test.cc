// The XML text rules shared by every document writer.
#include "common/xml_text.h"

#include <gtest/gtest.h>

#include "platform/trellproto/value_text.h"
#include "tests/test_support.h"

namespace {

// Pins down which octet strings count as XML text and what escaping and rendering make of the
// others. One table of labelled strings feeds both the judgement of is_xml_text and the check that
// escaped output passes that same judgement and parses as an attribute value. The remaining tests
// carry their own tables with exact expected results. The label names a failing row whose octets
// may not be printable.
struct TextCase {
    const char* label;
    std::string octets;
    bool xml_text;
};

// Two rows depend on how C++ reads literals. The NUL row passes its length, as the string would
// otherwise end after the a and be accepted. The row with U+FFFE inside text is split because a
// hex escape swallows every hex digit after it, here c and d. The surrogate ED A0 80 decodes to
// 0xD000 + 0x20 * 64 = 0xD800, a value UTF-8 does not allow.
const TextCase kTextCases[] = {
    {"empty", "", true},
    {"ASCII", "plain text 123", true},
    {"tab LF CR", "\t\n\r", true},
    {"NUL", std::string("a\0b", 3), false},
    {"C0 control", "a\x01", false},
    {"unit separator", "\x1f", false},
    {"DEL", "\x7f", true},
    {"C1 control U+0085", "\xc2\x85", true},
    {"U+00E9", "\xc3\xa9", true},
    {"U+D7FF", "\xed\x9f\xbf", true},
    {"surrogate U+D800", "\xed\xa0\x80", false},
    {"surrogate U+DFFF", "\xed\xbf\xbf", false},
    {"U+E000", "\xee\x80\x80", true},
    {"U+FFFD", "\xef\xbf\xbd", true},
    {"U+FFFE", "\xef\xbf\xbe", false},
    {"U+FFFF", "\xef\xbf\xbf", false},
    {"U+FFFE inside text",
     "ab\xef\xbf\xbe"
     "cd",
     false},
    {"U+10000", "\xf0\x90\x80\x80", true},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
    {"past U+10FFFF", "\xf4\x90\x80\x80", false},
    {"overlong slash", "\xc0\xaf", false},
    {"overlong three octets", "\xe0\x80\xaf", false},
    {"overlong four octets", "\xf0\x80\x80\xaf", false},
    {"truncated", "\xe2\x82", false},
    {"stray continuation", "\x80", false},
    {"lead without continuation", "\xc3(", false},
    {"FF", "\xff", false},
    {"F5", "\xf5\x80\x80\x80", false},
};

TEST(XmlText, JudgesEveryCase) {
    for (const auto& c : kTextCases) {
        EXPECT_EQ(xmltext::is_xml_text(c.octets), c.xml_text) << c.label;
        // What the rule accepts, a parser accepts inside an attribute value.
        if (c.xml_text) {
            EXPECT_TRUE(testing_support::well_formed_xml(
                "<a v=\"" + xmltext::escape(c.octets, xmltext::References::Numeric) + "\"/>"))
                << c.label;
        }
    }
}

// UTF-8 alone, without the XML rule: what the JSON log keeps as it is.
TEST(XmlText, Utf8SequencesAreMeasured) {
    // Length 0 means no valid sequence at the start. U+FFFE measures 3 here although is_xml_text
    // rejects it, which keeps the two rules apart. For C3 A9 the code point is 3 * 64 + 0x29 =
    // 0xE9.
    const struct {
        const char* label;
        std::string octets;
        std::size_t length;
        uint32_t cp;
    } cases[] = {
        {"ASCII", "a", 1, 'a'},
        {"C0 control", "\x01", 1, 1},
        {"U+00E9", "\xc3\xa9", 2, 0xE9},
        {"U+FFFE", "\xef\xbf\xbe", 3, 0xFFFE},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
        {"surrogate", "\xed\xa0\x80", 0, 0},
        {"overlong", "\xc0\xaf", 0, 0},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
        {"truncated", "\xe2\x82", 0, 0},
        {"continuation", "\xbf", 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(xmltext::utf8_char_length(reinterpret_cast<const uint8_t*>(c.octets.data()),
                                            c.octets.size(), &cp),
                  c.length)
            << c.label;
        if (c.length != 0) {
            EXPECT_EQ(cp, c.cp) << c.label;
        }
    }
}

TEST(XmlText, EscapedTextIsAlwaysXmlText) {
    for (const auto& c : kTextCases) {
        for (auto refs : {xmltext::References::Numeric, xmltext::References::Named}) {
            const std::string out = xmltext::escape(c.octets, refs);
            EXPECT_TRUE(xmltext::is_xml_text(out)) << c.label;
            // Text comes back unchanged exactly when it was XML text with nothing to escape. The
            // apostrophe is in this set although the Numeric style leaves it alone; that works
            // because no row of the table contains one. A row with an apostrophe would need a
            // separate expectation for each style.
            EXPECT_EQ(out == c.octets,
                      c.xml_text && c.octets.find_first_of("&<>\"'") == std::string::npos)
                << c.label;
            EXPECT_TRUE(testing_support::well_formed_xml("<a v=\"" + out + "\"/>")) << c.label;
        }
    }
}

// An unusable sequence yields one question mark per octet, not per character: U+FFFE gives three.
// A valid character before a truncated one is kept, so E2 82 AC E2 82 becomes the first three
// octets and two question marks.
TEST(XmlText, EscapeReplacesEachOctetXmlCannotCarry) {
    const struct {
        std::string in, numeric, named;
    } cases[] = {
        {"a&b", "a&#38;b", "a&amp;b"},
        {"<\">", "&#60;&#34;&#62;", "&lt;&quot;&gt;"},
        {"it's", "it's", "it&apos;s"},
        {"a\x01z", "a?z", "a?z"},
        {"\xef\xbf\xbe", "???", "???"},
        {"\xef\xbf\xbf&", "???&#38;", "???&amp;"},
        {"h\xc3", "h?", "h?"},
        {"\xe2\x82\xac\xe2\x82", "\xe2\x82\xac??", "\xe2\x82\xac??"},
        {"\xc0\xaf<", "??&#60;", "??&lt;"},
        {"\xed\xa0\x80", "???", "???"},
        {"tab\there", "tab\there", "tab\there"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xmltext::escape(c.in, xmltext::References::Numeric), c.numeric) << c.in;
        EXPECT_EQ(xmltext::escape(c.in, xmltext::References::Named), c.named) << c.in;
        EXPECT_EQ(trellproto::escape_attribute(c.in), c.named) << c.in;
        std::string in_place = c.in;
        escape_xml(in_place);
        EXPECT_EQ(in_place, c.numeric) << c.in;
    }
}

// The host's rendering of an octet string: text only for printable XML text.
TEST(XmlText, OctetStringsAreTextOnlyWhenXmlCanCarryThem) {
    // One unsuitable character turns the whole string into hex, so the A before U+FFFF shows as
    // 41. LF, DEL and U+0085 are XML text but not printable, and they become hex too.
    const struct {
        const char* label;
        std::string octets, shown;
    } cases[] = {
        {"ASCII", "plain", "plain"},
        {"U+00FC", "Gr\xc3\xbcn", "Gr\xc3\xbcn"},
        {"U+FFFD", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"U+FFFE", "\xef\xbf\xbe", "EF:BF:BE"},
        {"U+FFFF after text", "A\xef\xbf\xbf", "41:EF:BF:BF"},
        {"surrogate", "\xed\xa0\x80", "ED:A0:80"},
        {"LF", "a\nb", "61:0A:62"},
        {"C1 control", "\xc2\x85", "C2:85"},
        {"DEL", "\x7f", "7F"},
        {"invalid UTF-8", "\xff\xfe", "FF:FE"},
    };
    for (const auto& c : cases) {
        // The value takes a pointer to mutable octets while the case is const, hence the copy. It
        // must outlive the rendering, as the value only points into it.
        std::string storage = c.octets;
        AsnAny value{};
        value.asnType = ASNTYPE_OCTETSTRING;
        value.asnValue.string.stream = reinterpret_cast<uint8_t*>(&storage[0]);
        value.asnValue.string.length = static_cast<uint32_t>(storage.size());
        EXPECT_EQ(trellproto::render_value(value), c.shown) << c.label;
    }
}

}  // namespace
