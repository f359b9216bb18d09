#include "platform/trell/listen/trap_journal_record.h"

#include <unistd.h>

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

// settle_journaled but the stream's count; *queued: false when a message
// could not be queued.
std::string settle_stored(const std::string& why, JournaledTrap* t, TrapJournal* journal,
                          TrapLog* log, Outputs* outputs, bool* in_trap, bool* queued) {
    const char* documents = t->committed.empty() ? "" : "; its document not stored";
    if (!why.empty()) {
        for (auto& outcome : t->committed) trellcollect::settle_held(&outcome, false);
        return "cannot write the trap journal: " + why + documents;
    }
    if (journal->writes_files()) {
        for (const auto& d : t->entry.documents) {
            const std::string failed = trellcollect::write_document(d.path, *d.bytes);
            if (!failed.empty()) warn_unapplied(journal, "document file " + d.path, failed);
        }
    }
    const JsonlResult written = log->append_line(t->entry.log_line, JsonlFile::Wait::Written);
    if (!written.ok()) {
        const std::string kept = journal->cancel(t->id);
        if (!kept.empty()) warn_unapplied(journal, "the taking back of trap " + t->id, kept);
        for (auto& outcome : t->committed) {
            ::unlink(outcome.path.c_str());
            trellcollect::settle_held(&outcome, false);
        }
        return written.warning + (t->committed.empty() ? "" : "; its document removed");
    }
    if (!written.warning.empty()) {
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n",
                   written.warning.c_str());
    }
    set_call_context(&t->context);
    // Stored: timed from its hand-off; the outputs attached to the store
    // leave these to this (in_trap_call).
    const HandOff handed(t->context.start);
    *in_trap = true;
    for (std::size_t i = 0; i < t->committed.size(); ++i) {
        trellcollect::Outcome& outcome = t->committed[i];
        const JournalDocument& d = t->entry.documents[i];
        // The line the journal holds, not waited for to be on disk: the
        // journal is the durable record.
        const std::string failed = append_index_text(d.index_line, JsonlFile::Wait::Written);
        if (!failed.empty()) {
            warn_unapplied(journal, "index line of " + d.path, failed);
            outcome.not_recorded.push_back(failed);
        }
        trellcollect::settle_held(&outcome, true);
        *queued = outputs->deliver_indexed(&outcome) && *queued;
    }
    *in_trap = false;
    set_call_context(nullptr);
    *queued = outputs->publish_line(t->entry.log_line) && *queued;
    return std::string();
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

std::string settle_journaled(const std::string& why, JournaledTrap* t, TrapJournal* journal,
                             TrapLog* log, Outputs* outputs, ListenStream* stream, bool* in_trap) {
    bool queued = true;
    std::string failed = settle_stored(why, t, journal, log, outputs, in_trap, &queued);
    if (t->begun && stream != nullptr) stream->end(t->token, queued && failed.empty());
    return failed;
}

}  // namespace trell
