/*
 * Serves one rendered text page at /metrics over HTTP through libmicrohttpd. An address string
 * goes through parse_http_address() into an HttpAddress, which MetricsServer::start() turns into a
 * listening socket and hands to an HttpServer. Each request then comes back through the callback
 * set in start() to answer(), which checks path and method, calls the stored render function and
 * sends the result with reply(). Failures before serving are reported as one line in *why.
 */
#include "platform/trell/metrics_http.h"

#include <microhttpd.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <exception>

#include "host/log.h"
#include "platform/trell/web/http_server.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/peer_address.h"

namespace trell::metrics {

namespace {

using Result = HttpResult;

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// MHD_RESPMEM_MUST_COPY makes the library take its own copy of the body, so callers may pass a
// temporary string or a local that dies on return. A queued response holds its own reference; the
// destroy call gives up only the one made here and is needed whether or not queuing worked.
Result reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type,
             const char* allow = nullptr) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    const Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// The path is checked before the method, so a POST to /other gets 404 and not 405. HEAD takes the
// same way as GET, rendering included, and libmicrohttpd leaves the body out when it sends the
// reply.
Result answer(const MetricsServer::Render& render, MHD_Connection* connection, const char* url,
              const char* method) {
    constexpr const char* kPlain = "text/plain; charset=utf-8";
    if (std::strcmp(url, "/metrics") != 0) {
        return reply(connection, MHD_HTTP_NOT_FOUND, "not found: the metrics are at /metrics\n",
                     kPlain);
    }
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                     std::string(method) + " is not allowed: /metrics takes GET\n", kPlain,
                     "GET, HEAD");
    }
    std::string text;
    try {
        // Rendered before any reply is queued, so a failure can still choose status 500. The
        // exception has to stop here because the caller is a C library's request callback.
        text = render();
    } catch (const std::exception& e) {
        // The cause goes to the log alone; the client gets a fixed sentence.
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility,
                   "trell: metrics: cannot render the metrics: %s\n", e.what());
        return reply(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "cannot render the metrics\n",
                     kPlain);
    }
    return reply(connection, MHD_HTTP_OK, text, kContentType);
}

// A listening TCP socket on `where`, or -1 with *why.
int listen_on(const HttpAddress& where, std::string* why) {
    sockaddr_storage address;
    socklen_t length = 0;
    if (!trellproto::numeric_socket_address(where.host, where.port, &address, &length)) {
        *why = "cannot serve metrics on " + where.host + ": not an IPv4 or IPv6 address";
        return -1;
    }
    std::string reason;
    const int fd = listen_tcp(address, &reason);
    if (fd < 0) *why = "cannot serve metrics on " + where.text() + ": " + reason;
    return fd;
}

bool udp_transport(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string transport = text.substr(0, colon);
    for (auto& c : transport) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return transport == "udp" || transport == "udp6" || transport == "udpv6" ||
           transport == "udpipv6";
}

}  // namespace

// A host with a colon gets brackets, as the port could not otherwise be told from the last group
// of an IPv6 address.
std::string HttpAddress::text() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// *out is written only on success, after every check has passed.
bool parse_http_address(const std::string& text, HttpAddress* out, std::string* why) {
    using trellproto::PeerAddress;
    // Tested ahead of the general parser so that a UDP transport gets a message of its own.
    if (udp_transport(text)) {
        *why = text + ": metrics are served over TCP (HTTP)";
        return false;
    }
    trellproto::PeerForm form;
    form.default_port = kDefaultMetricsPort;
    form.bare_ipv6 = true;
    PeerAddress a;
    std::string line;
    if (!trellproto::parse_peer_address(text, form, &a, &line)) {
        *why = line;
        return false;
    }
    // Bound as given: no name is looked up, and an IPv6 zone is not taken.
    const bool numeric = (a.ipv6_transport ? a.family == PeerAddress::Family::Ipv6
                                           : a.family != PeerAddress::Family::Name) &&
                         a.host.find('%') == std::string::npos;
    // An IPv6 transport narrows the choice: with it an IPv4 host is refused too, and the message
    // then asks for an IPv6 address only.
    if (!numeric) {
        *why =
            text + ": not a numeric " + (a.ipv6_transport ? "IPv6" : "IPv4 or IPv6") + " address";
        return false;
    }
    out->host = a.host;
    out->port = a.port;
    return true;
}

std::unique_ptr<MetricsServer> MetricsServer::start(const HttpAddress& where, Render render,
                                                    std::string* why) {
    const int fd = listen_on(where, why);
    if (fd < 0) return nullptr;
    // The object must exist before the HTTP server, since the callback keeps a plain pointer to
    // it. That pointer stays good when the unique_ptr is moved to the caller, because the object
    // itself does not move.
    std::unique_ptr<MetricsServer> server(
        new MetricsServer(std::move(render), "http://" + where.text() + "/metrics"));
    const MetricsServer* s = server.get();
    std::string reason;
    // Requests may arrive before this assignment is finished, so the callback reads _render, set
    // by the constructor, and must not touch _http.
    server->_http = HttpServer::start(
        fd, where.host.find(':') != std::string::npos ? AF_INET6 : AF_INET, metrics_limits(),
        [s](MHD_Connection* c, const char* url, const char* method) {
            return answer(s->_render, c, url, method);
        },
        "metrics", &reason);
    if (server->_http == nullptr) {
        *why = "cannot serve metrics on " + where.text() + ": " + reason;
        return nullptr;
    }
    return server;
}

MetricsServer::MetricsServer(Render render, std::string url)
    : _render(std::move(render)), _url(std::move(url)) {}

// Defined here, where HttpServer is a complete type, as unique_ptr needs to delete it. Members go
// in reverse order of declaration, so _http stops before _render is destroyed; declaring _http
// ahead of _render would let a running request call a dead function.
MetricsServer::~MetricsServer() = default;

}  // namespace trell::metrics
