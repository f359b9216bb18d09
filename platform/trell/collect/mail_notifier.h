// trell collect --notify-mail URL --mail-to ADDRESS: each hook event (a
// change, a failure, and any event the collection's hooks add) mailed
// through an SMTP relay by trell itself: no sendmail, so nothing setuid
// and nothing written outside the store, which the units' sandbox allows.
#ifndef TRELL_COLLECT_MAIL_NOTIFIER_H
#define TRELL_COLLECT_MAIL_NOTIFIER_H

#include <functional>
#include <string>
#include <vector>

#include "platform/trell/collect/webhook.h"

namespace trell {

struct MailOptions {
    // smtp://HOST[:PORT] (STARTTLS when the relay offers it) or
    // smtps://HOST[:PORT] (TLS from the start); "" for none.
    std::string relay;
    std::vector<std::string> to;  // the recipients
    std::string from;             // "" for trell@<this host's name>
    double timeout = 30;          // seconds, each attempt
    int attempts = 3;
    double retry_wait = 1;  // before the second attempt; doubled after
};

// Whether `options` can send: a relay URL of smtp:// or smtps:// with a
// host, at least one recipient, addresses without line ends or <>.  False
// with a one-line *error.
bool valid_mail_options(const MailOptions& options, std::string* error);

// The message of `event` as sent, headers and body, lines ending in LF:
// To, From, Subject ("trell: TARGET changed: 3 changes", "trell: TARGET
// failed: REASON"), Date, Auto-Submitted, a UTF-8 text body (the event's
// text).
std::string mail_message(const MailOptions& options, const HookEvent& event);

// Sends `event` through options.relay.  A failure to connect, a timeout
// or a temporary refusal (4xx) is tried again; a permanent one (5xx) is
// final.  `stop` gives up between attempts.  True once the relay took
// the message for every recipient; false with one line in *error.
bool send_mail(const MailOptions& options, const HookEvent& event,
               const std::function<bool()>& stop, std::string* error);

}  // namespace trell

#endif
