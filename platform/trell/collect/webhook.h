// trell collect --notify-webhook URL: each hook event (a target's documents
// changed, a target failed, and any event the collection's hooks add) also
// as one JSON document POSTed to a URL, without a command, a shell or a
// mail transfer agent: what works inside the sandbox of the units.
//
// The body, Content-Type application/json (trell(1), NOTIFICATIONS):
//   {"source": "trell", "version": 1, "event": "change", "time": "...Z",
//    "target": NAME, "agent": AGENT, "reason": "3 changes",
//    "old": [PATH...], "new": [PATH...], "text": "what a hook reads"}
// With --notify-format alertmanager, the same as one alert of the
// Alertmanager API (POST URL/api/v2/alerts): a list of one object with
// "labels" (alertname TrellChange, TrellFailure..., target, agent,
// event), "annotations" (summary: the reason, description: the text) and
// "startsAt".
#ifndef TRELL_COLLECT_WEBHOOK_H
#define TRELL_COLLECT_WEBHOOK_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace trell {

// One event of a target, as the hooks are told it.
struct HookEvent {
    std::string event;   // "change", "failure", ...
    std::string target;  // its name, else its agent
    std::string agent;
    std::string reason;  // one line: "3 changes", the failure's reasons
    std::vector<std::string> old_paths, new_paths;
    std::string text;  // what a hook gets on its standard input
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

enum class WebhookFormat { Trell, Alertmanager };

struct WebhookOptions {
    std::string url;  // http:// or https://; "" for none
    WebhookFormat format = WebhookFormat::Trell;
    double timeout = 10;  // seconds, each attempt
    int attempts = 3;     // the first and two retries
    // Seconds before the second attempt; each later wait doubles.
    double retry_wait = 1;
};

// The body of `event` in `format` (see above).
std::string webhook_body(const HookEvent& event, WebhookFormat format);

// "trell" or "alertmanager" as a format; false for another text.
bool parse_webhook_format(const std::string& text, WebhookFormat* format);

// Whether `url` is one the notifier posts to (http:// or https:// with a
// host); false with a one-line *error.
bool valid_webhook_url(const std::string& url, std::string* error);

// `url` with "..." for the user and password it may hold, for a log line.
std::string url_shown(const std::string& url);

// POSTs `event` to options.url.  A connection that fails, a timeout, or an
// answer 429 or 5xx is tried again (at most options.attempts in all,
// waiting between them); another answer outside 2xx is final.  `stop`
// (asked between attempts) gives up at once.  True when an answer 2xx
// came; false with one line in *error ("POST URL: HTTP 503 after 3
// attempts").  Thread-safe.
bool post_webhook(const WebhookOptions& options, const HookEvent& event,
                  const std::function<bool()>& stop, std::string* error);

}  // namespace trell

#endif
