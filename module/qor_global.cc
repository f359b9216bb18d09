/*
 * Defines the global pointer, null until set elsewhere, and passes the object's two operations on
 * to the configuration runner and the trap writer, returning their results unchanged.
 */
#include "module/qor_global.h"

#include "array/configuration_request.h"
#include "host/log.h"
#include "trap/trap_writer.h"

QORGlobal* qorGlobal = nullptr;

QORGlobal::QORGlobal() {
    logMessage(1000, 2, "> QORGlobal::QORGlobal - Constructor\n");
}

QORGlobal::~QORGlobal() {
    logMessage(1000, 2, "> QORGlobal::QORGlobal - Destructor\n");
}

bool QORGlobal::configuration(char** params, int count) {
    return runConfigurationRequest(params, count);
}

bool QORGlobal::snmp_trap(const TrapRecord* record) {
    return writeTrap(record);
}
