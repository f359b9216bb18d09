// The hardware health as the store keeps it and as it is told: folded into
// a target's entry, written to and read from health.json, the changes an
// --on-health hook is given, and the metrics of the textfile.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/trell/collect/collection_hooks.h"
#include "platform/trell/collect/health.h"
#include "platform/trell/collect/run_record.h"
#include "platform/trell/commands.h"

namespace trell {
namespace {

// Builds health reports by hand and follows them through the store. component() makes one part,
// judged() wraps parts in a CallReport, and entry_after() folds that report into a fresh
// TargetHealth with apply_attempt. The tests then look at what later attempts change in the entry,
// whether it survives being written as text and read back, which lines two entries give a hook,
// and which metrics several runs give. Times are offsets from this fixed one, so no expected value
// depends on the clock.
const WallTime kAt = WallTime{} + std::chrono::seconds(1767225600);

// The key and the name are both made from the same drive number, so two calls with equal
// controller and number describe the same part, whatever their health. The cell says Degraded (3)
// for anything but Failed; pass only those two healths if cell and health are to agree.
Component component(const std::string& controller, const std::string& key, Health health) {
    Component c;
    c.controller = controller;
    c.table = "QOR_KIVFCA_PHY_DRIVE_ENTRY";
    c.key = "kivFcaPhyDrvBoxIndex=1 kivFcaPhyDrvIndex=" + key;
    c.name = "physical drive box 1 drive " + key;
    c.health = health;
    c.cells = {{"kivFcaPhyDrvCondition", health == Health::Failed ? "Failed (4)" : "Degraded (3)"}};
    return c;
}

// A report whose documents held `components` (not OK) under controller
// QOR1, with the agent status OK.
CallReport judged(const std::vector<Component>& components) {
    CallReport r;
    r.agent = "192.0.2.1";
    r.ok = true;
    ControllerHealth c;
    c.controller = "QOR1";
    c.health = Health::Ok;
    // One more than the parts that are not OK: the agent status was judged as well, so a report
    // without components still counts one judgement.
    c.judged = components.size() + 1;
    // Starts from OK and keeps the worse of the two at each step, so a degraded and a failed part
    // together make the controller failed, in either order.
    for (const auto& comp : components) c.health = worse(c.health, comp.health);
    c.not_ok = components;
    r.hardware_judged = true;
    r.hardware = array_health({c}, 2);
    return r;
}

// The entry starts out default-constructed, so everything in it comes from this single attempt at
// kAt.
TargetHealth entry_after(const std::vector<Component>& components) {
    TargetHealth e;
    apply_attempt("arr", judged(components), kAt, &e);
    return e;
}

TEST(HardwareState, AnAttemptThatJudgedReplacesTheHealthAndOneThatDidNotKeepsIt) {
    TargetHealth e = entry_after({component("QOR1", "2", Health::Degraded)});
    EXPECT_TRUE(e.hardware_known);
    EXPECT_EQ(e.hardware, Health::Degraded);
    EXPECT_EQ(e.hardware_at, kAt);
    ASSERT_EQ(e.components.size(), 1u);
    EXPECT_EQ(e.components_not_ok, 1u);
    // A failed attempt that stored nothing says nothing of the hardware.
    CallReport failed;
    failed.agent = "192.0.2.1";
    apply_attempt("arr", failed, kAt + std::chrono::hours(1), &e);
    EXPECT_FALSE(e.last_ok);
    EXPECT_EQ(e.hardware, Health::Degraded);
    // The time still belongs to the attempt that judged, an hour before the failed one. last_ok
    // follows the latest attempt, while hardware and hardware_at move together only when the
    // hardware was judged.
    EXPECT_EQ(e.hardware_at, kAt);
    EXPECT_EQ(e.components.size(), 1u);
    // Judged again, all OK.
    apply_attempt("arr", judged({}), kAt + std::chrono::hours(2), &e);
    EXPECT_EQ(e.hardware, Health::Ok);
    EXPECT_TRUE(e.components.empty());
}

TEST(HardwareState, AnEntryKeepsTheFirstComponentsAndCountsThemAll) {
    std::vector<Component> many;
    for (std::size_t i = 0; i < kKeptComponents + 5; ++i)
        many.push_back(component("QOR1", std::to_string(i), Health::Failed));
    const TargetHealth e = entry_after(many);
    EXPECT_EQ(e.components.size(), kKeptComponents);
    EXPECT_EQ(e.components_not_ok, kKeptComponents + 5);
    const auto lines = component_lines(e);
    ASSERT_EQ(lines.size(), kKeptComponents + 1);
    // The last line stands for what was not kept: the full count less the components held, here
    // kKeptComponents + 5 less kKeptComponents.
    EXPECT_EQ(lines.back(), "... and 5 more");
}

TEST(HardwareState, TheFileKeepsTheHealthAndItsComponents) {
    HealthState state;
    state["arr"] = entry_after(
        {component("QOR1", "2", Health::Failed), component("QOR2", "7", Health::Degraded)});
    // An entry with an attempt but no judged hardware; it must come back from the text with its
    // hardware still not known.
    state["plain"].agent = "192.0.2.9";
    state["plain"].last_attempt = kAt;
    HealthState back;
    std::string error;
    const std::string text = health_to_text(state);
    ASSERT_TRUE(health_from_text(text, &back, &error)) << error << "\n" << text;
    const TargetHealth& a = back["arr"];
    EXPECT_TRUE(a.hardware_known);
    EXPECT_EQ(a.hardware, Health::Failed);
    EXPECT_EQ(a.hardware_at, kAt);
    EXPECT_EQ(a.components_not_ok, 2u);
    ASSERT_EQ(a.components.size(), 2u);
    const auto& original = state["arr"].components;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(a.components[i].text(), original[i].text()) << i;
        EXPECT_EQ(a.components[i].key, original[i].key) << i;
        EXPECT_EQ(a.components[i].table, original[i].table) << i;
    }
    EXPECT_FALSE(back["plain"].hardware_known);
    // The search starts at the plain entry, which has to come after arr in the text, since arr
    // does have a hardware field that would otherwise be found.
    EXPECT_EQ(text.find("\"hardware\"", text.find("\"plain\"")), std::string::npos) << text;
    // A health that is no word is no state.
    std::string bad = text;
    // 18 is the length of the text replaced: 8 for the quoted health, 2 for the colon and space, 8
    // for the quoted failed. Only the first such place is changed, and the error has to name the
    // target it belongs to.
    bad.replace(bad.find("\"health\": \"failed\""), 18, "\"health\": \"awful\"");
    EXPECT_FALSE(health_from_text(bad, &back, &error));
    EXPECT_NE(error.find("arr"), std::string::npos) << error;
}

// Before × after → the lines an --on-health hook gets.
TEST(HardwareState, HealthChanges) {
    // The first two are one part at two healths, so a change between them gives one line, from
    // degraded to failed. The third is another drive, and the fourth has the first one's key under
    // another controller, which makes it a different part.
    const Component d2 = component("QOR1", "2", Health::Degraded);
    const Component f2 = component("QOR1", "2", Health::Failed);
    const Component d3 = component("QOR1", "3", Health::Degraded);
    const Component other_controller = component("QOR2", "2", Health::Degraded);
    const TargetHealth unknown_entry;  // hardware not known
    struct Case {
        const char* what;
        TargetHealth before;
        // Whether the target had an entry before. With no hardware known before, a degraded drive
        // is told as coming from ok in both cases, entry or not.
        bool existed;
        TargetHealth after;
        // In the order expected, the worst first. A mended part's line ends at ok with no cell in
        // brackets, and an entry whose hardware is not known afterwards gives no lines.
        std::vector<std::string> lines;
    } cases[] = {
        {"first, ok", unknown_entry, false, entry_after({}), {}},
        {"first, degraded",
         unknown_entry,
         false,
         entry_after({d2}),
         {"physical drive box 1 drive 2 (controller QOR1): ok \u2192 degraded "
          "(kivFcaPhyDrvCondition Degraded (3))"}},
        {"known before nothing judged",
         unknown_entry,
         true,
         entry_after({d2}),
         {"physical drive box 1 drive 2 (controller QOR1): ok \u2192 degraded "
          "(kivFcaPhyDrvCondition Degraded (3))"}},
        {"unchanged", entry_after({d2}), true, entry_after({d2}), {}},
        {"unchanged ok", entry_after({}), true, entry_after({}), {}},
        {"worse",
         entry_after({d2}),
         true,
         entry_after({f2}),
         {"physical drive box 1 drive 2 (controller QOR1): degraded \u2192 failed "
          "(kivFcaPhyDrvCondition Failed (4))"}},
        {"mended",
         entry_after({d2}),
         true,
         entry_after({}),
         {"physical drive box 1 drive 2 (controller QOR1): degraded \u2192 ok"}},
        {"one more, the worst first",
         entry_after({d2}),
         true,
         entry_after({f2, d3}),
         {"physical drive box 1 drive 2 (controller QOR1): degraded \u2192 failed "
          "(kivFcaPhyDrvCondition Failed (4))",
          "physical drive box 1 drive 3 (controller QOR1): ok \u2192 degraded "
          "(kivFcaPhyDrvCondition Degraded (3))"}},
        {"the same row of another controller",
         entry_after({d2}),
         true,
         entry_after({d2, other_controller}),
         {"physical drive box 1 drive 2 (controller QOR2): ok \u2192 degraded "
          "(kivFcaPhyDrvCondition Degraded (3))"}},
        {"not known after", entry_after({d2}), true, unknown_entry, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(health_changes(c.before, c.existed, c.after), c.lines) << c.what;
    // The array changed with no component to tell it: a controller lost.
    TargetHealth lost = entry_after({});
    // Only the overall health differs, with no components on either side, so the change is told in
    // one line for the array as a whole.
    lost.hardware = Health::Unknown;
    EXPECT_EQ(health_changes(entry_after({}), true, lost),
              std::vector<std::string>{"array: ok \u2192 unknown"});
}

TEST(HardwareState, MetricsAreBoundedAndOnlyOfKnownHardware) {
    std::vector<Component> many;
    for (std::size_t i = 0; i < kComponentSeries + 3; ++i)
        many.push_back(component("QOR1", std::to_string(i), Health::Degraded));
    // One target with more parts than get a series, one judged with nothing wrong, and one whose
    // default entry has no known hardware.
    std::vector<TargetRun> runs(3);
    runs[0].target = "sick";
    runs[0].report = judged(many);
    runs[0].health = entry_after(many);
    runs[1].target = "fine";
    runs[1].report = judged({});
    runs[1].health = entry_after({});
    runs[2].target = "never";
    runs[2].report.agent = "192.0.2.3";
    const std::string text = collect_metrics_text(runs, kAt, 1, kExitOk);
    // Counts matches by moving on one character after each. The line break at the start of some
    // patterns ties them to the beginning of a line, which leaves out comment lines that start
    // with #.
    const auto count = [&text](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("\ntrell_component_health{"), kComponentSeries) << text;
    EXPECT_EQ(count("\ntrell_component_health{target=\"fine\""), 0u) << text;
    // The array's health is written as a number, 2 for degraded here and 0 for ok below. The limit
    // on component series does not touch the count of parts not OK, which is still
    // kComponentSeries + 3.
    EXPECT_NE(text.find("\ntrell_array_health{target=\"sick\",agent=\"192.0.2.1\"} 2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\ntrell_array_health{target=\"fine\",agent=\"192.0.2.1\"} 0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\ntrell_array_components_not_ok{target=\"sick\",agent=\"192.0.2.1\"} " +
                        std::to_string(kComponentSeries + 3) + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(count("target=\"never\""), 6u) << "the collection's metrics only\n" << text;
    EXPECT_NE(text.find("trell_component_health{target=\"sick\",controller=\"QOR1\",table=\"QOR_"
                        "KIVFCA_PHY_DRIVE_ENTRY\",component=\"physical drive box 1 drive 0\"} 2\n"),
              std::string::npos)
        << text;
    // Prometheus's own linter.
    char dir[] = "/tmp/trell-hardware-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/collect.prom";
    // The temporary stream closes at the end of the statement, so the whole text is in the file
    // before the shell hands it to the linter.
    std::ofstream(path) << text;
    const std::string command = std::string(TRELL_PROMTOOL) + " check metrics < " + path;
    EXPECT_EQ(std::system(command.c_str()), 0) << text;
    // The file goes first, because rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace trell
