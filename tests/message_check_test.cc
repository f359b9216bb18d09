// What trell consume takes from the stream and what it refuses: documents
// checked against the kind their subject and headers claim, trap-log lines
// against the two forms the trap log writes.
#include "platform/trell/publish/message_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/store/store_index_reader.h"
#include "platform/store/trap_log.h"

namespace {

// Reads the bytes unchanged. A file that can't be opened gives an empty string rather than an
// error, so the callers' later expectations have to catch it.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(TRELL_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A trap's document as the module writes it.
const std::string kTrapDocument =
    "<QOR_SW ipaddress=\"192.0.2.7\" community=\"******\" wwn=\"unknown\" >\n"
    "\t<QOR_SW_TRAP  trapOid=\".1.3.6.1.4.1.232.0.11002\" genericTrap=\"6\" "
    "specificTrap=\"11002\" timeStamp=\"5\" trapLen=\"1\" trapName=\"x\" "
    "trapExpectedParameters=\"1\" mib=\"M\" >\n"
    "\t\t<QOR_TRAP_DESCRIPTION>\nsomething\n\t\t</QOR_TRAP_DESCRIPTION>\n"
    "\t\t<TRAP_PARAMETER type=\"INTEGER\" ifIndex=\"3\" />\n"
    "\t</QOR_SW_TRAP>\n</QOR_SW>\n";

// The third field is the index kind: empty claims an array's document, kTrapIndexKind a trap's.
// Both constants are claims that pass with their own document, and the tests change copies of
// them.
const trell::DocumentClaim kArray{"QOR", "QOR", "", "QOR-192.0.2.7-QOR1-20270101T000000Z.xml"};
const trell::DocumentClaim kTrap{"cisco", "cisco", trell::kTrapIndexKind,
                                 "traps/2027010100/3f/cisco-192.0.2.7-20270101T000000Z.xml"};

trell::DocumentClaim with_path(trell::DocumentClaim claim, const std::string& path) {
    claim.path = path;
    return claim;
}

TEST(MessageCheck, DocumentsOfTheKindTheyClaimAreTaken) {
    const std::string array = golden("demo-QOR1.xml");
    // Stops the test here when the golden file is missing or holds something else, before the
    // cases below fail for a less obvious reason.
    ASSERT_NE(array.find("<QOR_ARRAY"), std::string::npos);
    struct Case {
        const char* what;
        trell::DocumentClaim claim;
        // A reference is enough because both documents outlive the table. The refusal test below
        // stores strings by value, since many of its documents are temporaries.
        const std::string& data;
    };
    const Case cases[] = {
        {"an array's", kArray, array},
        {"an array's without a path", with_path(kArray, ""), array},
        {"a trap's in its shard", kTrap, kTrapDocument},
        {"a trap's with a plain name", with_path(kTrap, "cisco-192.0.2.7.xml"), kTrapDocument},
    };
    // An empty string means the document is taken; otherwise the string is the reason for refusing
    // it.
    for (const auto& c : cases) EXPECT_EQ(trell::document_refusal(c.claim, c.data), "") << c.what;
}

TEST(MessageCheck, DocumentsThatAreNotWhatTheyClaimAreRefused) {
    const std::string array = golden("demo-QOR1.xml");
    std::string with_nul = array;
    with_nul.insert(with_nul.size() / 2, 1, '\0');
    std::string binary;
    // Bytes that look random but are the same on each run: 13, 180, 91 and so on. As 167 is odd,
    // the 512 steps hit each of the 256 byte values twice, NUL included.
    for (int i = 0; i < 512; ++i) binary += static_cast<char>((i * 167 + 13) & 0xff);
    trell::DocumentClaim other_subject = kArray;
    other_subject.subject_kind = "cisco";
    trell::DocumentClaim unknown_kind = kArray;
    unknown_kind.index_kind = "array";
    trell::DocumentClaim array_as_trap = kArray;
    array_as_trap.index_kind = trell::kTrapIndexKind;
    trell::DocumentClaim trap_as_array = kTrap;
    trap_as_array.index_kind = "";
    // The shard path of kTrap is itself refused for an array's document. A plain name is allowed
    // for both kinds, so the root element is left as the one thing wrong with this case.
    trap_as_array.path = "cisco-192.0.2.7.xml";
    struct Case {
        const char* what;
        trell::DocumentClaim claim;
        std::string data;
        const char* why;  // what the refusal says
    };
    // The first rows spoil the document under a good claim, the middle ones set claim and document
    // at odds, and the last five change just the path. A path is judged by the claim too: the
    // traps/ shard that is taken for a trap's document is refused for an array's.
    const Case cases[] = {
        {"no XML", kArray, "hello, store", "not a well-formed document"},
        {"nothing", kArray, "", "not a well-formed document"},
        {"binary", kArray, binary, "not a well-formed document"},
        {"cut short", kArray, array.substr(0, array.size() / 2), "not a well-formed document"},
        {"a NUL inside", kArray, with_nul, "not a well-formed document"},
        {"two roots", kArray, array + array, "not a well-formed document"},
        {"another root", kArray, "<html><body/></html>", "root html, not QOR_ARRAY"},
        {"a trap's sent as an array's", trap_as_array, kTrapDocument,
         "root QOR_SW, not QOR_ARRAY: a trap's document sent as an array's"},
        {"an array's sent as a trap's", array_as_trap, array,
         "root QOR_ARRAY, not QOR_SW: an array's document sent as a trap's"},
        {"a subject of another kind", other_subject, array, "the subject's kind"},
        {"an index kind no document has", unknown_kind, array, "an index kind no document has"},
        {"a path up", with_path(kArray, "../../etc/QOR.xml"), array, "a path the store"},
        {"a hidden name", with_path(kArray, ".QOR.xml"), array, "a path the store"},
        {"not .xml", with_path(kArray, "QOR.txt"), array, "a path the store"},
        {"a shard of the array's", with_path(kArray, "traps/2027010100/3f/QOR.xml"), array,
         "a path outside the directory of an array's documents"},
        {"a trap's in another directory", with_path(kTrap, "latest/2027010100/3f/cisco.xml"),
         kTrapDocument, "a path outside the directory of a trap's documents"},
    };
    for (const auto& c : cases) {
        const std::string why = trell::document_refusal(c.claim, c.data);
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        // The reason has to fit on one line, even for documents that are full of line feeds or
        // arbitrary bytes.
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.what << ": " << why;
    }
}

// The lines come from the trap log's own writers, so a change to their form that the check does
// not follow fails here. They cover a trap with a document, one without, one not kept, and a line
// of repeats, which names the first trap's id and a count of 4.
TEST(MessageCheck, TrapLogLinesAreTakenAsTheLogWritesThem) {
    trell::TrapLogEntry e;
    e.time = std::chrono::system_clock::now();
    e.sender = "192.0.2.7";
    e.port = 1162;
    e.community = "public";
    e.trap_oid = ".1.3.6.1.6.3.1.1.5.3";
    e.bindings.push_back({".1.3.6.1.2.1.2.2.1.1.7", "INTEGER", "7"});
    e.document = "traps/2027010100/3f/cisco-192.0.2.7.xml";
    trell::TrapLogEntry unknown = e, refused = e;
    unknown.document.clear();
    refused.kept = false;
    for (const auto& line :
         {trell::trap_log_line(e, "r1-1"), trell::trap_log_line(unknown, "r1-2"),
          trell::trap_log_line(refused, "r1-3"), trell::repeats_line("r1-1", 4, e.time)}) {
        // The writers end a line with a line feed, and the check refuses more than one line, so
        // the last character is cut off.
        const std::string one = line.substr(0, line.size() - 1);  // as sent: no line end
        EXPECT_EQ(trell::trap_line_refusal(one), "") << one;
    }
}

TEST(MessageCheck, LinesThatAreNoTrapLogLineAreRefused) {
    const std::string trap =
        "{\"id\":\"r1-1\",\"time\":\"2027-01-01T00:00:00.000Z\",\"sender\":\"192.0.2.7\","
        "\"port\":1162,\"trap_oid\":\".1.3\",\"bindings\":[]}";
    // The unspoiled line must pass first; otherwise the cases built from it could be refused for a
    // reason other than the one they add.
    ASSERT_EQ(trell::trap_line_refusal(trap), "");
    // The fields every trap has but its id.
    const std::string fields = R"("time":"t","sender":"s","trap_oid":"o")";
    ASSERT_EQ(trell::trap_line_refusal(R"({"id":"i",)" + fields + "}"), "");
    std::string nul = trap;
    // Offset 10 falls between the dash and the last digit of the id r1-1, so the NUL sits inside a
    // string value and the JSON around it stays intact.
    nul.insert(10, 1, '\0');
    struct Case {
        const char* what;
        std::string line;
        const char* why;
    };
    // The rows go from text that is not one JSON object to objects with fields missing or of the
    // wrong type. Even optional fields such as port, bindings, refused and uptime are checked once
    // present. The last two rows carry repeat_of, so they are judged as repeats, which need a
    // numeric count, and not as traps.
    const Case cases[] = {
        {"not JSON", "hello, log", "not one JSON object"},
        {"nothing", "", "not one JSON object"},
        {"an array", "[" + trap + "]", "not one JSON object"},
        {"a string", "\"x\"", "not one JSON object"},
        {"two objects", trap + trap, "not one JSON object"},
        {"two objects apart", trap + " " + trap, "not one JSON object"},
        {"two lines", trap + "\n" + trap, "more than one line"},
        {"a space first", " " + trap, "not one JSON object"},
        {"cut short", trap.substr(0, trap.size() - 1), "not one JSON object"},
        {"a NUL inside", nul, "a NUL in the line"},
        {"ill-formed UTF-8", "{\"id\":\"\xff\xfe\"," + fields + "}", "not one JSON object"},
        {"an object of no trap", R"({"hello":"world"})", "not a trap"},
        {"no id", "{" + fields + "}", "not a trap"},
        {"no sender", R"({"id":"i","time":"t","trap_oid":"o"})", "not a trap"},
        {"a number for a text", R"({"id":"i","time":"t","sender":7,"trap_oid":"o"})", "not a trap"},
        {"a text for a port", R"({"id":"i",)" + fields + R"(,"port":"162"})", "not a trap"},
        {"bindings of no binding", R"({"id":"i",)" + fields + R"(,"bindings":[1]})", "not a trap"},
        {"a text for refused", R"({"id":"i",)" + fields + R"(,"refused":"yes"})", "not a trap"},
        {"a negative uptime", R"({"id":"i",)" + fields + R"(,"uptime":-1})", "not a trap"},
        {"repeats of no count", R"({"time":"t","repeat_of":"i"})", "not a trap's repeats"},
        {"repeats of a text count", R"({"time":"t","repeat_of":"i","repeats":"4"})",
         "not a trap's repeats"},
    };
    for (const auto& c : cases) {
        const std::string why = trell::trap_line_refusal(c.line);
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
}

}  // namespace
