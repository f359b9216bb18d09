// Writing the controller model column as a model name.
#ifndef VORLAN_MIB_MODEL_HINT_H
#define VORLAN_MIB_MODEL_HINT_H

#include "host/snmp_session.h"

// Registers controllerModelMemberListFormatter on the binding of the first
// controller column named "kivFcaCntlrModel..." of the current request.
void kivFcaCntlrModelFmtHints(SNMPInt* session);

// "Model: <name>" for model codes 1 to 9, "Model:" for any other code, in
// 128 bytes from malloc that the caller frees; null when memory runs out.
char* controllerModelMemberListFormatter(SnmpVarBind* binding);

#endif
