// libmicrohttpd with a pool of threads polling every connection, limits
// on connections in all and from one address, an idle timeout, and a
// deadline for a request's headers kept here: the library's timeout only
// counts silence, and a client sending a header line every few seconds is
// never silent for long.
#include "platform/trell/web/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "host/log.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLogEvery = std::chrono::seconds(60);

void log_line(const std::string& line) {
    logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "%s\n", line.c_str());
}

// Lines of one kind at most once per kLogEvery, each telling how many of
// its kind were held back since the last one.  Safe from any thread.
class SparseLog {
  public:
    explicit SparseLog(std::string prefix) : _prefix(std::move(prefix)) {}
    ~SparseLog() {
        for (const auto& [kind, k] : _kinds)
            if (k.held > 0)
                log_line(_prefix + std::to_string(k.held) + " more like \"" + k.last + "\"");
    }

    void note(const std::string& kind, const std::string& text) {
        std::lock_guard<std::mutex> lock(_mutex);
        Kind& k = _kinds[kind];
        const Clock::time_point now = Clock::now();
        if (k.logged && now - k.at < kLogEvery) {
            ++k.held;
            k.last = text;
            return;
        }
        const std::string more =
            k.held == 0 ? "" : " (" + std::to_string(k.held) + " more like it held back)";
        k = Kind{true, now, 0, ""};
        log_line(_prefix + text + more);
    }

  private:
    struct Kind {
        bool logged = false;
        Clock::time_point at;
        unsigned long long held = 0;
        std::string last;
    };
    std::string _prefix;
    std::mutex _mutex;
    std::map<std::string, Kind> _kinds;
};

// A connection's request in the making: since when it has been waited for.
struct Pending {
    Clock::time_point since;
    bool waiting = true;  // false while a request is answered, and once shut
};

}  // namespace

struct HttpServer::Impl {
    HttpLimits limits;
    Handler handler;
    SparseLog log;
    MHD_Daemon* daemon = nullptr;

    std::mutex mutex;  // guards what follows
    std::condition_variable wake;
    bool stopping = false;
    std::map<MHD_Connection*, Pending> pending;
    unsigned long long cut = 0;  // connections shut at the header deadline
    std::thread reaper;

    Impl(const HttpLimits& l, Handler h, const std::string& name)
        : limits(l), handler(std::move(h)), log("trell: " + name + ": ") {}

    // Shuts every connection whose request line and headers are not in
    // after limits.header_seconds; the library closes it at once then.
    void reap() {
        const auto deadline = std::chrono::seconds(limits.header_seconds);
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            wake.wait_for(lock, std::chrono::milliseconds(500));
            const Clock::time_point now = Clock::now();
            unsigned long long shut = 0;
            for (auto& [connection, p] : pending) {
                if (!p.waiting || now - p.since < deadline) continue;
                // The connection is still open: the library tells of its
                // close (erasing it here, under this mutex) before closing.
                const MHD_ConnectionInfo* info =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
                if (info != nullptr) ::shutdown(info->connect_fd, SHUT_RDWR);
                p.waiting = false;
                ++shut;
            }
            if (shut > 0) {
                cut += shut;
                log.note("deadline", std::to_string(cut) +
                                         " connections closed in all for sending no complete "
                                         "request within " +
                                         std::to_string(limits.header_seconds) + " s");
            }
        }
    }
};

namespace {

__attribute__((format(printf, 2, 0))) void library_log(void* cls, const char* format,
                                                       va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    static_cast<HttpServer::Impl*>(cls)->log.note(format, line);
}

void on_connection(void* cls, MHD_Connection* connection, void**,
                   MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<HttpServer::Impl*>(cls);
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        impl->pending[connection] = Pending{Clock::now(), true};
    else
        impl->pending.erase(connection);
}

// A request answered: the next one on the connection gets its own deadline.
void on_completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    auto* impl = static_cast<HttpServer::Impl*>(cls);
    std::lock_guard<std::mutex> lock(impl->mutex);
    const auto it = impl->pending.find(connection);
    if (it != impl->pending.end()) it->second = Pending{Clock::now(), true};
}

HttpResult on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char*, std::size_t*, void** request) {
    auto* impl = static_cast<HttpServer::Impl*>(cls);
    if (*request == nullptr) {  // its headers are in
        *request = impl;
        std::lock_guard<std::mutex> lock(impl->mutex);
        const auto it = impl->pending.find(connection);
        if (it != impl->pending.end()) it->second.waiting = false;
    }
    return impl->handler(connection, url, method);
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

std::unique_ptr<HttpServer> HttpServer::start(int listen_fd, int family, const HttpLimits& limits,
                                              Handler handler, const std::string& name,
                                              std::string* why) {
    auto impl = std::make_unique<Impl>(limits, std::move(handler), name);
    Impl* p = impl.get();
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ITC |
                           MHD_USE_ERROR_LOG | (family == AF_INET6 ? MHD_USE_IPv6 : 0);
    // The logger first: options before it would log elsewhere.
    p->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &on_request, p, MHD_OPTION_EXTERNAL_LOGGER, &library_log, p,
        MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_THREAD_POOL_SIZE, limits.threads,
        MHD_OPTION_CONNECTION_LIMIT, limits.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        limits.per_address, MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connection_memory, MHD_OPTION_NOTIFY_CONNECTION,
        &on_connection, p, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, p, MHD_OPTION_END);
    if (p->daemon == nullptr) {
        *why = "the HTTP server did not start";
        return nullptr;
    }
    p->reaper = std::thread([p] { p->reap(); });
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
    {
        std::lock_guard<std::mutex> lock(_impl->mutex);
        _impl->stopping = true;
    }
    _impl->wake.notify_all();
    _impl->reaper.join();
    // No new connection from here; the library no longer owns the socket.
    const MHD_socket listening = MHD_quiesce_daemon(_impl->daemon);
    MHD_stop_daemon(_impl->daemon);
    if (listening != MHD_INVALID_SOCKET) ::close(listening);
}

unsigned HttpServer::port() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(_impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info != nullptr ? static_cast<unsigned>(info->port) : 0u;
}

int listen_tcp(const sockaddr_storage& address, std::string* why) {
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const socklen_t length =
        address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 128) != 0) {
        *why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string client_address(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "";
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr* a = info->client_addr;
    if (a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    else if (a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text,
                  sizeof text);
    return text;
}

}  // namespace trell
