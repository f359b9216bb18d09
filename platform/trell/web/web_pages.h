// The HTML pages of trell serve, made from the JSON of web_data.h; every
// value is escaped by html_text.
#ifndef TRELL_WEB_WEB_PAGES_H
#define TRELL_WEB_WEB_PAGES_H

#include <string>

#include "platform/trell/web/web_data.h"

namespace trell {

std::string fleet_page(const Json& fleet);
std::string array_page(const Json& array);
std::string history_page(const Json& history);
// `sender` and `trap_oid`: the filters in force, shown in the form.
std::string traps_page(const Json& traps, const TrapQuery& query);
// A page telling `status` and the error's text.
std::string error_page(unsigned status, const Json& error);

}  // namespace trell

#endif
