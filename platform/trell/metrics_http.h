// An HTTP endpoint for Prometheus: GET /metrics answers with the text a
// render function gives, on threads of its own (libmicrohttpd), so that a
// slow or stuck scraper never holds up the caller.
#ifndef TRELL_METRICS_HTTP_H
#define TRELL_METRICS_HTTP_H

#include <functional>
#include <memory>
#include <string>

namespace trell {
class HttpServer;
}

namespace trell::metrics {

// The port an address without one gets.
constexpr int kDefaultMetricsPort = 9162;

// Where the endpoint listens: a numeric IPv4 or IPv6 address and a TCP port.
struct HttpAddress {
    std::string host;  // without brackets
    int port = kDefaultMetricsPort;
    std::string text() const;  // "127.0.0.1:9162", "[::1]:9162"
};

// Reads "HOST", "HOST:PORT", "[IPV6]", "[IPV6]:PORT", "::1" or with a "tcp:"
// or "tcp6:" transport, as the peer addresses of the SNMP tools are read.
// False with one line in *why for a name (nothing is looked up), an IPv6
// zone, a UDP transport or a bad port.
bool parse_http_address(const std::string& text, HttpAddress* out, std::string* why);

// A running endpoint (HttpServer with metrics_limits()); stopping it (the
// destructor) waits for a request in progress and closes its sockets.
class MetricsServer {
  public:
    // Renders the exposition on one of the server's threads, once per
    // request, maybe two at once; may throw (the request gets a 500 then).
    using Render = std::function<std::string()>;

    // Binds `where` and serves: GET or HEAD /metrics (any query) answers 200
    // with `render`'s text as text/plain version 0.0.4; another path 404;
    // another method on /metrics 405 with an Allow header.  Null with one
    // line in *why when the address cannot be bound or the server cannot
    // start.
    static std::unique_ptr<MetricsServer> start(const HttpAddress& where, Render render,
                                                std::string* why);

    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // "http://127.0.0.1:9162/metrics".
    const std::string& url() const { return _url; }

  private:
    MetricsServer(Render render, std::string url);

    Render _render;
    std::string _url;
    std::unique_ptr<HttpServer> _http;
};

}  // namespace trell::metrics

#endif
