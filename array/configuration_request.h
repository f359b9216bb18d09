// One configuration request of the host: discovery, then every controller.
#ifndef VORLAN_ARRAY_CONFIGURATION_REQUEST_H
#define VORLAN_ARRAY_CONFIGURATION_REQUEST_H

// Runs one configuration request over `count` parameter texts, which are
// split in place.  True only when discovery and every discovered
// controller were collected completely and every document was stored.
// False for a null array, a null text or a negative count.
bool runConfigurationRequest(char** params, int count);

#endif
