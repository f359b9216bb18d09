// The one way trell runs an HTTP server (serve, listen --metrics): over
// libmicrohttpd, with the defences of HttpLimits, so that slow or many
// clients cannot lock the others out and a stop is never held up by them.
#ifndef TRELL_WEB_HTTP_SERVER_H
#define TRELL_WEB_HTTP_SERVER_H

#include <microhttpd.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/trell/web/server_limits.h"

namespace trell {

#if MHD_VERSION >= 0x00097002
using HttpResult = MHD_Result;
#else
using HttpResult = int;
#endif

class HttpServer {
  public:
    // Answers one request once its headers are in: queues a response on
    // `connection` and returns what MHD_queue_response returned.  Called on
    // the pool's threads, several at once.
    using Handler =
        std::function<HttpResult(MHD_Connection* connection, const char* url, const char* method)>;

    // Serves on `listen_fd` (a bound, listening TCP socket of `family`,
    // owned by the server from here on; left open when it does not start,
    // as the library may have closed it).  Log lines, the library's own included, start with
    // "trell: `name`: " and come at most once a minute for each kind, with
    // the count of those held back.  Null with one line in *why when the
    // server cannot start.
    static std::unique_ptr<HttpServer> start(int listen_fd, int family, const HttpLimits& limits,
                                             Handler handler, const std::string& name,
                                             std::string* why);

    // Stops taking connections, closes every open one (slow clients do not
    // hold it up) and waits for the requests being answered.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The TCP port it listens on.
    unsigned port() const;

    struct Impl;

  private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

// A TCP socket of `address` (IPv6 only for an IPv6 address), bound and
// listening; -1 with *why (the system's reason) when it cannot be.
int listen_tcp(const sockaddr_storage& address, std::string* why);

// The client address of `connection` as text ("192.0.2.7", "2001:db8::7"),
// "" when the library does not say.
std::string client_address(MHD_Connection* connection);

}  // namespace trell

#endif
