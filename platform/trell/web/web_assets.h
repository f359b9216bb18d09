// The style sheet and script of trell serve, built into the program: pages
// fetch nothing from elsewhere.
#ifndef TRELL_WEB_WEB_ASSETS_H
#define TRELL_WEB_WEB_ASSETS_H

#include <string_view>

namespace trell {

// /static/trell.css
std::string_view web_style_sheet();

// /static/trell.js: sorting a table by a column when its heading is
// clicked, and the toggles of the history page.  Every page works without it.
std::string_view web_script();

}  // namespace trell

#endif
