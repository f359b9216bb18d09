// The built-in assets of trell serve.
#include "platform/trell/web/web_assets.h"

namespace trell {

std::string_view web_style_sheet() {
    // The raw string ends at the first )css" so the text must not contain that sequence. The view
    // points into a string literal and stays valid as long as the program runs. The script depends
    // on two of these classes: it adds "sortable" to headings, so the pointer cursor shows only
    // where clicking works, and it toggles "hidden".
    return R"css(body { font-family: sans-serif; margin: 0; color: #222; background: #fff; }
nav { background: #234; padding: .5em 1em; }
nav a { color: #fff; margin-right: 1.5em; text-decoration: none; font-weight: bold; }
main { padding: 1em; }
table { border-collapse: collapse; margin: .5em 0 1.5em; font-size: 90%; }
th, td { border: 1px solid #ccc; padding: .2em .5em; text-align: left; vertical-align: top; }
th { background: #eef; }
th.sortable { cursor: pointer; }
tr.failing td.state, span.failing { color: #fff; background: #c22; }
tr.stale td.state, span.stale { background: #fd6; }
tr.ok td.state, span.ok { background: #cfc; }
.badge { padding: .1em .4em; border-radius: .3em; white-space: nowrap; }
.health-failed { color: #fff; background: #c22; }
.health-degraded { background: #fa4; }
.health-unknown { background: #ddd; }
.health-ok { background: #cfc; }
.banner { padding: .5em 1em; margin: .5em 0 1em; border-radius: .3em; }
.banner ul { margin: .3em 0 0; }
.block-failed { color: #c22; font-weight: bold; }
.block-incomplete { color: #a60; font-weight: bold; }
.change-added { color: #070; } .change-removed { color: #a00; } .change-changed { color: #04a; }
pre { background: #f6f6f6; padding: .5em; overflow-x: auto; }
.hidden { display: none; }
form.filter { margin: .5em 0; }
)css";
}

std::string_view web_script() {
    // A heading's data-order attribute holds the sort state: the first click finds it unset and
    // sorts up, the next finds "up" and sorts down, and clicking another heading starts again at
    // up. A cell's non-empty data-sort attribute takes precedence over its text. parseFloat reads
    // a leading number, so "12 ms" sorts as 12; if either cell has no number, both are compared as
    // text. appendChild moves rows already in the table, so none is duplicated. Toggle buttons can
    // arrive with class "hidden", which the script removes, so they appear only when it runs.
    return R"js("use strict";
// Sorting: a click on a heading of a table of class "sortable" sorts its
// rows by that column, numbers as numbers; a second click reverses.
document.addEventListener("DOMContentLoaded", function () {
  document.querySelectorAll("table.sortable").forEach(function (table) {
    table.querySelectorAll("th").forEach(function (th, column) {
      th.classList.add("sortable");
      th.addEventListener("click", function () {
        var body = table.tBodies[0];
        var rows = Array.prototype.slice.call(body.rows);
        var up = th.getAttribute("data-order") !== "up";
        table.querySelectorAll("th").forEach(function (h) { h.removeAttribute("data-order"); });
        th.setAttribute("data-order", up ? "up" : "down");
        rows.sort(function (a, b) {
          var x = a.cells[column] ? a.cells[column].getAttribute("data-sort") || a.cells[column].textContent : "";
          var y = b.cells[column] ? b.cells[column].getAttribute("data-sort") || b.cells[column].textContent : "";
          var nx = parseFloat(x), ny = parseFloat(y);
          var r = (!isNaN(nx) && !isNaN(ny)) ? nx - ny : x.localeCompare(y);
          return up ? r : -r;
        });
        rows.forEach(function (r) { body.appendChild(r); });
      });
    });
  });
  // Toggles: a button with data-toggle="CLASS" shows or hides the elements
  // of that class.
  document.querySelectorAll("button[data-toggle]").forEach(function (button) {
    button.classList.remove("hidden");
    button.addEventListener("click", function () {
      document.querySelectorAll("." + button.getAttribute("data-toggle")).forEach(function (e) {
        e.classList.toggle("hidden");
      });
    });
  });
});
)js";
}

}  // namespace trell
