// trell serve over libmicrohttpd (HttpServer): GET and HEAD only, every
// other method 405; outside loopback every request needs HTTP Basic
// authentication, failed logins slowed per client address.  The pages are
// answered on several threads at once: they only read the store.
#include "platform/trell/web/serve_command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/store/catalogue/catalogue_follower.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/inspect/document.h"
#include "platform/trell/web/http_server.h"
#include "platform/trell/web/login_throttle.h"
#include "platform/trell/web/service_ready.h"
#include "platform/trell/web/web_assets.h"
#include "platform/trell/web/web_auth.h"
#include "platform/trell/web/web_data.h"
#include "platform/trell/web/web_pages.h"
#include "platform/trellproto/peer_address.h"

namespace trell {

namespace {

constexpr long long kStaleAfter = 26 * 3600;  // as trell status --max-age

// Shared by the pool's threads through the reference handle() takes: run_serve() fills it before
// the server starts and keeps it until the server has stopped. throttle is set exactly when users
// is, which authenticated() relies on.
struct Server {
    std::string store;
    std::unique_ptr<StoreCatalogue> catalogue;  // the store's, caught up at each request
    std::optional<WebUsers> users;              // none on loopback without --auth-file
    std::unique_ptr<LoginThrottle> throttle;    // with users
};

// A missing argument and an empty one both come back as "", so callers cannot tell them apart.
std::string argument(MHD_Connection* c, const char* name) {
    const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
    return v == nullptr ? "" : v;
}

// A page's limit or cursor: "" leaves *out as it is; false when not a
// whole number.
bool page_argument(const std::string& text, std::size_t* out) {
    if (text.empty()) return true;
    // Up to 18 digits fit in unsigned long long, so stoull cannot throw; a sign or leading space,
    // which stoull alone would take, is refused.
    if (text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = static_cast<std::size_t>(std::stoull(text));
    return true;
}

MHD_Result send(MHD_Connection* c, unsigned status, const std::string& type,
                const std::string& body, const char* disposition = nullptr) {
    // Copied, because the library may still be sending the body when the caller's string is gone.
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, "Content-Type", type.c_str());
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    // Scripts and styles load only from this server and inline ones do not run, so a page has to
    // refer to files such as /static/trell.js.
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'self'; script-src 'self'; style-src 'self'; "
                            "img-src 'self'; connect-src 'self'; form-action 'self'; "
                            "frame-ancestors 'none'");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    if (disposition != nullptr) MHD_add_response_header(r, "Content-Disposition", disposition);
    const MHD_Result result = MHD_queue_response(c, status, r);
    // Drops only this function's reference; the queued response lives until the library is done
    // with it.
    MHD_destroy_response(r);
    return result;
}

// page may be null only when api is set or the status is not 200, since both cases return before
// it is called.
MHD_Result send_answer(MHD_Connection* c, bool api, const WebAnswer& a,
                       std::string (*page)(const Json&)) {
    if (api) return send(c, a.status, "application/json", a.body.dump(2) + "\n");
    if (a.status != 200)
        return send(c, a.status, "text/html; charset=utf-8", error_page(a.status, a.body));
    return send(c, 200, "text/html; charset=utf-8", page(a.body));
}

// A document of the index, as a download.
MHD_Result send_document(MHD_Connection* c, const Server& s, const std::string& path) {
    // Only a path the catalogue knows is served. The checks on the text come first, so an absolute
    // path or one with ".." never reaches the lookup.
    if (path.empty() || path.find("..") != std::string::npos || path[0] == '/' ||
        !indexed_document(*s.catalogue, path))
        return send(c, 404, "text/plain; charset=utf-8", "no such document in the index\n");
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link; fstat then asks
    // about the open descriptor, not the path, so it judges the very file that is sent.
    const int fd = ::open((s.store + "/" + path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return send(c, 404, "text/plain; charset=utf-8", "the document is gone\n");
    }
    // The response owns fd from here and closes it when it is destroyed, so nothing below may
    // close it.
    MHD_Response* r = MHD_create_response_from_fd(static_cast<uint64_t>(st.st_size), fd);
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the name.
    const std::string base = path.substr(path.rfind('/') + 1);
    std::string name;
    // Other characters become underscores, so that no quote or line break gets into the header: "a
    // b.xml" gives "a_b.xml".
    for (const char ch : base)
        name +=
            (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_')
                ? ch
                : '_';
    const std::string disposition = "attachment; filename=\"" + name + "\"";
    MHD_add_response_header(r, "Content-Type", "application/xml");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Content-Disposition", disposition.c_str());
    const MHD_Result result = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    return result;
}

// 429 with Retry-After: the client's address failed too often lately.
MHD_Result send_wait(MHD_Connection* c, std::chrono::seconds wait) {
    const std::string body =
        "too many failed (or simultaneous) logins from your address: try again in " +
        std::to_string(wait.count()) + " s\n";
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
    // A refusal by admit() is at least one whole second, so this never tells the client to come
    // back at once.
    MHD_add_response_header(r, "Retry-After", std::to_string(wait.count()).c_str());
    const MHD_Result result = MHD_queue_response(c, 429, r);
    MHD_destroy_response(r);
    return result;
}

// Whether the request's credentials are a user's; *wait set instead when
// its address must wait before a password of it is checked again.
bool authenticated(const Server& s, MHD_Connection* c, std::chrono::seconds* wait) {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(c, &password);
    bool ok = false;
    // A request without a user name and password is neither admitted nor counted: the one a
    // browser sends before it asks for them is no failed login.
    if (user != nullptr && password != nullptr) {
        const std::string address = client_address(c);
        *wait = s.throttle->admit(address, LoginThrottle::Clock::now());
        // Zero means admit() reserved a check, which done() must release whatever the outcome.
        // After a refusal done() must not be called: it would count a failure for a password
        // nobody checked.
        if (wait->count() == 0) {
            // Password hashes are slow to compute by design; this runs outside the throttle's
            // lock, so logins from other addresses are not held up by it.
            ok = s.users->check(user, password);
            s.throttle->done(address, ok, LoginThrottle::Clock::now());
        }
    }
    // The library allocated both strings, so they go back through its own free function.
    if (user != nullptr) MHD_free(user);
    if (password != nullptr) MHD_free(password);
    return ok;
}

MHD_Result handle(const Server& s, MHD_Connection* c, const char* url, const char* method) {
    // Comes before the method and the path are looked at, so a client without valid credentials
    // gets the same answer whether a page exists or not.
    if (s.users) {
        std::chrono::seconds wait(0);
        const bool ok = authenticated(s, c, &wait);
        // Tested before ok, which is false here too: a 401 would make a browser ask for the
        // password again instead of waiting.
        if (wait.count() > 0) return send_wait(c, wait);
        if (!ok) {
            const std::string body = "authentication needed\n";
            MHD_Response* r = MHD_create_response_from_buffer(
                body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
            // Answers 401 with the Basic challenge for the realm "trell", on which a browser asks
            // for a login.
            const MHD_Result result = MHD_queue_basic_auth_fail_response(c, "trell", r);
            MHD_destroy_response(r);
            return result;
        }
    }
    // HEAD runs through the same code as GET; the library sends the headers and leaves out the
    // body.
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(r, "Allow", "GET, HEAD");
        const MHD_Result result = MHD_queue_response(c, 405, r);
        MHD_destroy_response(r);
        return result;
    }
    std::string path = url;
    const bool api = path.rfind("/api/", 0) == 0;
    // "/api/fleet" becomes "/fleet" and "/api/" becomes "/", so one chain of tests serves both
    // forms and the api flag picks JSON or HTML.
    if (api) path = path.substr(4);
    const std::string target = argument(c, "target");
    if (path == "/" || path == "/fleet")
        return send_answer(c, api, fleet_data(s.store, kStaleAfter), fleet_page);
    if (path == "/array") return send_answer(c, api, array_data(*s.catalogue, target), array_page);
    if (path == "/history")
        return send_answer(c, api,
                           history_data(*s.catalogue, target, argument(c, "old"),
                                        argument(c, "new"), argument(c, "all") == "1"),
                           history_page);
    if (path == "/traps") {
        TrapQuery query;
        query.sender = argument(c, "sender");
        query.trap_oid = argument(c, "trap");
        query.words = argument(c, "q");
        // An argument left out keeps the default TrapQuery gave the field.
        if (!page_argument(argument(c, "limit"), &query.limit) ||
            !page_argument(argument(c, "before"), &query.before)) {
            WebAnswer bad;
            bad.status = 400;
            bad.body = Json{{"error", "limit and before are whole numbers"}};
            return send_answer(c, api, bad, nullptr);
        }
        const WebAnswer a = traps_data(*s.catalogue, query);
        // traps_page() also needs the query, which the page signature of send_answer() has no
        // place for, so the good HTML answer is sent below. The null page is never called, as this
        // branch is JSON or an error.
        if (api || a.status != 200) return send_answer(c, api, a, nullptr);
        return send(c, 200, "text/html; charset=utf-8", traps_page(a.body, query));
    }
    // Downloads and static files have no JSON form: "/api/document" falls through to the 404 at
    // the end.
    if (!api && path == "/document") return send_document(c, s, argument(c, "path"));
    if (!api && path == "/static/trell.css")
        return send(c, 200, "text/css; charset=utf-8", std::string(web_style_sheet()));
    if (!api && path == "/static/trell.js")
        return send(c, 200, "text/javascript; charset=utf-8", std::string(web_script()));
    WebAnswer missing;
    missing.status = 404;
    missing.body = Json{{"error", "no page " + std::string(url)}};
    return send_answer(c, api, missing, nullptr);
}

// HOST:PORT or [V6]:PORT into *addr; false when malformed.
bool parse_listen(const std::string& text, sockaddr_storage* addr, bool* loopback) {
    std::memset(addr, 0, sizeof *addr);
    // The last colon parts host and port, because an IPv6 host has colons of its own: "[::1]:8162"
    // gives "[::1]" and "8162".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // The length is tested before stoul, which throws on overflow; five digits always fit. Port 0
    // passes, and the system then picks a free port.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
        return false;
    const int p = static_cast<int>(std::stoul(port));
    socklen_t length = 0;
    // Brackets demand an IPv6 address and their absence an IPv4 one, so "::1:80" is refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (!trellproto::numeric_socket_address(host, p, addr, &length) ||
            addr->ss_family != AF_INET6)
            return false;
        *loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(addr)->sin6_addr);
        return true;
    }
    // Taken as the IPv4 loopback address without a name lookup, so it counts as loopback whatever
    // a resolver would say.
    if (host == "localhost") host = "127.0.0.1";
    if (!trellproto::numeric_socket_address(host, p, addr, &length) || addr->ss_family != AF_INET)
        return false;
    *loopback = (ntohl(reinterpret_cast<sockaddr_in*>(addr)->sin_addr.s_addr) >> 24) == 127;
    return true;
}

}  // namespace

