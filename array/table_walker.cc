// The row-by-row walk of the catalogued tables.
#include <cstdlib>
#include <string>

#include "array/qor_int.h"
#include "host/log.h"
#include "host/snmp_session.h"
#include "mib/index_writer.h"
#include "mib/oid_order.h"

struct QORInt::TableWalk {
    CollectFile* doc;
    SNMPInt* session;
    const char* const* columns;
    int columnCount;
    std::string entryOid;
    std::string xmlName;
    std::string mibName;
    int maxRows;
    int indexColumnCount;
    const char* const* indexColumns;
    FormatHintsHook formatHints;
    IndexWriterHook indexWriter;
    // Set for a controller's table walk: rows of other boxes are skipped.
    const std::string* boxIndex;
    // Set for discovery: every row is written and its controller picked out.
    std::vector<ControllerEntry>* controllers;
};

namespace {

// The whole value of the index attribute `column` when it is the first
// attribute of `attributes` (` column="value" ...`), else empty.
std::string first_index_value(const std::string& attributes, const std::string& column) {
    const std::string::size_type start = column.size() + 3;
    if (start >= attributes.size()) return std::string();
    const std::string::size_type end = attributes.find('"', start);
    return attributes.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The OID text of the answer's first binding with a leading dot, or empty
// when there is none.
std::string answer_oid_text(SNMPInt* session) {
    SnmpVarBind* binding = session->get_var(0);
    if (binding == nullptr) return std::string();
    char* text = formatObjectId(binding->name.ids, binding->name.idLength);
    if (text == nullptr) return std::string();
    std::string result = std::string(".") + text;
    std::free(text);
    return result;
}

// Adds a controller for the row just read when its model is 3 or 9 and its
// box differs from that of the controller added last.
void pick_controller(SNMPInt* session, const std::string& attributes,
                     std::vector<ControllerEntry>* controllers, std::string* last_box) {
    const std::string box = first_index_value(attributes, "kivFcaCntlrBoxIndex");
    if (session->vbl == nullptr || session->vbl->len == 0) return;
    const SnmpVarBind* model_binding = session->get_var(0);
    // Only an integer value is a model code.
    if (model_binding == nullptr || model_binding->value.asnType != ASNTYPE_INTEGER32) return;
    const int model = model_binding->value.asnValue.number;
    if ((model == 3 || model == 9) && box != *last_box) {
        controllers->push_back(ControllerEntry{model, box});
        *last_box = box;
    }
}

}  // namespace

bool QORInt::_walk_table(const TableWalk& walk) {
    SNMPInt* session = walk.session;
    const bool discovery = walk.controllers != nullptr;
    const std::string column_oid = walk.entryOid + "." + spec_number(walk.columns[0]);
    std::string suffix;
    for (int i = 0; i < walk.indexColumnCount; ++i) suffix += ".0";

    const char* box_column = walk.boxIndex != nullptr ? boxIndexColumn(walk.xmlName) : nullptr;
    std::string last_box;
    int rows = 0;
    bool opened = false;
    // Set when the walk ended on a failure (no answer, an error, an answer
    // that cannot be read or one that does not move forward) rather than at
    // the end of the column: rows may be missing.
    bool cut_short = false;
    for (;;) {
        const std::string request_oid = column_oid + suffix;
        session->init_vbnds(1);
        session->add_oid(0, request_oid.c_str());
        const bool answered = session->get_next_oids();
        if (answered && !discovery) logMessage(1000, 2, "> Before do get_var \n");
        const std::string answer_oid = answered ? answer_oid_text(session) : std::string();
        if (answer_oid.empty()) {
            logMessage(3000, 2,
                       "> QORInt::getTableWithHolesMultiIndex %s  get_next_oids failed %s\n",
                       walk.xmlName.c_str(), request_oid.c_str());
            session->free_vbnds();
            cut_short = true;
            break;
        }

        // Go on only while the answer stays in the walked column and moves
        // forward in OID order.  endOfMibView, or an answer in another
        // column, is the end of the table; an answer in the column that does
        // not move forward means the agent's ordering is broken.
        const SnmpVarBind* next = session->get_var(0);
        const bool end_of_view = next->value.asnType == ASNTYPE_ENDOFMIBVIEW;
        const bool in_column = answer_oid.size() > column_oid.size() + 1 &&
                               answer_oid.compare(0, column_oid.size(), column_oid) == 0 &&
                               answer_oid[column_oid.size()] == '.';
        const std::string next_suffix = in_column ? answer_oid.substr(column_oid.size()) : "";
        if (end_of_view || !in_column || !suffix_follows(next_suffix, suffix)) {
            cut_short = !end_of_view && in_column;
            session->free_vbnds();
            break;
        }
        suffix = next_suffix;
        session->free_vbnds();

        // One GET of every catalogued column of the row.
        session->init_vbnds(walk.columnCount);
        session->setOutputModeXml();
        for (int i = 0; i < walk.columnCount; ++i) {
            if (discovery) logMessage(3000, 2, "> LISTNAME  %s \n", walk.columns[i]);
            const std::string oid = walk.entryOid + "." + spec_number(walk.columns[i]) + suffix;
            session->add_oid(spec_name(walk.columns[i]), i, oid.c_str());
        }
        if (walk.formatHints != nullptr) walk.formatHints(session);
        if (!session->get_oids()) {
            session->free_vbnds();
            cut_short = true;
            break;
        }
        if (!opened) {
            _print(walk.doc, "\t<%s  mib=\"%s\">\n", walk.xmlName.c_str(), walk.mibName.c_str());
            opened = true;
        }

        std::string attributes;
        walk.indexWriter(walk.indexColumns, walk.indexColumnCount, suffix, &attributes);
        if (box_column != nullptr && first_index_value(attributes, box_column) != *walk.boxIndex) {
            session->free_vbnds();
            continue;  // a row of another box; it does not count
        }

        _print(walk.doc, "\t\t<ENTRY ");
        _print(walk.doc, "%s", attributes.c_str());
        if (discovery) pick_controller(session, attributes, walk.controllers, &last_box);
        session->write_oids_fmtd(walk.doc, false);
        _print(walk.doc, " />\n");
        session->free_vbnds();
        if (++rows >= walk.maxRows) {
            logMessage(3000, 2, "> QORInt::getTableWithHolesMultiIndex %s  row limit %d reached\n",
                       walk.xmlName.c_str(), walk.maxRows);
            break;
        }
    }

    if (cut_short) {
        logMessage(3000, 2,
                   "> QORInt::getTableWithHolesMultiIndex %s  table cut short after %d rows\n",
                   walk.xmlName.c_str(), rows);
        _incompleteBlocks += walk.xmlName + ":";
    }
    if (opened) {
        _print(walk.doc, "\t</%s>\n", walk.xmlName.c_str());
    } else {
        _failedBlocks += walk.xmlName + ":";
    }
    return opened;
}

bool QORInt::getTableWithHolesMultiIndex(CollectFile* doc, SNMPInt* session,
                                         const char* const* columns, int columnCount,
                                         std::string entryOid, std::string xmlName,
                                         std::string mibName, int maxRows, int indexColumnCount,
                                         const char* const* indexColumns,
                                         FormatHintsHook formatHints, IndexWriterHook indexWriter,
                                         std::string boxIndex) {
    return _walk_table(TableWalk{doc, session, columns, columnCount, std::move(entryOid),
                                 std::move(xmlName), std::move(mibName), maxRows, indexColumnCount,
                                 indexColumns, formatHints, indexWriter, &boxIndex, nullptr});
}

std::vector<ControllerEntry> QORInt::getControllerTableWithHoles(
    CollectFile* doc, SNMPInt* session, const char* const* columns, int columnCount,
    std::string entryOid, std::string xmlName, std::string mibName, int maxRows,
    int indexColumnCount, const char* const* indexColumns, FormatHintsHook formatHints,
    IndexWriterHook indexWriter) {
    std::vector<ControllerEntry> controllers;
    _walk_table(TableWalk{doc, session, columns, columnCount, std::move(entryOid),
                          std::move(xmlName), std::move(mibName), maxRows, indexColumnCount,
                          indexColumns, formatHints, indexWriter, nullptr, &controllers});
    return controllers;
}

void QORInt::_qor_table_walker(CollectFile* doc, SNMPInt* session, std::string boxIndex) {
    for (int i = 0; i < tableCatalogueLength; ++i) {
        const MibTableSpec& t = tableCatalogue[i];
        logMessage(1000, 2, "> QORInt::_qor_table_walker table %s\n", t.xmlName);
        if (t.tableKind < 2 || t.tableKind > 3) continue;
        getTableWithHolesMultiIndex(doc, session, t.columns, t.columnCount, t.entryOid, t.xmlName,
                                    t.mibName, t.maxRows, t.indexColumnCount, t.indexColumns,
                                    t.formatHints, t.indexWriter, boxIndex);
    }
}

std::vector<ControllerEntry> QORInt::_qor_controller_walker(CollectFile* doc, SNMPInt* session) {
    const MibTableSpec& t = controllerTableSpec;
    logMessage(1000, 2, "> QORInt::_qor_controller_walker table %s\n", t.xmlName);
    if (t.tableKind < 2 || t.tableKind > 3) return {};
    return getControllerTableWithHoles(doc, session, t.columns, t.columnCount, t.entryOid,
                                       t.xmlName, t.mibName, t.maxRows, t.indexColumnCount,
                                       t.indexColumns, t.formatHints, t.indexWriter);
}
