// The trap record's layout on this host and the trap identifier text.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/xml_text.h"
#include "trap/oid_text.h"

namespace {

// Our 64-bit host keeps the field order and types with 8-byte pointers,
// packed to 4 bytes.
static_assert(sizeof(void*) != 8 || sizeof(AsnObjectIdentifier) == 12, "oid");
// Where pointers are not 8 bytes wide the left operand is already true, so the assertion holds
// there without testing any size.
static_assert(sizeof(void*) != 8 || sizeof(AsnOctetString) == 16, "octets");
static_assert(sizeof(void*) != 8 || sizeof(AsnAny) == 20, "any");
// The 32 bytes are the 12 in front of the value plus the 20 of AsnAny, which agrees with the
// offset of 12 expected for value below.
static_assert(sizeof(void*) != 8 || sizeof(SnmpVarBind) == 32, "binding");
static_assert(sizeof(void*) != 8 || sizeof(SnmpVarBindList) == 12, "list");

// The offsets are running sums of the sizes asserted above: 12 + 16 = 28 for SourceIP, 28 + 16 =
// 44 for genericTrap, 52 + 16 = 68 for timeStamp. The total of 84 is no multiple of 8, so it holds
// only with 4-byte packing.
TEST(TrapRecordLayout, FieldsStandInOrderWithNaturalPointerWidth) {
    if (sizeof(void*) != 8) GTEST_SKIP() << "checked by the 32-bit layout test";
    EXPECT_EQ(offsetof(TrapRecord, enterprise), 0u);
    EXPECT_EQ(offsetof(TrapRecord, AgentIP), 12u);
    EXPECT_EQ(offsetof(TrapRecord, SourceIP), 28u);
    EXPECT_EQ(offsetof(TrapRecord, genericTrap), 44u);
    EXPECT_EQ(offsetof(TrapRecord, specificTrap), 48u);
    EXPECT_EQ(offsetof(TrapRecord, community), 52u);
    EXPECT_EQ(offsetof(TrapRecord, timeStamp), 68u);
    EXPECT_EQ(offsetof(TrapRecord, trap), 72u);
    EXPECT_EQ(sizeof(TrapRecord), 84u);
    EXPECT_EQ(offsetof(AsnAny, asnValue), 4u);
    EXPECT_EQ(offsetof(SnmpVarBind, value), 12u);
}

// Takes the vector by value because the record needs a writable pointer, and the copy outlives the
// call to oid_to_str.
std::string text_of(std::vector<uint32_t> ids) {
    TrapRecord r{};
    r.enterprise.idLength = static_cast<uint32_t>(ids.size());
    // An empty list still gets a non-null pointer, so the null result expected for it has to come
    // from the zero length.
    r.enterprise.ids = ids.empty() ? reinterpret_cast<uint32_t*>(&r) : ids.data();
    char* text = oid_to_str(&r);
    if (text == nullptr) return "<null>";
    std::string out = text;
    // The text belongs to the caller and is released with free, hence the copy into a string
    // first.
    std::free(text);
    return out;
}

// 4294967295 is the largest 32-bit value and takes ten digits, so a row of them exercises the
// longest text a part can have.
TEST(OidToStr, RendersDottedDecimal) {
    const struct {
        std::vector<uint32_t> ids;
        std::string expected;
    } cases[] = {
        {{1, 3, 6, 1, 3, 94}, ".1.3.6.1.3.94"},
        {{0}, ".0"},
        {{4294967295u}, ".4294967295"},
        {{4294967295u, 4294967295u, 0, 4294967295u}, ".4294967295.4294967295.0.4294967295"},
        {{}, "<null>"},
    };
    for (const auto& c : cases) {
        const std::string text = text_of(c.ids);
        EXPECT_EQ(text, c.expected);
        if (text != "<null>") {
            EXPECT_NE(text.back(), '.') << text;
            EXPECT_EQ(text.find(".."), std::string::npos) << text;
        }
    }
}

// "&#38;" must become "&#38;#38;", which shows that inserted text is not scanned again. The
// literal with \x01 is split because the hex escape would otherwise take in the b.
TEST(EscapeXml, ReplacesEachCharacterOnce) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"&", "&#38;"},
        {"<a>", "&#60;a&#62;"},
        {"\"q\"", "&#34;q&#34;"},
        {"&#38;", "&#38;#38;"},
        {"it's", "it's"},
        {"a\x01"
         "b",
         "a?b"},
        {"\xef\xbf\xbe&", "???&#38;"},
        {"\xff<", "?&#60;"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {std::string(300, '"'),
         [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "&#34;";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        escape_xml(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

}  // namespace
