// Rendering of SNMP values as text, shared by the session and the free
// functions of the SNMP service.
#ifndef TRELL_TRELLPROTO_VALUE_TEXT_H
#define TRELL_TRELLPROTO_VALUE_TEXT_H

#include <string>

#include "host/snmp_types.h"

namespace trellproto {

// The value as text: integers, counters, gauges and time ticks in decimal;
// IpAddress dotted; OBJECT IDENTIFIER dotted with a leading dot; OCTET
// STRING as text when printable (valid UTF-8 of characters XML 1.0 allows,
// without control characters), else hex octets joined by ':'.  Exceptions by their names.
std::string render_value(const AsnAny& value);

// True for the exception kinds (noSuchObject, noSuchInstance,
// endOfMibView): a missing cell, not a value.
bool is_exception(const AsnAny& value);

// The constant name of the value's type ("INTEGER", "OCTET STRING", ...,
// "noSuchObject"); "unknown" for a tag it does not know.
const char* type_name(const AsnAny& value);

// `text` escaped for an XML attribute value: & < > " and ' as named
// references, every octet XML cannot carry as '?' (xmltext::escape).
std::string escape_attribute(const std::string& text);

}  // namespace trellproto

#endif
