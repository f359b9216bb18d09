// The HTML of trell serve's pages.
#include "platform/trell/web/web_pages.h"

#include <cstdio>

#include "platform/trell/inspect/array_health.h"
#include "platform/trell/web/web_html.h"

namespace trell {

namespace {

// Renders the JSON answers as complete HTML pages, with no state kept between calls. The small
// helpers turn one value, change or health into a fragment; the page functions concatenate
// fragments in display order and hand the result to html_page. Text from the JSON is escaped once,
// where it enters the markup, so cell_text results and half-built lines are still raw. A key read
// with value() may be missing, but brackets on a const object have no fallback: those keys must be
// present, null where nothing is known.
std::string h(const std::string& text) {
    return html_text(text);
}

// A JSON value as the text of a cell: "" for null.
std::string cell_text(const Json& v) {
    // Numbers, booleans and containers come out as compact JSON, so 12 becomes "12". The result is
    // not escaped; callers pass it through h or td.
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// Accepts plain strings too, since they convert to Json implicitly. Content and class are both
// escaped here, so callers pass them raw.
std::string td(const Json& v, const std::string& cls = "") {
    return "<td" + (cls.empty() ? "" : " class=\"" + h(cls) + "\"") + ">" + h(cell_text(v)) +
           "</td>";
}

// The escaping covers only the attribute: an & in href becomes a reference that the browser turns
// back. Parameter values inside href must already have gone through url_part, or an & in a target
// name would start a new parameter.
std::string link(const std::string& href, const std::string& text) {
    return "<a href=\"" + h(href) + "\">" + h(text) + "</a>";
}

// Builds one change as raw text and escapes it whole at the end, so the pieces must not be escaped
// on the way. The newlines and indentation count, because the result is placed inside a pre
// element.
std::string change_html(const Json& c) {
    const std::string kind = c.value("change", "");
    std::string line;
    const std::string key =
        c.contains("key") && c["key"].is_string() ? c["key"].get<std::string>() : "";
    if (kind == "changed") {
        // As trell diff prints it: a condition in words with its number.
        const std::string attribute = c.value("attribute", "");
        // A side that is null, such as an attribute present in only one of the runs, shows as
        // "(none)". Other values must be strings, as get throws on another type.
        const auto shown = [&attribute](const Json& v) {
            if (v.is_null()) return std::string("(none)");
            const std::string value = v.get<std::string>();
            return is_condition_column(attribute) ? condition_text(value) : value;
        };
        // With block "fans", key "2" and attribute "speed" going from 10 to 20, this gives "~
        // fans: 2: speed: 10 → 20"; without a key the ": 2" part is left out.
        line = "~ " + c.value("block", "") + (key.empty() ? "" : ": " + key) + ": " + attribute +
               ": " + shown(c["old"]) + " \u2192 " + shown(c["new"]);
    } else if (kind == "state") {
        line = "~ " + c.value("block", "") + ": " + cell_text(c["old"]) + " \u2192 " +
               cell_text(c["new"]);
    } else {
        // Any kind other than "changed", "state" and "added" lands here with a minus sign. The
        // attributes of the row follow, one to an indented line.
        line = std::string(kind == "added" ? "+ " : "- ") + c.value("block", "") + ": " + key;
        if (c.contains("attributes"))
            for (const auto& [name, value] : c["attributes"].items())
                line += "\n    " + name + "=" + cell_text(value);
    }
    return "<span class=\"change-" + h(kind) + "\">" + h(line) + "</span>\n";
}

// The health badge of a target or document: "failed (3)", sorted by its
// rank (failed first when sorted down); "-" while not known.
std::string health_td(const Json& t) {
    // The sort value -1 places a health not yet known below the ranks 0 to 3.
    if (!t.contains("health") || t["health"].is_null())
        return "<td class=\"health\" data-sort=\"-1\">-</td>";
    const std::string health = cell_text(t["health"]);
    std::string text = health;
    const auto count = t.value("components_not_ok", 0ULL);
    if (count > 0) text += " (" + std::to_string(count) + ")";
    return "<td class=\"health\" data-sort=\"" + std::to_string(t.value("health_value", 1)) +
           "\"><span class=\"badge health-" + h(health) + "\">" + h(text) + "</span></td>";
}

// A banner naming each component not OK of `list`; "" when there is none
// and the health is ok.
std::string health_banner(const Json& health, const Json& list, const std::string& what) {
    // A null health means nothing was judged, so there is no banner even if the list has entries.
    // Below, "ok" is silent only with an empty list, while any other health gets its banner even
    // with no component to name.
    if (health.is_null()) return "";
    const std::string name = cell_text(health);
    if (name == "ok" && list.empty()) return "";
    std::string b = "<div class=\"banner health-" + h(name) + "\" role=\"alert\"><strong>" +
                    h(what) + " " + h(name) + "</strong>";
    if (!list.empty()) {
        b += "<ul>";
        for (const auto& c : list) b += "<li>" + h(c.value("text", "")) + "</li>";
        b += "</ul>";
    }
    return b + "</div>\n";
}

// A cell of a document's table: a condition in words with its number and
// the colour of its health.
std::string value_td(const Json& column, const Json& v) {
    // Needs a string in a column whose name marks it as a condition. A null cell, a number or a
    // cell without a column name falls back to a plain cell.
    if (!column.is_string() || !is_condition_column(column.get<std::string>()) || !v.is_string())
        return td(v);
    const std::string value = v.get<std::string>();
    // data-sort carries the raw value, so that sorting need not depend on the words shown in the
    // cell.
    return "<td class=\"condition health-" + std::string(health_name(condition_health(value))) +
           "\" data-sort=\"" + h(value) + "\">" + h(condition_text(value)) + "</td>";
}

}  // namespace

std::string fleet_page(const Json& fleet) {
    std::string b = "<p>As of " + h(fleet.value("now", "")) + ".</p>\n";
    b += "<table class=\"sortable\" id=\"fleet\"><thead><tr><th>target</th><th>agent</th>"
         "<th>state</th><th>health</th><th>last success</th><th>age</th><th>last "
         "failure</th><th>reason</th>"
         "<th>failures in a row</th><th>documents</th><th>duration (s)</th>"
         "<th>incomplete tables</th><th>pages</th></tr></thead><tbody>\n";
    // Rows keep the order of the JSON. Each must yield thirteen cells in the order of the header
    // above, so a new column has to be added in both places.
    for (const auto& t : fleet["targets"]) {
        const std::string target = t.value("target", "");
        b += "<tr class=\"" + h(t.value("state", "")) + "\">";
        b += "<td>" + link("/array?target=" + url_part(target), target) + "</td>";
        // Fields that are null, such as the last success of a target that never had one, become
        // empty cells and keep the columns aligned.
        b += td(t["agent"]) + td(t["state"], "state") + health_td(t) + td(t["last_success"]) +
             td(t["last_success_age"]) + td(t["last_failure"]) + td(t["reason"]) +
             td(t["consecutive_failures"]) + td(t["documents"]) + td(t["duration"]) +
             td(t["incomplete_tables"]);
        b += "<td>" + link("/history?target=" + url_part(target), "history") + "</td></tr>\n";
    }
    b += "</tbody></table>\n";
    if (fleet["targets"].empty()) b += "<p>No target in the store's health file yet.</p>\n";
    return html_page("Fleet", b);
}

std::string array_page(const Json& array) {
    const std::string target = array.value("target", "");
    std::string b = "<p>Agent " + h(array.value("agent", "")) + ". " +
                    link("/history?target=" + url_part(target), "History") + "</p>\n";
    // "components" is read only when "health" is present, so an answer without the health key may
    // lack both.
    if (array.contains("health")) b += health_banner(array["health"], array["components"], "Array");
    for (const auto& d : array["documents"]) {
        b += "<section class=\"document\"><h2>" + h(d.value("tag", "")) + "</h2><p>" +
             h(d.value("path", "")) + ", collected " + h(d.value("collected_at", "")) + " " +
             link(d.value("download", ""), "download") + "</p>\n";
        // A document with an error shows only its heading and the error text. The section is
        // closed here because the continue skips the closing tag at the end of the loop, and the
        // health and blocks that follow are not read.
        if (d.contains("error")) {
            b += "<p class=\"block-failed\">" + h(d.value("error", "")) + "</p></section>\n";
            continue;
        }
        // Without the health file's word on the array, each document's own.
        if (!array.contains("health") || array["health"].is_null())
            b += health_banner(d["health"], d["components"], "Controller " + d.value("tag", ""));
        for (const auto& blk : d["blocks"]) {
            const std::string state = blk.value("state", "");
            b += "<h3>" + h(blk.value("name", ""));
            if (state == "failed") b += " <span class=\"block-failed\">failed: no row read</span>";
            if (state == "cut short") b += " <span class=\"block-incomplete\">cut short</span>";
            b += "</h3>\n";
            if (!blk["attributes"].empty()) {
                b += "<p>";
                for (const auto& [name, value] : blk["attributes"].items())
                    b += h(name) + "=" + h(cell_text(value)) + " ";
                b += "</p>\n";
            }
            // A block without rows still shows its name, state and attributes, but no empty table.
            if (blk["rows"].empty()) continue;
            b += "<table class=\"sortable block\" data-block=\"" + h(blk.value("name", "")) +
                 "\"><thead><tr>";
            for (const auto& c : blk["columns"]) b += "<th>" + h(cell_text(c)) + "</th>";
            b += "</tr></thead><tbody>\n";
            const Json& columns = blk["columns"];
            for (const auto& row : blk["rows"]) {
                b += "<tr>";
                // A row may be longer than the column list: the extra cells get a null column,
                // which value_td shows as plain text, and columns is not indexed past its end.
                for (std::size_t i = 0; i < row.size(); ++i)
                    b += value_td(i < columns.size() ? columns[i] : Json(nullptr), row[i]);
                b += "</tr>\n";
            }
            b += "</tbody></table>\n";
        }
        b += "</section>\n";
    }
    // The target goes in raw because html_page escapes the title; escaping it here as well would
    // show the references as text.
    return html_page("Array " + target, b);
}

namespace {

// The newest collection attempts of the history, newest first; "" for none.
std::string attempts_table(const Json& history) {
    // find is used since the key may be absent; a missing list and an empty one both leave the
    // whole section out.
    const auto it = history.find("attempts");
    if (it == history.end() || it->empty()) return std::string();
    std::string b =
        "<h2>Collection attempts</h2>\n<table id=\"attempts\"><thead><tr><th>ended</th>"
        "<th>result</th><th>documents</th><th>requests</th><th>seconds</th><th>failures in a "
        "row</th><th>reason</th></tr></thead><tbody>\n";
    for (const auto& r : *it) {
        char seconds[32];
        // One decimal is kept, so 12.34 shows as 12.3, and a missing duration shows as 0.0.
        // snprintf cuts an extremely large number to fit the buffer.
        std::snprintf(seconds, sizeof seconds, "%.1f", r.value("duration", 0.0));
        b += "<tr>" + td(r["time"]) + td(r["result"]) + td(r["committed"]) + td(r["requests"]) +
             td(Json(seconds)) + td(r["consecutive_failures"]) + td(r["reason"]) + "</tr>\n";
    }
    b += "</tbody></table>\n";
    if (history.value("more_attempts", false))
        b += "<p>Older attempts are in runs.jsonl, as far back as prune keeps them.</p>\n";
    return b;
}

}  // namespace

std::string history_page(const Json& history) {
    const std::string target = history.value("target", "");
    const bool all = history.value("all", false);
    // Submitting a GET form replaces the query string with the form's own fields, so the target
    // must travel as a hidden input or the comparison would lose it.
    std::string b = "<p>" + link("/array?target=" + url_part(target), "Latest documents") +
                    "</p>\n<form method=\"get\" action=\"/history\">"
                    "<input type=\"hidden\" name=\"target\" value=\"" +
                    h(target) +
                    "\">"
                    "<table class=\"timeline\" id=\"runs\"><thead><tr><th>run</th>"
                    "<th>collected</th><th>documents</th><th>old</th><th>new</th></tr></thead>"
                    "<tbody>\n";
    const auto old_run = history.value("old", 0), new_run = history.value("new", 0);
    for (const auto& r : history["runs"]) {
        const int n = r.value("run", 0);
        std::string docs;
        for (const auto& d : r["documents"]) docs += d.value("tag", "") + " ";
        // "old" and "new" are two separate radio groups, each sending one run number; the runs
        // compared now are preselected.
        b += "<tr><td>" + std::to_string(n) + "</td>" + td(r["collected_at"]) + td(docs) +
             "<td><input type=\"radio\" name=\"old\" value=\"" + std::to_string(n) + "\"" +
             (n == old_run ? " checked" : "") +
             "></td><td><input type=\"radio\" name=\"new\" value=\"" + std::to_string(n) + "\"" +
             (n == new_run ? " checked" : "") + "></td></tr>\n";
    }
    // An unticked checkbox sends nothing, so leaving it empty omits "all" from the request.
    b += "</tbody></table><label><input type=\"checkbox\" name=\"all\" value=\"1\"" +
         std::string(all ? " checked" : "") +
         "> volatile attributes too</label> <button type=\"submit\">Compare</button></form>\n";
    b += attempts_table(history);
    const Json& diff = history["diff"];
    // The run table and the attempts are already in b, so a target with fewer than two runs still
    // shows them and only the comparison is left out.
    if (diff.is_null())
        return html_page("History of " + target, b + "<p>Fewer than two runs.</p>\n");
    b += "<h2>Run " + std::to_string(old_run) + " \u2192 run " + std::to_string(new_run) +
         (all ? " (every attribute)" : " (volatile attributes hidden)") + "</h2>\n";
    // The link repeats the same comparison with the opposite setting: for target a and runs 3 and
    // 4 it is /history?target=a&old=3&new=4&all=1 while attributes are hidden, and the same
    // without all=1 while they are shown.
    std::string hidden_link = "/history?target=" + url_part(target) +
                              "&old=" + std::to_string(old_run) +
                              "&new=" + std::to_string(new_run) + (all ? "" : "&all=1");
    b += "<p>" + link(hidden_link, all ? "Hide volatile attributes" : "Show volatile attributes") +
         "</p>\n<pre id=\"diff\">";
    // Counts changes over both parts below, so that "No changes." appears only when neither the
    // array-wide list nor any controller has one.
    std::size_t count = 0;
    if (!diff["array_wide"].empty()) {
        b += h("@@ every controller @@") + "\n";
        for (const auto& c : diff["array_wide"]) b += change_html(c), ++count;
    }
    for (const auto& c : diff["controllers"]) {
        // A controller without changes gets no header lines either, as its pair of document names
        // would stand over nothing.
        if (c["changes"].empty()) continue;
        b += h("--- " + c.value("old", "") + "\n+++ " + c.value("new", "")) + "\n";
        for (const auto& ch : c["changes"]) b += change_html(ch), ++count;
    }
    if (count == 0) b += "No changes.";
    b += "</pre>\n";
    return html_page("History of " + target, b);
}

std::string traps_page(const Json& traps, const TrapQuery& query) {
    const std::string& sender = query.sender;
    const std::string& trap_oid = query.trap_oid;
    std::string b =
        "<form class=\"filter\" method=\"get\" action=\"/traps\"><label>sender "
        "<select name=\"sender\"><option value=\"\">any</option>";
    for (const auto& s : traps["senders"]) {
        const std::string v = s.get<std::string>();
        // The option has no value attribute, so the browser submits its text, which must therefore
        // be exactly the filter value.
        b += "<option" + std::string(v == sender ? " selected" : "") + ">" + h(v) + "</option>";
    }
    b += "</select></label> <label>trap <select name=\"trap\"><option value=\"\">any</option>";
    for (const auto& s : traps["trap_oids"]) {
        const std::string v = s.get<std::string>();
        b += "<option" + std::string(v == trap_oid ? " selected" : "") + ">" + h(v) + "</option>";
    }
    // The form sends only sender, trap and words, not "before", so a changed filter does not
    // continue from the position of the page now shown.
    b += "</select></label> <label>bindings <input name=\"q\" value=\"" + h(query.words) +
         "\"></label> <button type=\"submit\">Filter</button></form>\n"
         "<table class=\"sortable\" id=\"traps\"><thead><tr><th>time</th><th>sender</th>"
         "<th>version</th><th>trap</th><th>bindings</th><th>document</th><th>repeats</th>"
         "</tr></thead><tbody>\n";
    for (const auto& t : traps["traps"]) {
        // One binding to a line, as OID, type and value; the pre element around them keeps the
        // line breaks.
        std::string bindings;
        for (const auto& v : t["bindings"])
            bindings +=
                v.value("oid", "") + " " + v.value("type", "") + " " + v.value("value", "") + "\n";
        // The unknown flag takes precedence over the document field and also sets the cell's class
        // below.
        const std::string document =
            t.value("unknown", false) ? "unknown trap" : cell_text(t["document"]);
        b += "<tr>" + td(t["time"]) + td(cell_text(t["sender"]) + ":" + cell_text(t["port"])) +
             td(t["version"]) + td(t["trap_oid"]) + "<td><pre>" + h(bindings) + "</pre></td>" +
             td(document, t.value("unknown", false) ? "unknown" : "") + td(t["repeats"]) +
             "</tr>\n";
    }
    b += "</tbody></table>\n";
    if (traps["traps"].empty()) b += "<p>No trap.</p>\n";
    // The next page: the same filters, older traps.
    if (traps.contains("next_before") && traps["next_before"].is_number()) {
        std::string next =
            "/traps?before=" + std::to_string(traps["next_before"].get<std::size_t>());
        // The default limit and empty filters are left out to keep the address short. With
        // next_before 250, limit 50 and the words "fan fail" the result is
        // /traps?before=250&limit=50&q=fan%20fail.
        if (query.limit != kDefaultPageRows) next += "&limit=" + std::to_string(query.limit);
        if (!sender.empty()) next += "&sender=" + url_part(sender);
        if (!trap_oid.empty()) next += "&trap=" + url_part(trap_oid);
        if (!query.words.empty()) next += "&q=" + url_part(query.words);
        // next is encoded as a URL but not yet as HTML, so its & separators still need h here.
        b += "<p><a id=\"older\" href=\"" + h(next) + "\">Older traps</a></p>\n";
    }
    return html_page("Traps", b);
}

// Only the text of the page is made here; sending the HTTP status is up to the caller. An object
// without "error" gives an empty paragraph.
std::string error_page(unsigned status, const Json& error) {
    return html_page("Error " + std::to_string(status),
                     "<p>" + h(error.value("error", "")) + "</p>\n");
}

}  // namespace trell
