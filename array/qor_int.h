// The array session: one storage array agent for one configuration request.
#ifndef VORLAN_ARRAY_QOR_INT_H
#define VORLAN_ARRAY_QOR_INT_H

#include <string>
#include <vector>

#include "mib/controller_entry.h"
#include "mib/table_catalogue.h"

class CollectFile;
class SNMPInt;

// Holds the agent's address and read community and runs every SNMP request
// against that agent.  Each run (discovery, one controller) opens, tests
// and closes an SNMP session of its own.  Used by one thread at a time.
class QORInt {
  public:
    // `budget_ms` and `attempts` are handed to every SNMPInt::open.
    QORInt(std::string agent, std::string community, int budget_ms, int attempts);

    QORInt(const QORInt&) = delete;
    QORInt& operator=(const QORInt&) = delete;

    // Discovers the array's controllers, writing the controller table block
    // into `doc`.  Empty when the agent cannot be reached or lists none.
    // When the walk was cut short the list holds the controllers found
    // before, and incomplete_blocks() names the controller table.
    std::vector<ControllerEntry> get_controllers(CollectFile* doc);

    // Collects the controller of model `model` in box `boxIndex` into `doc`.
    // False only when no session could be opened or the agent does not
    // answer the status request (the document then stays empty).  A true
    // run may still have lost rows: see incomplete_blocks().
    bool configuration(CollectFile* doc, int model, std::string boxIndex);

    // Names of the tables that gave no rows in the current run, each
    // followed by ':'.
    const std::string& failed_blocks() const { return _failedBlocks; }

    // Names of the tables of the current run whose walk ended on a failure
    // (no answer, an error, an unreadable or non-advancing answer) rather
    // than at the end of the table, each followed by ':'.  Such a run lost
    // rows, so it does not count as collected.
    const std::string& incomplete_blocks() const { return _incompleteBlocks; }

    // Sends a GET of the agent status object.  True when it was answered,
    // whatever the status; logs the status word.
    bool _test_snmp_connection(SNMPInt* session);

    // Walks the controller table and lists one controller per box that holds
    // one of model 3 or 9.
    std::vector<ControllerEntry> _qor_controller_walker(CollectFile* doc, SNMPInt* session);

    // Writes the block of every catalogued table, keeping only the rows of
    // box `boxIndex` where a table has a box column.
    void _qor_table_walker(CollectFile* doc, SNMPInt* session, std::string boxIndex);

    // Walks one table into `doc`.  True when its block was opened, that is
    // when the GET of at least one row succeeded.
    bool getTableWithHolesMultiIndex(CollectFile* doc, SNMPInt* session, const char* const* columns,
                                     int columnCount, std::string entryOid, std::string xmlName,
                                     std::string mibName, int maxRows, int indexColumnCount,
                                     const char* const* indexColumns, FormatHintsHook formatHints,
                                     IndexWriterHook indexWriter, std::string boxIndex);

    // The discovery walk of the controller table: every row is written and
    // the controllers are picked out.
    std::vector<ControllerEntry> getControllerTableWithHoles(
        CollectFile* doc, SNMPInt* session, const char* const* columns, int columnCount,
        std::string entryOid, std::string xmlName, std::string mibName, int maxRows,
        int indexColumnCount, const char* const* indexColumns, FormatHintsHook formatHints,
        IndexWriterHook indexWriter);

    // Appends formatted text to `doc`; does nothing when `doc` is null.
    void _print(CollectFile* doc, const char* format, ...) __attribute__((format(printf, 3, 4)));

  private:
    struct TableWalk;

    // Opens a session with the stored agent and community and empties the
    // failed-blocks and incomplete-blocks texts.  Null when the session could not be opened.
    SNMPInt* _open_session();

    // The walk shared by both walkers.
    bool _walk_table(const TableWalk& walk);

    std::string _agent;
    std::string _community;
    int _state = 0;
    int _budgetMs = 0;
    int _attempts = 0;
    std::string _failedBlocks;
    std::string _incompleteBlocks;
};

#endif
