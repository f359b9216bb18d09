/*
 * Splits "name:number" specs and turns a row's instance suffix into XML index attributes, naming
 * each component by its position in the index list.
 */
#include "mib/index_writer.h"

std::string spec_name(const std::string& text) {
    return text.substr(0, text.find(':'));
}

std::string spec_number(const std::string& text) {
    const auto colon = text.find(':');
    return colon == std::string::npos ? std::string() : text.substr(colon + 1);
}

void formatIndexAttributes(const char* const* indexColumns, int indexColumnCount,
                           std::string suffix, std::string* out) {
    out->clear();
    if (suffix.size() <= 1) return;
    const std::string digits = suffix.substr(1);
    std::string::size_type start = 0;
    for (int k = 0;; ++k) {
        const auto dot = digits.find('.', start);
        // After the last dot find gives npos, and substr clamps the huge npos - start to the end:
        // ".2.5" yields "2", then "5".
        const std::string component = digits.substr(start, dot - start);
        const std::string name =
            k < indexColumnCount ? spec_name(indexColumns[k]) : "index" + std::to_string(k + 1);
        *out += " " + name + "=\"" + component + "\" ";
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
}
