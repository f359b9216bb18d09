/*
 * Has the controller model code written as a name: one function finds the model column in
 * controllerTableSpec and registers the formatter on the binding at that position, and the session
 * frees the text the formatter returns.
 */
#include "mib/model_hint.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "host/log.h"
#include "mib/table_catalogue.h"

namespace {

constexpr std::size_t kModelTextSize = 128;

// Indexed by model code; each name carries a trailing slash, removed below.
const char* const kModelNames[] = {nullptr,  "Other/", "quillbox/", "qor40/", "tallowBay/",
                                   "pemb5/", "pemv9/", "qor66b/",   "qor8/",  "qor72i/"};
static_assert(std::size(kModelNames) == 10, "model codes 1 to 9");

}  // namespace

void kivFcaCntlrModelFmtHints(SNMPInt* session) {
    static const char kPrefix[] = "kivFcaCntlrModel";
    for (int i = 0; i < controllerTableSpec.columnCount; ++i) {
        // The length leaves out the terminator, so the ":3" after the name does not prevent the
        // match.
        if (std::strncmp(controllerTableSpec.columns[i], kPrefix, sizeof kPrefix - 1) == 0) {
            logMessage(3000, 2, "QORInt: > kivFcaCntlrModelFmtHints FormatModel \n");
            // The position in the column list doubles as the binding number, so the request must
            // bind the columns in list order.
            session->format_hint(i, FMTHINT_FORMATTER, controllerModelMemberListFormatter);
            return;
        }
    }
}

char* controllerModelMemberListFormatter(SnmpVarBind* binding) {
    logMessage(1000, 2, "QORInt:: controllerModelMemberListFormatter IS COMING \n");
    char* text = static_cast<char*>(std::malloc(kModelTextSize));
    if (text == nullptr) {
        logMessage(3000, 2, "QORInt: > controllerModelMemberListFormatter allocation failed\n");
        return nullptr;
    }
    std::strcpy(text, "Model: ");
    const AsnInteger32 code = binding->value.asnValue.number;
    // The lower bound also keeps the null at index 0 away from strcat.
    if (code >= 1 && code <= 9) std::strcat(text, kModelNames[code]);
    // Code 4 gives "Model: tallowBay/", cut to "Model: tallowBay"; code 0 adds no name, so "Model:
    // " becomes "Model:".
    text[std::strlen(text) - 1] = '\0';  // the slash, or the blank after the colon
    return text;
}
