// Escaping of outside text for an XML attribute value.
#ifndef VORLAN_TRAP_ESCAPE_XML_H
#define VORLAN_TRAP_ESCAPE_XML_H

#include <string>

// Rewrites `text` in place: '&', '<', '>' and '"' become "&#38;", "&#60;",
// "&#62;" and "&#34;".  Each character of the input is replaced at most
// once; the text grows as needed.
void escape_xml(std::string& text);

#endif
