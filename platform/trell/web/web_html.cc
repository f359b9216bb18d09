// Escaping and the frame of every page.
#include "platform/trell/web/web_html.h"

#include <cstdio>

#include "common/xml_text.h"

namespace trell {

// Turns plain text into escaped HTML, parameter values into percent-encoding and a finished body
// into a whole page. html_page escapes its title for both places it appears but inserts the body
// untouched, so callers escape what they put there.
std::string html_text(const std::string& text) {
    return xmltext::escape(text, xmltext::References::Named);
}

std::string url_part(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            // Percent sign, two digits and terminator fill hex exactly. Because c is unsigned, an
            // octet such as 0xC3 becomes %C3 and is not sign-extended to a longer number.
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string html_page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           html_text(title) +
           " - trell</title>"
           "<link rel=\"stylesheet\" href=\"/static/trell.css\">"
           "<script src=\"/static/trell.js\" defer></script></head><body>"
           "<nav><a href=\"/\">Fleet</a> <a href=\"/traps\">Traps</a></nav><main>\n<h1>" +
           html_text(title) + "</h1>\n" + body + "</main></body></html>\n";
}

}  // namespace trell
