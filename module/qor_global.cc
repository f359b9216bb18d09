/*
 * Defines the instance pointer, null until Init, and a constructor and destructor that only log.
 */
#include "module/qor_global.h"

#include "host/log.h"

QORGlobal* qorGlobal = nullptr;

QORGlobal::QORGlobal() {
    logMessage(1000, 2, "> QORGlobal::QORGlobal - Constructor\n");
}

QORGlobal::~QORGlobal() {
    logMessage(1000, 2, "> QORGlobal::QORGlobal - Destructor\n");
}
