// trell status: the health of every target of a store, for a person or a
// monitor: failing targets first, exit 0 only when every one is healthy
// and was collected within the allowed age.  Each target's newest run in
// the store's catalogue answers; health.json for a store without runs.jsonl.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/trell/collect/health.h"
#include "platform/trell/collect/health_json.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/duration.h"

namespace trell {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

std::string age_since(WallTime t, WallTime now) {
    // The default time point stands for "no such time"; without this test it would be shown as an
    // age counted from the clock's epoch.
    if (t == WallTime{}) return "never";
    return format_age(duration_cast<seconds>(now - t));
}

// The health column: "failed (3)" with the count of components not OK,
// "ok", or "-" while no document was read.
std::string health_cell(const TargetHealth& h) {
    if (!h.hardware_known) return "-";
    std::string cell = health_name(h.hardware);
    // The count is added whenever it is not zero, whatever the health name says.
    if (h.components_not_ok > 0) cell += " (" + std::to_string(h.components_not_ok) + ")";
    return cell;
}

// The reason column: why the collection is not ok, else the components
// not OK, the worst first, at most three named.
std::string reason_cell(const StatusRow& r) {
    // A reason about the collection itself hides the component list: the components are named only
    // when this text is empty.
    if (!r.reason.empty()) return r.reason;
    const TargetHealth& h = r.health;
    if (!h.hardware_known || h.components.empty()) return "-";
    std::string out;
    // The first entries are taken as they stand; the order of the list decides which ones are
    // named.
    const std::size_t named = std::min<std::size_t>(3, h.components.size());
    for (std::size_t i = 0; i < named; ++i) {
        const Component& c = h.components[i];
        // An entry reads like "NAME (controller A) HEALTH", and the controller part is left out
        // when it is empty.
        out += (out.empty() ? "" : "; ") + c.name +
               (c.controller.empty() ? "" : " (controller " + c.controller + ")") + " " +
               health_name(c.health);
    }
    // With 5 components not OK and 3 named, this adds "; and 2 more". The comparison also keeps
    // the subtraction from going below zero.
    if (h.components_not_ok > named)
        out += "; and " + std::to_string(h.components_not_ok - named) + " more";
    return out;
}

// Collects all cells as text first, since a column's width is known only after its longest cell.
// Each row must have as many cells as the header, because the widths are indexed by the header's
// columns.
void print_table(const std::vector<StatusRow>& rows, WallTime now) {
    std::vector<std::vector<std::string>> cells = {{"target", "agent", "state", "health",
                                                    "last success", "failures", "last failure",
                                                    "reason"}};
    for (const auto& r : rows) {
        cells.push_back({r.target, r.health.agent, verdict_name(r.verdict), health_cell(r.health),
                         age_since(r.health.last_success, now),
                         std::to_string(r.health.consecutive_failures),
                         age_since(r.health.last_failure, now), reason_cell(r)});
    }
    std::vector<std::size_t> width(cells[0].size(), 0);
    for (const auto& row : cells)
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto& row : cells) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // The last column gets no padding, so lines do not end in a run of blanks.
            if (c + 1 == row.size()) {
                line += row[c];
            } else {
                const std::string pad(width[c] - row[c].size(), ' ');
                // Column 5 is "failures", padded on the left so that the numbers line up at their
                // last digit. The index has to move along when a column is added before it.
                line += (c == 5 ? pad + row[c] : row[c] + pad) + "  ";
            }
        }
        std::printf("%s\n", line.c_str());
    }
}

