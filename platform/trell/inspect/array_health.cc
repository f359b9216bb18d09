/*
 * Judges the condition cells of controller documents and folds the results upward: cell to row,
 * row to controller, controller to array. controller_health does the first two steps and
 * array_health the last, adding the agent status that agent_status_of_line finds in a log line.
 * Each step keeps the worse value through worse(), so a result can only rise and has to start from
 * the right floor. Doubt about a document is kept apart from bad components, in `unsure`, and
 * lifts Ok to Unknown without hiding something worse.
 */
#include "platform/trell/inspect/array_health.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace trell {

namespace {

// The words of each table's components: what one row is, and a word for
// each of its index attributes in order ("" for none: the value alone).
struct TableWords {
    const char* block;
    const char* what;
    // One entry for each index attribute, in document order; component_name uses these words only
    // when the counts agree.
    std::vector<const char*> index;
};

// A table missing here is still judged, as its columns decide that; only its name in words falls
// back to the block's name.
const TableWords kTables[] = {
    {"QOR_KIVFCA_CNTLR_ENTRY", "controller", {"box", "slot"}},
    {"QOR_KIVFCA_ACCEL_ENTRY", "accelerator", {"box", "slot"}},
    {"QOR_KIVFCA_LOG_DRIVE_ENTRY", "logical drive", {"box", "drive"}},
    {"QOR_KIVFCA_SPARE_ENTRY", "spare", {"box", "drive"}},
    {"QOR_KIVFCA_PHY_DRIVE_ENTRY", "physical drive", {"box", "drive"}},
    {"QOR_KIVFCA_HOST_CNTLR_ENTRY", "host controller", {""}},
    {"QOR_KIVFCA_RES_VOLUME_ENTRY", "resource volume", {"box", "volume"}},
    {"QOR_KIVFCA_SNAPSHOT_ENTRY", "snapshot", {"box", "volume", "snapshot"}},
    {"QOR_KIVFCA_CHASSIS_ENTRY", "chassis", {""}},
    {"QOR_KIVFCA_STORAGE_IO_SLOT_ENTRY", "I/O slot", {"chassis", "slot"}},
    {"QOR_KIVFCA_POWER_SUPPLY_ENTRY", "power supply", {"chassis", "supply"}},
    {"QOR_KIVFCA_FAN_MODULE_ENTRY", "fan", {"chassis", "fan"}},
    {"QOR_KIVFCA_TEMP_SENSOR_ENTRY", "temperature sensor", {"chassis", "sensor"}},
    {"QOR_KIVFCA_BACKPLANE_ENTRY", "backplane", {"chassis", "backplane"}},
    {"QOR_KIVFCA_FIBRE_ATTACH_ENTRY", "fibre path", {""}},
    {"QOR_KIVFCA_SCSI_ATTACH_ENTRY", "SCSI path", {""}},
};

// The words of the condition scale, 1 to 4.
const char* const kConditionWords[] = {"Other", "OK", "Degraded", "Failed"};

// Searched for anywhere in the line, so a prefix does not matter, but the text itself must match
// exactly, the final space included.
const char kStatusMark[] = "_test_snmp_connection connection OK - Agent Status: ";

// The value 1 to 4 of `value`, else 0.
int scale_of(const std::string& value) {
    // Exactly one character is accepted, so "02", "2 " and "12" are all off the scale and give 0.
    return value.size() == 1 && value[0] >= '1' && value[0] <= '4' ? value[0] - '0' : 0;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

const char* health_name(Health health) {
    switch (health) {
        case Health::Ok:
            return "ok";
        case Health::Degraded:
            return "degraded";
        case Health::Failed:
            return "failed";
        case Health::Unknown:
            break;
    }
    return "unknown";
}

// Tries each value against health_name, so the spellings are kept in one place and the two
// functions cannot drift apart.
bool health_from_name(const std::string& name, Health* health) {
    for (Health h : {Health::Ok, Health::Unknown, Health::Degraded, Health::Failed}) {
        if (name == health_name(h)) {
            *health = h;
            return true;
        }
    }
    return false;
}

// Relies on the enum's numbers running from best to worst; reordering them would change every
// verdict.
Health worse(Health a, Health b) {
    return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

bool is_condition_column(const std::string& name) {
    static const std::string kEnd = "Condition";
    // Strictly longer than the ending, so a column named just "Condition" does not count; the case
    // must match too.
    return name.size() > kEnd.size() &&
           name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) == 0;
}

Health condition_health(const std::string& value) {
    switch (scale_of(value)) {
        case 2:
            return Health::Ok;
        case 3:
            return Health::Degraded;
        case 4:
            return Health::Failed;
        default:
            return Health::Unknown;
    }
}

std::string condition_text(const std::string& value) {
    const int n = scale_of(value);
    return std::string(n > 0 ? kConditionWords[n - 1] : "unknown") + " (" + value + ")";
}

// Trailing white space, such as a line end, is cut before the word is compared whole: "Failed" and
// a newline give 4, "Failed again" gives 0.
int agent_status_of_line(const std::string& line) {
    const std::size_t at = line.find(kStatusMark);
    if (at == std::string::npos) return 0;
    std::string word = line.substr(at + std::strlen(kStatusMark));
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    for (int i = 0; i < 4; ++i) {
        if (word == kConditionWords[i]) return i + 1;
    }
    return 0;
}

std::string Component::text() const {
    std::string out = name;
    if (!controller.empty()) out += " (controller " + controller + ")";
    out += std::string(": ") + health_name(health);
    std::string cells_text;
    for (const auto& [column, value] : cells)
        cells_text += (cells_text.empty() ? "" : ", ") + column + " " + value;
    if (!cells_text.empty()) out += " (" + cells_text + ")";
    return out;
}

// For the spare table, index values 1 and 3 give "spare box 1 drive 3"; an empty word leaves the
// value alone, as in "chassis 1". When the number of attributes differs from the table's words,
// the name keeps its words but the attributes follow as name=value.
std::string component_name(const std::string& block, const Attributes& index) {
    const auto table = std::find_if(std::begin(kTables), std::end(kTables),
                                    [&](const TableWords& t) { return block == t.block; });
    std::string out;
    if (table != std::end(kTables) && table->index.size() == index.size()) {
        out = table->what;
        for (std::size_t i = 0; i < index.size(); ++i) {
            out += " ";
            if (table->index[i][0] != '\0') out += std::string(table->index[i]) + " ";
            out += index[i].second;
        }
        return out;
    }
    out = table != std::end(kTables) ? table->what : lower(block);
    for (const auto& [name, value] : index) out += " " + name + "=" + value;
    return out;
}

ControllerHealth controller_health(const std::string& controller, const Document& doc) {
    ControllerHealth c;
    c.controller = controller;
    // The default is Unknown, from which worse() could never come back to Ok, so the fold starts
    // at Ok and the doubts are added at the end.
    c.health = Health::Ok;
    for (const auto& block : doc.blocks) {
        for (const auto& row : block.rows) {
            Component comp;
            bool judged = false;
            // Starts after the index attributes, which name the row and are not judged.
            for (std::size_t i = row.index_count; i < row.values.size(); ++i) {
                const auto& [column, value] = row.values[i];
                if (!is_condition_column(column)) continue;
                judged = true;
                const Health h = condition_health(value);
                comp.health = worse(comp.health, h);
                // Every cell that is not OK is kept, not just the worst, so the text can show all
                // the reasons.
                if (h != Health::Ok) comp.cells.emplace_back(column, condition_text(value));
            }
            if (!judged) continue;
            // OK components count here too; it is how an all-OK document is told from one with no
            // condition.
            ++c.judged;
            c.health = worse(c.health, comp.health);
            if (comp.health == Health::Ok) continue;
            const std::size_t n = std::min(row.index_count, row.values.size());
            const Attributes index(row.values.begin(), row.values.begin() + n);
            comp.controller = controller;
            comp.table = block.name;
            comp.key = row.key();
            comp.name = component_name(block.name, index);
            c.not_ok.push_back(std::move(comp));
        }
    }
    const auto names = [](const std::vector<std::string>& blocks) {
        std::string out;
        for (const auto& b : blocks) out += (out.empty() ? "" : ", ") + b;
        return out;
    };
    if (!doc.failed.empty()) c.unsure.push_back("tables not read: " + names(doc.failed));
    if (!doc.incomplete.empty()) c.unsure.push_back("tables cut short: " + names(doc.incomplete));
    if (c.judged == 0) c.unsure.push_back("no condition in the document");
    // An Ok controller becomes Unknown, while a Degraded or Failed one stays so, since the missing
    // part could not make it better.
    if (!c.unsure.empty()) c.health = worse(c.health, Health::Unknown);
    return c;
}

ControllerHealth controller_unknown(const std::string& controller, const std::string& why) {
    ControllerHealth c;
    c.controller = controller;
    c.health = Health::Unknown;
    c.unsure.push_back(why);
    return c;
}

// 0 reads "not seen" rather than an off-scale number; 1 (Other) was seen but is still Unknown.
Component agent_component(int agent_status) {
    Component c;
    c.table = "agent";
    c.name = "agent status";
    const std::string value = std::to_string(agent_status);
    c.health = agent_status == 0 ? Health::Unknown : condition_health(value);
    c.cells.emplace_back("status", agent_status == 0 ? "not seen" : condition_text(value));
    return c;
}

ArrayHealth array_health(std::vector<ControllerHealth> controllers, int agent_status) {
    ArrayHealth a;
    a.controllers = std::move(controllers);
    a.agent_status = agent_status;
    // Starts from the agent's health instead of the default Unknown, so that an array with
    // everything OK can come out Ok.
    a.health = agent_component(agent_status).health;
    if (a.controllers.empty()) a.health = worse(a.health, Health::Unknown);
    for (const auto& c : a.controllers) a.health = worse(a.health, c.health);
    return a;
}

// Only components are listed: a controller that is Unknown just for its `unsure` reasons adds
// none, so this can be empty while the array's health is not Ok.
std::vector<Component> ArrayHealth::not_ok() const {
    std::vector<Component> out;
    const Component agent = agent_component(agent_status);
    if (agent.health != Health::Ok) out.push_back(agent);
    for (const auto& c : controllers) out.insert(out.end(), c.not_ok.begin(), c.not_ok.end());
    // The sort must be stable: the agent status goes in first and the rest in document order, and
    // equals keep those places.
    std::stable_sort(out.begin(), out.end(), [](const Component& x, const Component& y) {
        return static_cast<int>(x.health) > static_cast<int>(y.health);
    });
    return out;
}

}  // namespace trell
