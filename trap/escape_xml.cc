#include "trap/escape_xml.h"

void escape_xml(std::string& text) {
    // The ampersand goes first, and each search resumes after the start of
    // the replacement just made, so no replacement is escaped again.
    static const struct {
        char c;
        const char* replacement;
    } kReplacements[] = {{'&', "&#38;"}, {'<', "&#60;"}, {'>', "&#62;"}, {'"', "&#34;"}};
    for (const auto& r : kReplacements) {
        std::string::size_type pos = text.find(r.c);
        while (pos != std::string::npos) {
            text.replace(pos, 1, r.replacement);
            pos = text.find(r.c, pos + 1);
        }
    }
}
