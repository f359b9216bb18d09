// trell collect --on-change CMD, --on-failure CMD and --on-health CMD:
// after each target, a command is told that its documents changed (the
// volatile attributes left out), that it failed, or that its hardware
// health changed.
#ifndef TRELL_COLLECT_COLLECTION_HOOKS_H
#define TRELL_COLLECT_COLLECTION_HOOKS_H

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/store/trellcollect.h"
#include "platform/trell/collect/collect_report.h"
#include "platform/trell/collect/hooks.h"
#include "platform/trell/collect/mail_notifier.h"
#include "platform/trell/collect/run_record.h"
#include "platform/trell/collect/webhook.h"
#include "platform/trell/inspect/volatile_attributes.h"

namespace trell {

struct HookOptions {
    std::string on_change, on_failure, on_health;  // the commands' texts; "" for none
    double timeout = 30;                           // --hook-timeout, seconds
    std::vector<std::string> ignore;               // hidden besides the volatile attributes
    WebhookOptions webhook;                        // --notify-webhook: each event POSTed too
    std::string webhook_format = "trell";          // --notify-format: trell or alertmanager
    MailOptions mail;                              // --notify-mail: each event mailed too
};

// What changed of a target's hardware health from `before` to `after`:
// one line for each component whose health changed ("physical drive box 1
// drive 3 (controller QOR1): ok → degraded (kivFcaPhyDrvCondition
// Degraded (3))"), the worst now first, or a line of the array's own
// change when no component tells it.  Empty when nothing changed, when the
// hardware is not known after, and when a first judgement (not
// `existed`, or before not known) found it ok.
std::vector<std::string> health_changes(const TargetHealth& before, bool existed,
                                        const TargetHealth& after);

// The hooks of one collection.
class CollectionHooks {
  public:
    // Splits the commands and, with an --on-change command, notes the
    // documents the store's latest links name now: each controller's
    // previous document.  Call before the first request.  False with a
    // one-line *error when a command cannot be split.
    bool start(const HookOptions& options, const std::string& store, std::string* error);

    // After a target (`agent`, and `name` when it has one) has ended with
    // `report` and its documents' `outcomes`: runs --on-change once when a
    // complete document committed for a controller differs from that
    // controller's previous one (volatile attributes left out), with the
    // changes on its standard input; and --on-failure when the target
    // failed, with the reasons there; and --on-health when `step` changed
    // the hardware health of the array or of a component (health_changes),
    // with the changed components there.  Nothing after SIGINT or SIGTERM.
    // A hook's failure is one warning line and changes nothing else.
    // Thread-safe; the hooks run on the calling thread.
    void after_target(const std::string& agent, const std::string& name, const CallReport& report,
                      const std::vector<trellcollect::Outcome>& outcomes,
                      const HealthStep& step = {}) const;

  private:
    void run(const HookCommand& command, const char* option, const char* event,
             const std::string& target, const std::string& agent,
             const std::vector<std::string>& old_paths, const std::vector<std::string>& new_paths,
             const std::string& reason, const std::string& input,
             std::vector<std::pair<std::string, std::string>> extra = {}) const;

    // Whether an event is told anywhere besides a command.
    bool notifies() const { return !_webhook.url.empty() || !_mail.relay.empty(); }
    bool wants_changes() const { return !_on_change.argv.empty() || notifies(); }
    void notify(const HookEvent& event) const;

    HookCommand _on_change, _on_failure, _on_health;
    WebhookOptions _webhook;
    MailOptions _mail;
    double _timeout = 30;
    AttributeFilter _hidden;
    std::string _store;
    // Each latest link's name, to the document it named at the start.
    std::unordered_map<std::string, std::string> _previous;
};

}  // namespace trell

#endif