// CLI11 keeps references to the fields of *options and writes them while parsing, so *options must
// outlive that.
CLI::App* setup_serve(CLI::App* app, ServeOptions* options) {
    auto* serve = app->add_subcommand("serve", "a read-only web interface over the store");
    // Options this subcommand does not know are passed up to the parent command.
    serve->fallthrough();
    serve
        ->add_option("--listen", options->listen,
                     "where to listen, HOST:PORT or [V6]:PORT (default 127.0.0.1:8162); "
                     "outside loopback --auth-file is needed")
        ->type_name("ADDRESS");
    serve
        ->add_option("--auth-file", options->auth_file,
                     "HTTP Basic users of FILE, user:hash a line (crypt(3) hashes: $2b$, $y$), "
                     "needed on every request; FILE private to its owner")
        ->type_name("FILE");
    return serve;
}

// Usage errors return before a socket is bound. The signal mask, the throttle and the document
// parser are ready before the first request can arrive; then the calling thread sleeps until
// SIGINT or SIGTERM.
int run_serve(const ServeOptions& options, const std::string& store) {
    sockaddr_storage addr;
    bool loopback = false;
    if (!parse_listen(options.listen, &addr, &loopback)) {
        complain("--listen: not HOST:PORT or [V6]:PORT: " + options.listen);
        return kExitUsage;
    }
    Server server;
    server.store = store;
    server.catalogue = std::make_unique<StoreCatalogue>(store);
    {
        std::string error;
        // A store not there yet is caught up with once it is; one of many
        // lines is indexed by the follower, a batch at a time.
        if (!server.catalogue->open(&error, false)) complain(error);
    }
    if (!options.auth_file.empty()) {
        WebUsers users;
        std::string error;
        if (!users.load(options.auth_file, &error)) {
            complain(error);
            return kExitUsage;
        }
        server.users = std::move(users);
    } else if (!loopback) {
        complain("serve: --listen " + options.listen +
                 " is not a loopback address: --auth-file FILE is needed (or listen on loopback "
                 "behind a reverse proxy)");
        return kExitUsage;
    }
    // Blocked before the follower and the server are made: a thread with these signals unblocked
    // could take one, and its default action would end the process instead of waking sigwait()
    // below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the server's threads inherit the mask
    // Writing to a connection the client has closed can raise SIGPIPE, which by default would end
    // the whole server.
    std::signal(SIGPIPE, SIG_IGN);
    if (server.users) server.throttle = std::make_unique<LoginThrottle>(LoginLimits(), "serve");
    ready_document_parser();  // before the pages read documents on several threads
    std::string why;
    const int fd = listen_tcp(addr, &why);
    // The order of declaration matters: on every return http is destroyed first, then the
    // follower, then the server whose catalogue both use.
    CatalogueFollower follower(*server.catalogue);
    std::unique_ptr<HttpServer> http;
    if (fd >= 0) {
        http = HttpServer::start(
            fd, addr.ss_family, HttpLimits(),
            [&server](MHD_Connection* c, const char* url, const char* method) {
                return handle(server, c, url, method);
            },
            "serve", &why);
    }
    // Covers both failures, as listen_tcp() and start() each leave their reason in why.
    if (http == nullptr) {
        complain("serve: cannot listen on " + options.listen + ": " + why);
        return kExitFailed;
    }
    // The brackets of an IPv6 host stay, as a URL needs them. The port printed is the bound one,
    // which differs from the option's when that is 0.
    const std::string host = options.listen.substr(0, options.listen.rfind(':'));
    std::printf("listening on http://%s:%u/\n", host.c_str(), http->port());
    // Output to a pipe is held in a buffer, so without this a parent process waiting for the line
    // would not see it.
    std::fflush(stdout);
    notify_ready("listening on " + options.listen);  // systemd's Type=notify
    int sig = 0;
    sigwait(&stop, &sig);
    http.reset();  // every connection closed, the pages in progress finished
    return kExitOk;
}

CLI::App* setup_serve(CLI::App& app, CommandRun& run) {
    // The lambda's copy of the pointer keeps the options alive after this function returns, for
    // the parse that fills them and the run that reads them. run is captured by reference and must
    // outlive the lambda.
    auto options = std::make_shared<ServeOptions>();
    auto* serve = setup_serve(&app, options.get());
    run.bind(serve, [options, &run]() -> int {
        const int code = run.prepare_log();
        // Zero or more is an exit code to return at once; a negative value means go on.
        if (code >= 0) return code;
        return run_serve(*options, run.store());
    });
    return serve;
}

}  // namespace trell
