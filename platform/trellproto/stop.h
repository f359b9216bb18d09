// Inside the session library: how a request in flight learns of a stop
// (prepare_stop and request_stop are in trellproto.h).
#ifndef TRELL_TRELLPROTO_STOP_H
#define TRELL_TRELLPROTO_STOP_H

namespace trellproto {

// A descriptor that becomes readable for good once a stop is requested, for
// a request waiting in select(); -1 before prepare_stop().
int stop_wake_fd();

}  // namespace trellproto

#endif
