// The one place text becomes HTML: every value that came from an agent, a
// document, the trap log or the index goes through html_text before it is
// written into a page.
#ifndef TRELL_WEB_WEB_HTML_H
#define TRELL_WEB_WEB_HTML_H

#include <map>
#include <string>

namespace trell {

// `text` safe inside an element or a quoted attribute value: & < > " '
// become references, octets that are no character become '?'.
std::string html_text(const std::string& text);

// `text` percent-encoded for a query parameter's value (RFC 3986 unreserved
// characters stay as they are).
std::string url_part(const std::string& text);

// The page around `body`: the title, the built-in style sheet and script,
// and the navigation bar.  `title` is escaped here; `body` is HTML.
std::string html_page(const std::string& title, const std::string& body);

}  // namespace trell

#endif
