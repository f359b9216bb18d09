#include "platform/trell/listen/trap_journal_record.h"

#include <unistd.h>

#include <cstdio>

#include "host/log.h"
#include "platform/trell/listen/listen_metrics.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

// Warns of what a journaled trap's record could not write; the journal
// keeps it for the next start, which writes it again.
void warn_unapplied(TrapJournal* journal, const std::string& what, const std::string& why) {
    journal->note_unapplied();
    logMessage(trelllog::kWarningLevel, trelllog::kHostFacility,
               "trell: %s not written: %s; kept in the trap journal, written again at the next "
               "start\n",
               what.c_str(), why.c_str());
}

// Traps the journal could not hold: nothing of them is kept.
void settle_unjournaled(const std::string& why, const std::vector<JournaledTrap*>& traps,
                        std::vector<std::string>* whys) {
    for (std::size_t i = 0; i < traps.size(); ++i) {
        for (auto& outcome : traps[i]->committed) trellcollect::settle_held(&outcome, false);
        (*whys)[i] = "cannot write the trap journal: " + why +
                     (traps[i]->committed.empty() ? "" : "; its document not stored");
    }
}

// Traps whose trap-log lines could not be written: taken back from the
// journal (not waited for: a start before it is on disk writes them
// again), their documents removed.
void take_back(const JsonlResult& written, const std::vector<JournaledTrap*>& traps,
               TrapJournal* journal, std::vector<std::string>* whys) {
    for (std::size_t i = 0; i < traps.size(); ++i) {
        JournaledTrap* t = traps[i];
        const std::string id = t->id;
        journal->cancel(id, [journal, id](const std::string& kept) {
            if (!kept.empty()) warn_unapplied(journal, "the taking back of trap " + id, kept);
        });
        for (auto& outcome : t->committed) {
            ::unlink(outcome.path.c_str());
            trellcollect::settle_held(&outcome, false);
        }
        (*whys)[i] = written.warning + (t->committed.empty() ? "" : "; its document removed");
    }
}

// The index lines of every document of `traps`, with one write; "" or why
// not, which each document then notes.
std::string append_index_lines(const std::vector<JournaledTrap*>& traps, TrapJournal* journal) {
    std::string lines;
    for (const JournaledTrap* t : traps)
        for (const JournalDocument& d : t->entry.documents) lines += d.index_line;
    if (lines.empty()) return std::string();
    // The lines the journal holds, not waited for to be on disk: the
    // journal is the durable record.
    const std::string failed = append_index_text(lines, JsonlFile::Wait::Written);
    if (!failed.empty())
        warn_unapplied(journal, "index lines of " + std::to_string(traps.size()) + " traps",
                       failed);
    return failed;
}

// The document files of `traps`, side by side.
void write_files(const std::vector<JournaledTrap*>& traps, TrapJournal* journal,
                 DocumentWriters* files) {
    std::vector<const JournalDocument*> documents;
    for (const JournaledTrap* t : traps)
        for (const JournalDocument& d : t->entry.documents) documents.push_back(&d);
    std::vector<std::string> failed;
    files->write(documents, &failed);
    for (std::size_t i = 0; i < documents.size(); ++i)
        if (!failed[i].empty())
            warn_unapplied(journal, "document file " + documents[i]->path, failed[i]);
}

// Each document's path on standard output, a line each, with one write
// for the group (the outputs of listen print none themselves).
void print_paths(const std::vector<JournaledTrap*>& traps) {
    std::string paths;
    for (const JournaledTrap* t : traps)
        for (const trellcollect::Outcome& outcome : t->committed) paths += outcome.path + "\n";
    if (paths.empty()) return;
    std::fwrite(paths.data(), 1, paths.size(), stdout);
    std::fflush(stdout);
}

// One stored trap's documents to their outputs, and its line's message;
// false when a message could not be queued.
bool deliver_stored(JournaledTrap* t, const std::string& index_failed, Outputs* outputs,
                    bool* in_trap) {
    bool queued = true;
    set_call_context(&t->context);
    // Stored: timed from its hand-off; the outputs attached to the store
    // leave these to this (in_trap_call).
    const HandOff handed(t->context.start);
    *in_trap = true;
    for (trellcollect::Outcome& outcome : t->committed) {
        if (!index_failed.empty()) outcome.not_recorded.push_back(index_failed);
        trellcollect::settle_held(&outcome, true);
        queued = outputs->deliver_indexed(&outcome) && queued;
    }
    *in_trap = false;
    set_call_context(nullptr);
    return outputs->publish_line(t->entry.log_line) && queued;
}

}  // namespace

JournaledTrap journaled_trap(TrapLog* log, const TrapLogEntry& entry, const CallContext& context,
                             const TrapResult& result) {
    JournaledTrap t;
    t.context = context;
    t.committed = result.committed;
    t.entry.log_line = log->make_line(entry, &t.id);
    set_call_context(&context);
    for (const auto& outcome : result.committed) {
        t.entry.documents.push_back(JournalDocument{trellcollect::relative_path(outcome.path),
                                                    index_line(outcome), outcome.held});
    }
    set_call_context(nullptr);
    return t;
}

void settle_journaled(const std::string& why, const std::vector<JournaledTrap*>& traps,
                      TrapJournal* journal, DocumentWriters* files, TrapLog* log, Outputs* outputs,
                      ListenStream* stream, bool* in_trap, std::vector<std::string>* whys) {
    whys->assign(traps.size(), std::string());
    std::vector<bool> queued(traps.size(), true);
    if (!why.empty()) {
        settle_unjournaled(why, traps, whys);
    } else {
        if (journal->writes_files()) write_files(traps, journal, files);
        std::string lines;
        for (const JournaledTrap* t : traps) lines += t->entry.log_line;
        const JsonlResult written = log->append_line(lines, JsonlFile::Wait::Written);
        if (!written.ok()) {
            take_back(written, traps, journal, whys);
        } else {
            if (!written.warning.empty()) {
                logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n",
                           written.warning.c_str());
            }
            const std::string index_failed = append_index_lines(traps, journal);
            print_paths(traps);
            for (std::size_t i = 0; i < traps.size(); ++i)
                queued[i] = deliver_stored(traps[i], index_failed, outputs, in_trap);
        }
    }
    for (std::size_t i = 0; i < traps.size(); ++i) {
        const JournaledTrap* t = traps[i];
        if (t->begun && stream != nullptr) stream->end(t->token, queued[i] && (*whys)[i].empty());
    }
}

}  // namespace trell
