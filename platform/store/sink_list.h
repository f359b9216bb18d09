// The registered sinks, as the store delivers to them.  Internal to the
// store.
#ifndef TRELL_STORE_SINK_LIST_H
#define TRELL_STORE_SINK_LIST_H

#include "platform/store/trellcollect.h"

namespace trellcollect {

// Hands the committed document's outcome to every registered sink in
// turn, adding to outcome->not_recorded what each could not record.
void deliver_to_sinks(Outcome* outcome);

}  // namespace trellcollect

#endif