void print_json(const std::string& store, const std::vector<StatusRow>& rows, WallTime now,
                seconds max_age, int code) {
    nlohmann::ordered_json doc;
    doc["store"] = store;
    doc["now"] = format_utc(now);
    doc["max_age"] = max_age.count();
    // Taken from the exit code itself, so the document and the process cannot disagree.
    doc["healthy"] = code == kExitOk;
    // Set as an array up front, so that a store without targets prints [] and not null.
    doc["targets"] = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
        const TargetHealth& h = r.health;
        // The age of the last success is null when there was none. It is held at 0 when that time
        // lies ahead of now, as after a clock was set back.
        nlohmann::ordered_json t =
            target_run_json(r,
                            h.last_success == WallTime{}
                                ? nlohmann::ordered_json(nullptr)
                                : nlohmann::ordered_json(std::max<long long>(
                                      0, duration_cast<seconds>(now - h.last_success).count())),
                            true);
        // null here matches the "-" of the table: no document has told the health yet.
        t["health"] = h.hardware_known ? nlohmann::ordered_json(health_name(h.hardware))
                                       : nlohmann::ordered_json(nullptr);
        t["health_at"] = time_or_null(h.hardware_at);
        t["components_not_ok"] = h.components_not_ok;
        t["components"] = nlohmann::ordered_json::array();
        for (const auto& c : h.components) {
            nlohmann::ordered_json cj;
            cj["controller"] = c.controller;
            cj["table"] = c.table;
            cj["component"] = c.name;
            cj["key"] = c.key;
            cj["health"] = health_name(c.health);
            // Starts as an object for the same reason as the arrays: a component without cells
            // prints {} and not null.
            cj["cells"] = nlohmann::ordered_json::object();
            for (const auto& [column, value] : c.cells) cj["cells"][column] = value;
            t["components"].push_back(std::move(cj));
        }
        doc["targets"].push_back(std::move(t));
    }
    // Bytes that are not valid UTF-8 are replaced; with the default handler, dump would throw on
    // them and print nothing.
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

}  // namespace

// Reads the state, turns it into rows, derives the exit code from the rows and prints them in one
// of two forms.
int run_status(const std::string& store, bool json, seconds max_age) {
    HealthState state;
    bool exists = false;
    std::string error;
    // From the catalogue's runs; a store from before the run journal has
    // only health.json.
    const bool read = catalogued_health(store, &state, &exists, &error) &&
                      (exists || read_health(store, &state, &exists, &error));
    // A failed read and an absent state are separate cases: error is set for the first, and exists
    // stays false for the second. health.json is tried only after the catalogue was read without
    // finding anything.
    if (!read) {
        complain(error);
        return kExitFailed;
    }
    if (!exists) {
        complain("no health state in " + store + ": no collection has finished there");
        return kExitFailed;
    }
    // One reading of the clock serves the staleness test and the printed ages, so a row cannot
    // contradict its verdict.
    const WallTime now = std::chrono::system_clock::now();
    const auto rows = status_rows(state, now, max_age);
    const int code = status_exit_code(rows);
    if (json) {
        print_json(store, rows, now, max_age, code);
    } else {
        print_table(rows, now);
    }
    return code;
}

CLI::App* setup_status(CLI::App& app, CommandRun& run) {
    struct Options {
        bool json = false;
        std::string max_age = "26h";
    };
    // The options outlive this function: CLI11 writes into them while parsing, and the bound
    // callback reads them afterwards. The shared pointer in the callback keeps them alive.
    auto options = std::make_shared<Options>();
    auto* status = app.add_subcommand(
        "status", "show each target's health in the store; exit 0 when all are fresh and ok");
    // Options the subcommand does not know are passed to the parent, so global options may also
    // follow "status".
    status->fallthrough();
    status->add_flag("--json", options->json, "as JSON");
    status
        ->add_option("--max-age", options->max_age,
                     "a target not collected in full within DURATION is stale (default 26h; "
                     "units w, d, h, m, s)")
        ->type_name("DURATION")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // Used as a check only: an empty text accepts the value and another text is the
                // error shown. The number is parsed again when the command runs.
                long long unused = 0;
                if (parse_duration(text, kMaxAgeBounds, &unused)) return std::string();
                return "must be a duration such as 26h, 90m or 1d12h, not " + text;
            },
            ""));
    run.bind(status, [options, &run] {
        long long max_age = 0;
        // A text from the command line has passed the check above with the same bounds. The
        // built-in default does not go through that check, so a changed default must itself fit
        // kMaxAgeBounds.
        parse_duration(options->max_age, kMaxAgeBounds, &max_age);
        return run_status(run.store(), options->json, std::chrono::seconds(max_age));
    });
    return status;
}

}  // namespace trell
