/*
 * Turns a hook event into a JSON body and POSTs it, with retries. webhook_body builds one of two
 * layouts, and post_webhook sends it through a libcurl handle of its own, letting with_attempts
 * decide when to call again. The texts for logs and errors go through url_shown there, which hides
 * the user and password. valid_webhook_url and parse_webhook_format check settings and send
 * nothing.
 */
#include "platform/trell/collect/webhook.h"

#include <curl/curl.h>

#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/trell/collect/notify_attempts.h"

namespace trell {

namespace {

std::string utc_text(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    // gmtime_r fills this local struct, while gmtime would share one buffer among the threads that
    // post.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// "change" -> "TrellChange": the alert's name of an event.
std::string alert_name(const std::string& event) {
    std::string out = "Trell";
    bool upper = true;
    for (char c : event) {
        // A character that is no letter or digit is dropped and makes the next one upper case:
        // "disk-lost" gives "TrellDiskLost". The cast is needed because isalnum is undefined for
        // negative values.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

// Texts from outside as JSON strings: bytes that are no UTF-8 become U+FFFD
// rather than failing the event.
nlohmann::json text_of(const std::string& text) {
    // Only wraps the text. The replacement of bad bytes happens in dump, so each body has to be
    // serialised through that function.
    return nlohmann::json(text);
}

std::string dump(const nlohmann::json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string url_shown(const std::string& url) {
    const auto from = url.find("://");
    if (from == std::string::npos) return url;
    const auto at = url.find('@', from + 3);
    const auto slash = url.find('/', from + 3);
    if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
    return url.substr(0, from + 3) + "..." + url.substr(at);
}

namespace {

// The answer's body is not wanted.
size_t discard(char*, size_t size, size_t count, void*) {
    // libcurl takes a smaller count as a write error and fails the transfer. With no callback set,
    // it would write the answer to standard output.
    return size * count;
}

}  // namespace

std::string webhook_body(const HookEvent& e, WebhookFormat format) {
    // Alertmanager tells alerts apart by their labels, so the texts that vary from one event to
    // the next go into the annotations. The document paths have no place in this layout.
    if (format == WebhookFormat::Alertmanager) {
        nlohmann::json alert = {
            {"labels",
             {{"alertname", alert_name(e.event)},
              {"target", text_of(e.target)},
              {"agent", text_of(e.agent)},
              {"event", e.event},
              {"source", "trell"}}},
            {"annotations", {{"summary", text_of(e.reason)}, {"description", text_of(e.text)}}},
            {"startsAt", utc_text(e.time)},
        };
        // The API takes a list of alerts, so even a single one is wrapped in an array.
        return dump(nlohmann::json::array({alert}));
    }
    nlohmann::json body = {
        {"source", "trell"},
        {"version", 1},
        {"event", e.event},
        {"time", utc_text(e.time)},
        {"target", text_of(e.target)},
        {"agent", text_of(e.agent)},
        {"reason", text_of(e.reason)},
        {"old", e.old_paths},
        {"new", e.new_paths},
        {"text", text_of(e.text)},
    };
    return dump(body);
}

bool parse_webhook_format(const std::string& text, WebhookFormat* format) {
    if (text == "trell") {
        *format = WebhookFormat::Trell;
    } else if (text == "alertmanager") {
        *format = WebhookFormat::Alertmanager;
    } else {
        // *format keeps its value when the text is unknown.
        return false;
    }
    return true;
}

bool valid_webhook_url(const std::string& url, std::string* error) {
    const auto scheme_end = url.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
    // The comparison is case-sensitive, and a missing "://" gives an empty scheme that fails here
    // too. Past this point scheme_end is a valid position.
    if (scheme != "http" && scheme != "https") {
        *error = "not an http:// or https:// URL: " + url;
        return false;
    }
    const std::string rest = url.substr(scheme_end + 3);
    if (rest.empty() || rest[0] == '/' || rest[0] == ':' ||
        rest.find_first_of(" \t\r\n") != std::string::npos) {
        *error = "no host in " + url;
        return false;
    }
    return true;
}

bool post_webhook(const WebhookOptions& options, const HookEvent& event,
                  const std::function<bool()>& stop, std::string* error) {
    init_curl_once();
    const std::string body = webhook_body(event, options.format);
    CURL* curl = curl_easy_init();
    // Nothing has been allocated yet, so this early return has nothing to free.
    if (curl == nullptr) {
        *error = "POST " + url_shown(options.url) + ": cannot start an HTTP client";
        return false;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(curl, CURLOPT_URL, options.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps the pointer and does not copy the text, so body must live until the last
    // attempt is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // This option reads a curl_off_t from a variadic call, hence the cast; with the size given,
    // libcurl does not look for a NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "trell");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // several targets' threads at once
    // Seconds become whole milliseconds, so 1.5 gives 1500. The limit covers one whole transfer,
    // connecting included, and starts afresh with each attempt.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout * 1000));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    // All attempts share one handle, so its options are set once and an open connection can be
    // used again.
    const bool done = with_attempts(
        options.attempts, options.retry_wait, stop, "POST " + url_shown(options.url),
        [curl](std::string* why) {
            // Any failure without an HTTP answer, such as a refused connection or a timeout, is
            // worth another attempt.
            const CURLcode code = curl_easy_perform(curl);
            if (code != CURLE_OK) {
                *why = curl_easy_strerror(code);
                return Attempt::kAgain;
            }
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            // Redirects are not followed, as libcurl does by default, so a 301 gives up just like
            // a 404; 429 and 503 are tried again.
            if (status >= 200 && status < 300) return Attempt::kDone;
            *why = "HTTP " + std::to_string(status);
            // Asking again would not help.
            return status != 429 && status < 500 ? Attempt::kGiveUp : Attempt::kAgain;
        },
        error);
    // The handle refers to the header list, so the list is freed only after the last attempt.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return done;
}

}  // namespace trell
