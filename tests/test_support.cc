/*
 * Checks XML text, builds SNMP traps in memory and splits text into lines for the tests. The trap
 * builder gathers names, octets and values in its own containers, and its setters return the
 * builder so that calls can be chained. Only record() points the C record at these containers, so
 * it must come after the last setter. The record it returns holds only until the builder changes
 * or ends.
 */
#include "tests/test_support.h"

#include <libxml/parser.h>

#include <cstring>

namespace testing_support {

bool well_formed_xml(const std::string& text) {
    // Without the recover option libxml2 returns null for text that is not well formed, so the
    // pointer alone is the verdict.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "doc.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return false;
    xmlFreeDoc(doc);
    return true;
}

TrapBuilder::TrapBuilder() {
    // Fields that no setter touches are then zero or null.
    std::memset(&_record, 0, sizeof _record);
}

TrapBuilder& TrapBuilder::enterprise(const std::string& dotted) {
    _enterprise = fakes::parse_oid(dotted);
    return *this;
}
TrapBuilder& TrapBuilder::agent_ip(const std::vector<uint8_t>& octets) {
    _agent = octets;
    return *this;
}
TrapBuilder& TrapBuilder::source_ip(const std::vector<uint8_t>& octets) {
    _source = octets;
    return *this;
}
TrapBuilder& TrapBuilder::community(const std::string& octets) {
    _community = octets;
    return *this;
}
TrapBuilder& TrapBuilder::generic(int value) {
    _record.genericTrap = value;
    return *this;
}
TrapBuilder& TrapBuilder::specific(int value) {
    _record.specificTrap = value;
    return *this;
}
TrapBuilder& TrapBuilder::time_stamp(uint32_t ticks) {
    _record.timeStamp = ticks;
    return *this;
}

TrapBuilder& TrapBuilder::bind_int(const std::string& oid, int32_t value) {
    SnmpVarBind b;
    std::memset(&b, 0, sizeof b);
    _names.push_back(fakes::parse_oid(oid));
    b.value.asnType = ASNTYPE_INTEGER32;
    b.value.asnValue.number = value;
    // An empty text keeps _names, _texts and _bindings in step; without it the text of a later
    // binding would sit at the wrong index.
    _texts.emplace_back();
    _bindings.push_back(b);
    return *this;
}

TrapBuilder& TrapBuilder::bind_text(const std::string& oid, const std::string& value) {
    SnmpVarBind b;
    std::memset(&b, 0, sizeof b);
    _names.push_back(fakes::parse_oid(oid));
    b.value.asnType = ASNTYPE_OCTETSTRING;
    // The stream pointer is not set yet, because a growing _texts may move its strings.
    _texts.push_back(value);
    _bindings.push_back(b);
    return *this;
}

const TrapRecord* TrapBuilder::record() {
    auto octets = [](std::vector<uint8_t>& v) {
        AsnOctetString s;
        s.stream = v.empty() ? nullptr : v.data();
        s.length = static_cast<uint32_t>(v.size());
        s.dynamic = 0;
        return s;
    };
    _record.enterprise.idLength = static_cast<uint32_t>(_enterprise.size());
    _record.enterprise.ids = _enterprise.empty() ? nullptr : _enterprise.data();
    _record.AgentIP = octets(_agent);
    _record.SourceIP = octets(_source);
    // For an empty community this points at the terminating NUL, so unlike the octet fields the
    // stream is not null.
    _record.community.stream = reinterpret_cast<uint8_t*>(&_community[0]);
    _record.community.length = static_cast<uint32_t>(_community.size());
    for (std::size_t i = 0; i < _bindings.size(); ++i) {
        _bindings[i].name.idLength = static_cast<uint32_t>(_names[i].size());
        _bindings[i].name.ids = _names[i].empty() ? nullptr : _names[i].data();
        // Numbers and strings share a union, so setting a stream on an integer binding would
        // overwrite its value.
        if (_bindings[i].value.asnType == ASNTYPE_OCTETSTRING) {
            _bindings[i].value.asnValue.string.stream = reinterpret_cast<uint8_t*>(&_texts[i][0]);
            _bindings[i].value.asnValue.string.length = static_cast<uint32_t>(_texts[i].size());
        }
    }
    _record.trap.list = _bindings.empty() ? nullptr : _bindings.data();
    _record.trap.len = static_cast<uint32_t>(_bindings.size());
    return &_record;
}

// Each line keeps its newline, and a last line without one is kept too: a, newline, b gives two
// lines. An empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return out;
}

}  // namespace testing_support
