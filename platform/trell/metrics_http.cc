/*
 * Answers HTTP scrapes with a text rendered afresh for each good request. parse_http_address()
 * turns a setting into a numeric host and port, MetricsServer::start() binds a socket there and
 * hands it to libmicrohttpd, and from then on the library's thread calls answer(), which asks the
 * server object for its text and queues the reply. The library holds a plain pointer to that
 * object, so the daemon has to stop before the object's members are destroyed; the destructor sees
 * to that.
 */
#include "platform/trell/metrics_http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "host/log.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/peer_address.h"

namespace trell::metrics {

namespace {

#if MHD_VERSION >= 0x00097002
using Result = MHD_Result;
#else
using Result = int;
#endif

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The library's own complaints (a client that went away, a full
// connection table) go to the log, never to standard error.
__attribute__((format(printf, 2, 0))) void library_log(void*, const char* format, va_list args) {
    // A longer message is cut to 511 bytes and still ends in a NUL, which strlen() below relies
    // on.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    // The log call adds a newline of its own, so the library's are taken off first.
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: metrics: %s\n", line);
}

// Queues one complete answer. The library copies the body, since the caller's string may be gone
// before it is sent.
Result reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type,
             const char* allow = nullptr) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    // MHD_NO makes the library close the connection without an answer.
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    const Result queued = MHD_queue_response(connection, status, response);
    // Gives up this function's reference only; a queued response keeps its own until it is sent.
    MHD_destroy_response(response);
    return queued;
}

// The library passes the path without its query, so /metrics?x=1 matches but /metrics/ does not.
// The path is tested before the method: a POST to another path gets 404, not 405.
Result answer(void* server, MHD_Connection* connection, const char* url, const char* method,
              const char*, const char*, std::size_t*, void**) {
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
    // An exception must not unwind into the library's C frames. Its reason goes to the log, and
    // the client gets a fixed text.
    try {
        text = static_cast<const MetricsServer*>(server)->render();
    } catch (const std::exception& e) {
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility,
                   "trell: metrics: cannot render the metrics: %s\n", e.what());
        return reply(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "cannot render the metrics\n",
                     kPlain);
    }
    // HEAD ends here too: the library sends the same headers and leaves out the body.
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
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("cannot create a socket for the metrics: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    // Lets a restart bind the port while connections of the last run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this, [::] could take the IPv4 port as well, depending on the system's setting.
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 64) != 0) {
        *why = "cannot serve metrics on " + where.text() + ": " + std::strerror(errno);
        // Closed after the message is built, as close() may change errno.
        close(fd);
        return -1;
    }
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

std::string HttpAddress::text() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

bool parse_http_address(const std::string& text, HttpAddress* out, std::string* why) {
    using trellproto::PeerAddress;
    // Tested first so that the user reads about TCP rather than a general parse error.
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
    if (!numeric) {
        *why =
            text + ": not a numeric " + (a.ipv6_transport ? "IPv6" : "IPv4 or IPv6") + " address";
        return false;
    }
    // Written only once everything is accepted; a refused text leaves *out as it was.
    out->host = a.host;
    out->port = a.port;
    return true;
}

std::unique_ptr<MetricsServer> MetricsServer::start(const HttpAddress& where, Render render,
                                                    std::string* why) {
    const int fd = listen_on(where, why);
    if (fd < 0) return nullptr;
    // On the heap and complete before the daemon starts: the library keeps its address, and a
    // request may call render() before _daemon is assigned. render() reads only _render, which the
    // constructor has set.
    std::unique_ptr<MetricsServer> server(
        new MetricsServer(std::move(render), "http://" + where.text() + "/metrics"));
    const bool v6 = where.host.find(':') != std::string::npos;
    // One thread polls every connection; a few scrapers at a time, each
    // given up after a few seconds of silence.
    server->_daemon =
        MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG | (v6 ? MHD_USE_IPv6 : 0),
                         0, nullptr, nullptr, &answer, server.get(), MHD_OPTION_LISTEN_SOCKET, fd,
                         MHD_OPTION_CONNECTION_LIMIT, 16u, MHD_OPTION_CONNECTION_TIMEOUT, 10u,
                         MHD_OPTION_EXTERNAL_LOGGER, &library_log, nullptr, MHD_OPTION_END);
    if (server->_daemon == nullptr) {
        // The socket is left open: the library may have closed it already,
        // and the caller gives up on listening anyway.
        *why = "cannot serve metrics on " + where.text() + ": the HTTP server did not start";
        // _daemon is null here, so the destructor has nothing to stop.
        return nullptr;
    }
    return server;
}

MetricsServer::~MetricsServer() {
    // Also closes the listening socket.
    if (_daemon != nullptr) MHD_stop_daemon(_daemon);
}

}  // namespace trell::metrics
