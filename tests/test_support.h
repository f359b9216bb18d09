// Helpers shared by the module's unit tests.
#ifndef VORLAN_TESTS_TEST_SUPPORT_H
#define VORLAN_TESTS_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "tests/fakes/fakes.h"
#include "trap/trap_record.h"

namespace testing_support {

// True when `text` parses as a well-formed XML document.
bool well_formed_xml(const std::string& text);

// A trap record with storage of its own.
class TrapBuilder {
  public:
    TrapBuilder();
    TrapBuilder& enterprise(const std::string& dotted);
    TrapBuilder& agent_ip(const std::vector<uint8_t>& octets);
    TrapBuilder& source_ip(const std::vector<uint8_t>& octets);
    TrapBuilder& community(const std::string& octets);
    TrapBuilder& generic(int value);
    TrapBuilder& specific(int value);
    TrapBuilder& time_stamp(uint32_t ticks);
    // Adds a binding named `oid` with an integer or octet-string value.
    TrapBuilder& bind_int(const std::string& oid, int32_t value);
    TrapBuilder& bind_text(const std::string& oid, const std::string& value);
    // The record; valid while the builder lives and is not changed.
    const TrapRecord* record();

  private:
    std::vector<uint32_t> _enterprise;
    std::vector<uint8_t> _agent, _source;
    std::string _community;
    std::vector<std::vector<uint32_t>> _names;
    std::vector<std::string> _texts;
    std::vector<SnmpVarBind> _bindings;
    TrapRecord _record;
};

// The lines of `text`, each with its line end.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace testing_support

#endif
