// Scripted agent answers through a whole Configuration: objects of every
// SNMP type, in any order, with holes, in and around the catalogued tables,
// and requests that get no answer, an empty answer or another object.
//
// Input, front to back:
//   a count (low 3 bits) of request numbers (two octets each) that get no
//   answer; the same for requests answered with no bindings; the same for
//   GETNEXT requests answered with another object (two octets of request
//   number, then an object name as below); a count (low 2 bits) of session
//   opens (one octet each) that fail; the same for OID texts
//   (formatObjectId calls, two octets each) that come back null;
//   then objects until the input ends: a name and a value.
// A name is one octet choosing the place (a catalogued table's column, the
// agent status object, or anywhere under the vendor tree) and its numbers;
// a value is one octet choosing the type and its contents.
//
// Each input runs twice, with two communities of the same length: the
// documents and the log must not change.  Every document must be ended
// exactly once, every committed one must parse as XML, and the request
// count stays within what the walks may send.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mib/table_catalogue.h"
#include "module/vorlan.h"
#include "tests/fakes/fakes.h"

namespace {

using fuzz_support::Reader;

const uint8_t kTypes[] = {
    ASNTYPE_INTEGER32,        ASNTYPE_BITS,         ASNTYPE_OCTETSTRING,    ASNTYPE_NULL,
    ASNTYPE_OBJECTIDENTIFIER, ASNTYPE_SEQUENCE,     ASNTYPE_IPADDRESS,      ASNTYPE_COUNTER32,
    ASNTYPE_GAUGE32,          ASNTYPE_TIMETICKS,    ASNTYPE_OPAQUE,         ASNTYPE_COUNTER64,
    ASNTYPE_UNSIGNED32,       ASNTYPE_NOSUCHOBJECT, ASNTYPE_NOSUCHINSTANCE, ASNTYPE_ENDOFMIBVIEW,
};

std::string numbers(Reader& in, std::size_t most) {
    std::string out;
    const std::size_t n = in.u8() % (most + 1);
    for (std::size_t i = 0; i < n; ++i) out += "." + std::to_string(in.u8());
    return out;
}

std::string object_name(Reader& in) {
    const uint8_t place = in.u8();
    const int tables = tableCatalogueLength;
    if (place < 2 * tables) {
        // A column of a catalogued table (or a number beside its columns),
        // then the instance.
        const MibTableSpec& t = tableCatalogue[place % tables];
        const uint8_t column = in.u8();
        std::string number;
        if (column < 2 * t.columnCount) {
            const char* column_text = t.columns[column % t.columnCount];
            const char* colon = std::strchr(column_text, ':');
            number = colon != nullptr ? colon + 1 : "0";
        } else {
            number = std::to_string(column);
        }
        return std::string(t.entryOid) + "." + number + numbers(in, 4);
    }
    if (place < 2 * tables + 8) return ".1.3.6.1.4.1.232.16.1.3.0";
    if (place < 2 * tables + 16) {
        return ".1.3.6.1.4.1.232.16.2.2.1.1.3" + numbers(in, 3);  // the model column
    }
    return ".1.3.6.1.4.1.232" + numbers(in, 8);
}

fakes::Value value(Reader& in) {
    const uint8_t kind = in.u8();
    fakes::Value v;
    v.type = kTypes[kind % sizeof kTypes];
    switch (v.type) {
        case ASNTYPE_OCTETSTRING:
        case ASNTYPE_BITS:
        case ASNTYPE_OPAQUE:
        case ASNTYPE_IPADDRESS:
            v.octets = in.bytes(in.u8() % 48);
            break;
        case ASNTYPE_OBJECTIDENTIFIER: {
            const std::size_t n = in.u8() % 12;
            for (std::size_t i = 0; i < n; ++i) v.oid.push_back(in.u32());
            break;
        }
        case ASNTYPE_COUNTER64:
            v.number = static_cast<int64_t>(uint64_t(in.u32()) << 32 | in.u32());
            break;
        default:
            // Small numbers are common, so that model codes and statuses
            // come out often.
            v.number = kind >= 128 ? static_cast<int32_t>(in.u32()) : in.u8() % 12;
    }
    return v;
}

struct Script {
    fakes::Agent agent;
};

Script read_script(Reader& in) {
    Script s;
    for (int n = in.u8() % 8; n > 0; --n) s.agent.fail_requests.insert(in.u16());
    for (int n = in.u8() % 8; n > 0; --n) s.agent.empty_answer.insert(in.u16());
    for (int n = in.u8() % 8; n > 0; --n) {
        const int number = in.u16();
        s.agent.next_override[number] = object_name(in);
    }
    for (int n = in.u8() % 4; n > 0; --n) s.agent.fail_opens.insert(in.u8());
    for (int n = in.u8() % 4; n > 0; --n) s.agent.null_oid_text.insert(in.u16());
    while (!in.empty()) {
        const std::string name = object_name(in);
        s.agent.objects[fakes::parse_oid(name)] = value(in);
    }
    return s;
}

std::string run(const Script& script, const char* community) {
    fakes::reset();
    fakes::agent() = script.agent;
    std::string address = "address=192.0.2.7";
    std::string secret = std::string("read_community=") + community;
    char* params[] = {&address[0], &secret[0]};
    if (!Init()) fuzz_support::fail("Init failed");
    Configuration(params, 2);
    Fini();
    fuzz_support::check_request_bound(fuzz_support::check_documents(), tableCatalogueLength);
    return fuzz_support::outcome();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const Script script = read_script(in);
    const std::string first = run(script, "s3cr3t-word");
    const std::string second = run(script, "QQQQQQQQQQQ");
    if (first != second) {
        fuzz_support::fail("the community changed the documents or the log",
                           first + "\n----\n" + second);
    }
    return 0;
}
