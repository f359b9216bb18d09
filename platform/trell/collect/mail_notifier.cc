/*
 * Turns a hook event into a plain-text mail and hands it to an SMTP relay through libcurl.
 * send_mail has mail_message build the text once, sets up one curl handle, and lets with_attempts
 * run the transfer on that handle as often as its rules allow, with read_message feeding the text
 * to libcurl each time. valid_mail_options is not called from here: a caller runs it first, since
 * the message and the envelope put the addresses in as they are.
 */
#include "platform/trell/collect/mail_notifier.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/trell/collect/notify_attempts.h"

namespace trell {

namespace {

// One header line, whatever the texts from outside hold.
std::string one_line(const std::string& text, std::size_t most) {
    // Keeps a text from outside from starting a header line of its own: each line end or tab
    // becomes one space, so CR LF leaves two. `most` counts bytes.
    std::string out;
    for (char c : text) out += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
    return out.size() > most ? out.substr(0, most) : out;
}

std::string host_name() {
    char name[256] = {};
    // The buffer starts zeroed and its last byte is kept from gethostname, so the name ends in a
    // zero even if it was cut to fit.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string sender(const MailOptions& o) {
    // Serves both the From header and the envelope sender, so the two agree.
    return o.from.empty() ? "trell@" + host_name() : o.from;
}

std::string date_header(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    // UTC, to match the fixed +0000 below. The day and month names come from tables because
    // strftime's would follow the locale.
    gmtime_r(&t, &tm);
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

bool plain_address(const std::string& a) {
    // Refuses what would break out of the <...> that send_mail puts around an address, and the
    // comma that separates recipients in To.
    return !a.empty() && a.find_first_of("\r\n<> ,") == std::string::npos &&
           a.find('@') != std::string::npos;
}

// How far libcurl has read into a message. It borrows the text, which has to outlive the transfer.
struct Reader {
    const std::string* text;
    std::size_t at = 0;
};

size_t read_message(char* buffer, size_t size, size_t count, void* user) {
    auto* r = static_cast<Reader*>(user);
    // Hands over what fits and moves on: 10 bytes through an 8-byte buffer go as 8, then 2, then
    // 0, and libcurl takes 0 as the end of the message.
    const std::size_t n = std::min(size * count, r->text->size() - r->at);
    std::memcpy(buffer, r->text->data() + r->at, n);
    r->at += n;
    return n;
}

}  // namespace

bool valid_mail_options(const MailOptions& o, std::string* error) {
    const auto scheme_end = o.relay.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : o.relay.substr(0, scheme_end);
    // A relay without "://" has an empty scheme and is refused here, so the + 3 below never works
    // on npos. The match is case-sensitive.
    if (scheme != "smtp" && scheme != "smtps") {
        *error = "not an smtp:// or smtps:// URL: " + o.relay;
        return false;
    }
    const std::string rest = o.relay.substr(scheme_end + 3);
    if (rest.empty() || rest[0] == '/' || rest[0] == ':' ||
        rest.find_first_of(" \t\r\n") != std::string::npos) {
        *error = "no host in " + o.relay;
        return false;
    }
    if (o.to.empty()) {
        *error = "no recipient: give --mail-to ADDRESS";
        return false;
    }
    for (const auto& a : o.to) {
        if (!plain_address(a)) {
            *error = "not a mail address: " + one_line(a, 200);
            return false;
        }
    }
    if (!o.from.empty() && !plain_address(o.from)) {
        *error = "not a mail address: " + one_line(o.from, 200);
        return false;
    }
    return true;
}

std::string mail_message(const MailOptions& o, const HookEvent& e) {
    const std::string target = e.target.empty() ? "an array" : e.target;
    const std::string subject = e.event == "change" ? "trell: " + target + " changed: " + e.reason
                                : e.event == "failure"
                                    ? "trell: " + target + " failed: " + e.reason
                                    : "trell: " + target + ": " + e.event + ": " + e.reason;
    std::string to;
    for (const auto& a : o.to) to += (to.empty() ? "" : ", ") + a;
    std::string m;
    m += "To: " + to + "\n";
    m += "From: " + sender(o) + "\n";
    // Cleaned as a whole, as both target and reason may hold line ends; the 200 bytes include the
    // "trell: " prefix.
    m += "Subject: " + one_line(subject, 200) + "\n";
    m += "Date: " + date_header(e.time) + "\n";
    m += "Auto-Submitted: auto-generated\n";
    m += "MIME-Version: 1.0\n";
    m += "Content-Type: text/plain; charset=UTF-8\n";
    m += "Content-Transfer-Encoding: 8bit\n";
    // The empty line ends the headers; whatever follows is body.
    m += "\n";
    m += e.text;
    if (!e.text.empty() && e.text.back() != '\n') m += "\n";
    return m;
}

bool send_mail(const MailOptions& o, const HookEvent& event, const std::function<bool()>& stop,
               std::string* error) {
    init_curl_once();
    const std::string message = mail_message(o, event);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        *error = "mail to " + url_shown(o.relay) + ": cannot start an SMTP client";
        return false;
    }
    curl_slist* recipients = nullptr;
    // curl_slist_append copies the string, so the temporary may go.
    for (const auto& a : o.to) recipients = curl_slist_append(recipients, ("<" + a + ">").c_str());
    const std::string from = "<" + sender(o) + ">";
    curl_easy_setopt(curl, CURLOPT_URL, o.relay.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // STARTTLS whenever the relay offers it (smtps://: TLS from the start).
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_CRLF, 1L);  // LF to CRLF; libcurl stuffs the dots
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_message);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Seconds to milliseconds, 30 to 30000; the limit starts afresh with each curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout * 1000));
    const bool done = with_attempts(
        o.attempts, o.retry_wait, stop, "mail to " + url_shown(o.relay),
        [curl, &message](std::string* why) {
            // A new Reader for each attempt starts at byte 0; a kept one would send only what the
            // last attempt left unread.
            Reader reader{&message};
            curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
            const CURLcode code = curl_easy_perform(curl);
            if (code == CURLE_OK) return Attempt::kDone;
            // Stays 0 when no reply came, as when the connection fails, and that is tried again. A
            // 451 is tried again too; a 550 is final.
            long reply = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
            *why = std::string(curl_easy_strerror(code)) +
                   (reply > 0 ? " (the relay said " + std::to_string(reply) + ")" : "");
            // Permanent: asking again would not help.
            return reply >= 500 ? Attempt::kGiveUp : Attempt::kAgain;
        },
        error);
    // libcurl does not copy the recipient list, so it is freed only after the last attempt.
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    return done;
}

}  // namespace trell
