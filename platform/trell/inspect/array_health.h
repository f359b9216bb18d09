// The hardware health of an array, read from its controller documents:
// every ...Condition cell on the agent's scale (1 Other, 2 OK, 3 Degraded,
// 4 Failed), each row with such cells a component, and the worst of them
// per controller and per array, together with the agent status the module
// logs when it opens a session.
#ifndef TRELL_INSPECT_ARRAY_HEALTH_H
#define TRELL_INSPECT_ARRAY_HEALTH_H

#include <string>
#include <utility>
#include <vector>

#include "platform/trell/inspect/document.h"

namespace trell {

// From best to worst; the numbers are those of the trell_array_health and
// trell_component_health metrics.  Other and any value off the scale are
// Unknown: not known to be OK.
enum class Health { Ok = 0, Unknown = 1, Degraded = 2, Failed = 3 };

// "ok", "unknown", "degraded", "failed"; and back (false for another text).
const char* health_name(Health health);
bool health_from_name(const std::string& name, Health* health);

// The worse of the two.
Health worse(Health a, Health b);

// True for an attribute that holds a condition: its name ends in
// "Condition" (kivFcaPhyDrvCondition, kivSsChassisFanCondition).
bool is_condition_column(const std::string& name);

// What a condition value stands for: "2" is Ok, "3" Degraded, "4" Failed;
// "1" (Other) and anything else Unknown.
Health condition_health(const std::string& value);

// A condition value in words with its number: "OK (2)", "Failed (4)",
// "Other (1)"; a value off the scale as "unknown (9)".
std::string condition_text(const std::string& value);

// The agent status the module logs when it opens a session ("> QORInt::
// _test_snmp_connection connection OK - Agent Status: Failed"), on the
// condition scale: 1 to 4, or 0 when the line was not seen or names no
// word.  Returns 0 for any other line.
int agent_status_of_line(const std::string& line);

// One row that has condition cells (or the agent status), when not OK.
struct Component {
    std::string controller;      // the document's tag ("QOR1"); "" for the agent status
    std::string table;           // its block (QOR_KIVFCA_PHY_DRIVE_ENTRY); "agent" for the status
    std::string key;             // its index attributes, "name=value name=value"
    std::string name;            // in words: "physical drive box 1 drive 3", "agent status"
    Health health = Health::Ok;  // the worst of its condition cells
    // Its condition cells that are not OK, column and value in words
    // ("kivFcaPhyDrvCondition", "Degraded (3)").
    std::vector<std::pair<std::string, std::string>> cells;

    // "physical drive box 1 drive 3 (controller QOR1): degraded
    // (kivFcaPhyDrvCondition Degraded (3))".
    std::string text() const;
};

// One controller document's health.
struct ControllerHealth {
    std::string controller;  // the tag
    Health health = Health::Unknown;
    std::size_t judged = 0;           // components read
    std::vector<Component> not_ok;    // in document order
    std::vector<std::string> unsure;  // why it is not known in full ("document incomplete: ...")
};

// The health of the document `doc` of controller `controller`.  Each row
// with at least one condition cell is a component, as bad as its worst
// cell; a row without one is not judged, nor is a table with no rows.  The
// controller is the worst of its components, and at best Unknown (never
// Ok) when the document names failed or incomplete blocks or has no
// condition cell at all.
ControllerHealth controller_health(const std::string& controller, const Document& doc);

// A controller whose document was not committed or cannot be read: Unknown
// for `why`.
ControllerHealth controller_unknown(const std::string& controller, const std::string& why);

struct ArrayHealth {
    Health health = Health::Unknown;
    std::vector<ControllerHealth> controllers;
    int agent_status = 0;  // as agent_status_of_line gives it

    // Every component not OK, the worst first, then in document order; the
    // agent status first among its equals.
    std::vector<Component> not_ok() const;
};

// The array's health: the worst of its controllers' and of the agent
// status (Unknown when it was not seen); Unknown with no controller.
ArrayHealth array_health(std::vector<ControllerHealth> controllers, int agent_status);

// The agent status as a component: "agent status", table "agent".
Component agent_component(int agent_status);

// A component's name in words from its block and index attributes:
// "physical drive box 1 drive 3"; a block not known by its name in lower
// case with the attributes as they are.
std::string component_name(const std::string& block, const Attributes& index);

}  // namespace trell

#endif
