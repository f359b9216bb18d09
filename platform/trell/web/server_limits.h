// What the HTTP servers of trell (serve, listen --metrics) grant one client
// and all of them, and how hard failed logins are made: values, defined
// once here.
#ifndef TRELL_WEB_SERVER_LIMITS_H
#define TRELL_WEB_SERVER_LIMITS_H

#include <chrono>
#include <cstddef>

namespace trell {

// The defences of one HTTP server.  A client that sends its request line
// and headers slowly, or holds connections open without a request, costs
// one connection slot and no thread: the threads poll every connection.
struct HttpLimits {
    unsigned threads = 8;                   // the pool answering requests
    unsigned connections = 256;             // open at once, from everyone
    unsigned per_address = 16;              // open at once, from one client address
    unsigned header_seconds = 10;           // from a request's start to the end of its headers
    unsigned idle_seconds = 10;             // without a byte read or written
    std::size_t connection_memory = 32768;  // bytes for one request's line and headers
};

// For the metrics of listen: a scraper or two.
inline HttpLimits metrics_limits() {
    HttpLimits l;
    l.threads = 2;
    l.connections = 64;
    l.per_address = 8;
    return l;
}

// How serve answers failed HTTP Basic logins, counted per client address
// (an IPv6 client by its /64).
struct LoginLimits {
    unsigned free_failures = 5;          // failures before any wait
    std::chrono::seconds quiet{600};     // failures forgotten this long after the wait they earned
    std::chrono::seconds first_wait{1};  // the wait after the last free failure
    std::chrono::seconds longest_wait{60};  // the wait doubles with each failure up to this
    unsigned checks_at_once = 4;            // passwords of one address being checked at a time
    std::size_t addresses = 4096;           // addresses remembered; the stalest is forgotten
    std::chrono::seconds log_every{60};     // one log line at most this often
};

}  // namespace trell

#endif
