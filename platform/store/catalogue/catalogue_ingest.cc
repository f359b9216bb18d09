/*
 * Turns journal lines into catalogue rows through one set of prepared SQL statements. add picks
 * the reader for the journal, which parses a line, binds its fields and writes the row along with
 * what follows from it: a target, a target's run state or the searchable words of a trap. A line
 * that cannot be read is no failure; false means that hashing or SQL failed. Trap counts gather in
 * memory, so finish has to follow the last add. Lines must come in journal order, since the
 * derived rows let the latest line win.
 */
#include "platform/store/catalogue/catalogue_ingest.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "platform/store/catalogue/trap_line_scan.h"
#include "platform/store/hex_text.h"
#include "platform/store/run_journal.h"
#include "platform/store/store_history.h"
#include "platform/store/store_index_reader.h"
#include "platform/store/trap_log_reader.h"

namespace trell {

namespace {

// `text` as a JSON string, as nlohmann's dump writes it (UTF-8 kept, the
// control characters escaped), appended to *out.
void append_json_string(const std::string& text, std::string* out) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    for (const char c : text) {
        // Unsigned, so that UTF-8 bytes of 0x80 and up do not compare as negative where char is
        // signed; they are copied through unchanged. A control byte such as 0x1b ends in the hex
        // digits 001b.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out->append("\\\"");
                break;
            case '\\':
                out->append("\\\\");
                break;
            case '\b':
                out->append("\\b");
                break;
            case '\f':
                out->append("\\f");
                break;
            case '\n':
                out->append("\\n");
                break;
            case '\r':
                out->append("\\r");
                break;
            case '\t':
                out->append("\\t");
                break;
            default:
                if (u < 0x20) {
                    out->append("\\u00");
                    out->push_back(kHex[u >> 4]);
                    out->push_back(kHex[u & 15]);
                } else {
                    out->push_back(c);
                }
        }
    }
    out->push_back('"');
}

// A trap-log line the scanner left (see trap_line_scan.h), read with the
// JSON parser into *out, as the scanner would have read it.
ScannedLine read_with_parser(std::string_view text, ScannedTrap* out) {
    // With exceptions off, malformed text gives a discarded value, which is not an object, so a
    // broken line ends as NotATrap instead of throwing.
    const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_object()) return ScannedLine::NotATrap;
    if (const auto of = j.find("repeat_of"); of != j.end()) {
        const auto repeats = j.find("repeats");
        if (!of->is_string() || repeats == j.end() || !repeats->is_number_unsigned())
            return ScannedLine::NotATrap;
        out->repeat_of = of->get<std::string>();
        out->repeats = repeats->get<uint64_t>();
        const auto time = j.find("time");
        // The record is reused from line to line: a missing time is written as empty, or an
        // earlier line's time would remain.
        out->record.time = time != j.end() && time->is_string() ? time->get<std::string>() : "";
        return ScannedLine::Repeat;
    }
    if (!parse_trap_json(j, &out->record)) return ScannedLine::NotATrap;
    const auto id = j.find("id");
    // Set either way, while id keeps its old text when the line has none; id may be read only
    // after checking has_id.
    out->has_id = id != j.end() && id->is_string();
    if (out->has_id) out->id = id->get<std::string>();
    return ScannedLine::Trap;
}

}  // namespace

// The statements of all three journals, prepared together whichever one is read, with the state
// that lives from line to line. The upserts hold the rules for derived rows: target keeps its
// first_line and moves last_line, and run_target keeps last_line when the newest line is a forget.
// fold never lowers a count: it starts at 1, and repeats of 5 and then 3 leave it at 5.
struct CatalogueIngest::Statements {
    explicit Statements(const SqliteDb& db)
        : document(db,
                   "INSERT INTO documents (line, offset, path, kind, agent, name, "
                   "target, tag, collected_at, time, duration, bytes, sha256, incomplete, "
                   "is_array) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          target(db,
                 "INSERT INTO targets (target, agent, first_line, last_line, documents) VALUES "
                 "(?1, ?2, ?3, ?3, 1) ON CONFLICT (target) DO UPDATE SET agent = excluded.agent, "
                 "last_line = excluded.last_line, documents = documents + 1"),
          trap(db,
               "INSERT INTO traps (line, offset, length, trap_id, time, sender, port, "
               "version, community, trap_oid, bindings, document, unknown, repeats, folded) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)"),
          words(db, "INSERT INTO trap_words (rowid, bindings) VALUES (?, ?)"),
          fold(db, "UPDATE traps SET folded = max(folded, ?) WHERE trap_id = ?"),
          repeat(
              db,
              "INSERT OR REPLACE INTO trap_repeats (line, offset, trap_id, time) VALUES (?, ?, ?, "
              "?)"),
          skipped(db, "INSERT OR REPLACE INTO skipped_lines (line) VALUES (?)"),
          digest(db, "INSERT OR IGNORE INTO trap_line_digests (digest) VALUES (?)"),
          sender(db,
                 "INSERT INTO senders (sender, traps) VALUES (?1, ?2) ON CONFLICT (sender) DO "
                 "UPDATE SET traps = traps + excluded.traps"),
          oid(db,
              "INSERT INTO trap_oids (trap_oid, traps) VALUES (?1, ?2) ON CONFLICT (trap_oid) DO "
              "UPDATE SET traps = traps + excluded.traps"),
          run(db,
              "INSERT INTO runs (line, offset, time, target, name, agent, ok, reason, "
              "requests, committed, dropped, incomplete_tables, duration, last_success, "
              "last_failure, last_failure_reason, consecutive_failures, hardware, carried) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          run_target(db,
                     "INSERT INTO run_targets (target, last_line, forgotten) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (target) DO UPDATE SET last_line = CASE WHEN excluded.forgotten "
                     "THEN last_line ELSE excluded.last_line END, forgotten = excluded.forgotten") {
    }
    bool ok() const {
        return document.ok() && target.ok() && trap.ok() && words.ok() && fold.ok() &&
               repeat.ok() && skipped.ok() && digest.ok() && sender.ok() && oid.ok() && run.ok() &&
               run_target.ok();
    }
    SqliteStatement document, target, trap, words, fold, repeat, skipped, digest, sender, oid, run,
        run_target;
    std::unordered_map<std::string, int64_t> senders, oids;  // counts kept back until finish
    // Reused from line to line.
    std::string bindings_text, words_text;
    ScannedTrap scanned;
};

// Derived rows go with the rows they were counted from; left behind, a second reading would add to
// the old totals. The word index is emptied by FTS5's delete-all command, which does not need the
// indexed text and so can follow the DELETE on traps. The error text is dropped.
bool catalogue_forget(SqliteDb& db, Journal journal) {
    std::string ignored;
    if (journal == Journal::Index)
        return db.exec("DELETE FROM documents; DELETE FROM targets; DELETE FROM skipped_lines;",
                       &ignored);
    if (journal == Journal::Runs)
        return db.exec("DELETE FROM runs; DELETE FROM run_targets;", &ignored);
    return db.exec(
        "DELETE FROM traps; INSERT INTO trap_words (trap_words) VALUES ('delete-all'); "
        "DELETE FROM senders; DELETE FROM trap_oids; DELETE FROM trap_line_digests; "
        "DELETE FROM trap_repeats;",
        &ignored);
}

// A statement that fails to prepare gives no sign here: ask ok before the first add.
CatalogueIngest::CatalogueIngest(SqliteDb& db, Journal journal)
    : _journal(journal), _s(new Statements(db)) {}

// Defined here, where Statements is complete, because unique_ptr needs the full type to delete it.
CatalogueIngest::~CatalogueIngest() = default;

bool CatalogueIngest::ok() const {
    return _s->ok();
}

bool CatalogueIngest::add(std::string_view text, std::size_t line, int64_t offset) {
    switch (_journal) {
        case Journal::Index:
            return add_document(std::string(text), line, offset);
        case Journal::Traps:
            return add_trap_line(text, line, offset);
        case Journal::Runs:
            break;
    }
    return add_run_line(std::string(text), line, offset);
}

bool CatalogueIngest::add_run_line(const std::string& text, std::size_t line, int64_t offset) {
    RunLine r;
    // Anything but a run line is left out, with true so that the reading goes on.
    if (!parse_run_line(text, &r)) return true;
    auto& t = _s->run_target;
    if (!r.forgotten) {
        auto& q = _s->run;
        q.reset();
        q.bind(1, static_cast<int64_t>(line));
        q.bind(2, offset);
        q.bind(3, r.time);
        q.bind(4, r.target);
        q.bind(5, r.name);
        q.bind(6, r.agent);
        q.bind(7, static_cast<int64_t>(r.ok ? 1 : 0));
        q.bind(8, r.reason);
        q.bind(9, static_cast<int64_t>(r.requests));
        q.bind(10, static_cast<int64_t>(r.committed));
        q.bind(11, static_cast<int64_t>(r.dropped));
        q.bind(12, static_cast<int64_t>(r.incomplete_tables));
        q.bind(13, r.duration);
        // Bound as parameters 14 and 15 in turn; an empty time becomes NULL, which keeps a missing
        // time apart from any text.
        const std::string* times[] = {&r.last_success, &r.last_failure};
        for (int i = 0; i < 2; ++i) {
            if (times[i]->empty()) {
                q.bind_null(14 + i);
            } else {
                q.bind(14 + i, *times[i]);
            }
        }
        q.bind(16, r.last_failure_reason);
        q.bind(17, static_cast<int64_t>(r.consecutive_failures));
        if (r.hardware.empty()) {
            q.bind_null(18);
        } else {
            q.bind(18, r.hardware);
        }
        q.bind(19, static_cast<int64_t>(r.carried ? 1 : 0));
        if (!q.run()) return false;
    }
    // A forgotten target keeps its runs (its history) and leaves the state.
    t.reset();
    t.bind(1, r.target);
    t.bind(2, static_cast<int64_t>(line));
    t.bind(3, static_cast<int64_t>(r.forgotten ? 1 : 0));
    return t.run();
}

bool CatalogueIngest::add_document(const std::string& text, std::size_t line, int64_t offset) {
    IndexEntry e;
    // A blank line is passed over without being counted as skipped, unlike one that does not
    // parse.
    if (text.empty()) return true;
    if (!parse_index_line(text, &e)) {
        _s->skipped.reset();
        _s->skipped.bind(1, static_cast<int64_t>(line));
        return _s->skipped.run();
    }
    // The name identifies the target, or the agent when the name is empty. documents and targets
    // get the same text, which lets prune count a target's documents again.
    const std::string target = e.name.empty() ? e.agent : e.name;
    const bool array = is_array_document(e);
    auto& d = _s->document;
    d.reset();
    d.bind(1, static_cast<int64_t>(line));
    d.bind(2, offset);
    d.bind(3, e.path);
    d.bind(4, e.kind);
    d.bind(5, e.agent);
    d.bind(6, e.name);
    d.bind(7, target);
    d.bind(8, e.tag);
    d.bind(9, e.collected_at);
    double at = 0;
    // The numeric form of collected_at, or NULL when that does not parse; the text is stored in
    // both cases.
    if (parse_collected_at(e.collected_at, &at)) {
        d.bind(10, at);
    } else {
        d.bind_null(10);
    }
    d.bind(11, e.duration);
    d.bind(12, static_cast<int64_t>(e.bytes));
    d.bind(13, e.sha256);
    d.bind(14, static_cast<int64_t>(e.incomplete ? 1 : 0));
    d.bind(15, static_cast<int64_t>(array ? 1 : 0));
    if (!d.run()) return false;
    if (!array) return true;
    auto& t = _s->target;
    t.reset();
    t.bind(1, target);
    t.bind(2, e.agent);
    t.bind(3, static_cast<int64_t>(line));
    return t.run();
}

bool CatalogueIngest::add_trap_line(std::string_view text, std::size_t line, int64_t offset) {
    unsigned char sha[32];
    // Taken over the raw line before it is classified, so a line that turns out to be no trap has
    // a digest too. A digest already present does not keep the line from being added.
    if (!trellcollect::sha256_bytes(text.data(), text.size(), sha)) return false;
    auto& digest = _s->digest;
    digest.reset();
    digest.bind_blob_static(1, sha, sizeof sha);
    if (!digest.run()) return false;
    ScannedTrap& scanned = _s->scanned;
    ScannedLine kind = scan_trap_line(text, &scanned);
    if (kind == ScannedLine::Unsure) kind = read_with_parser(text, &scanned);
    if (kind == ScannedLine::NotATrap) return true;
    if (kind == ScannedLine::Repeat) {
        // The trap's row has to be there already: an UPDATE that matches no trap_id changes
        // nothing and still succeeds.
        auto& f = _s->fold;
        f.reset();
        f.bind(1, static_cast<int64_t>(scanned.repeats));
        f.bind_static(2, scanned.repeat_of);
        if (!f.run()) return false;
        // Kept for prune, which finds the repeat lines of the traps it takes.
        auto& rp = _s->repeat;
        rp.reset();
        rp.bind(1, static_cast<int64_t>(line));
        rp.bind(2, offset);
        rp.bind_static(3, scanned.repeat_of);
        rp.bind_static(4, scanned.record.time);
        return rp.run();
    }
    const TrapLogRecord& r = scanned.record;
    std::string& bindings = _s->bindings_text;
    std::string& words = _s->words_text;
    bindings.assign("[");
    words.clear();
    for (const auto& b : r.bindings) {
        if (bindings.size() > 1) bindings.push_back(',');
        bindings.append("{\"oid\":");
        append_json_string(b.oid, &bindings);
        bindings.append(",\"type\":");
        append_json_string(b.type, &bindings);
        bindings.append(",\"value\":");
        append_json_string(b.value, &bindings);
        bindings.push_back('}');
        // One line of text for each binding: oid, type and value with spaces between. words_of in
        // catalogue_prune.cc makes the same text again to take it out of the index, so the two
        // must change together.
        words.append(b.oid).append(" ").append(b.type).append(" ").append(b.value).append("\n");
    }
    bindings.push_back(']');
    auto& t = _s->trap;
    t.reset();
    t.bind(1, static_cast<int64_t>(line));
    t.bind(2, offset);
    // Without the newline: a line at offset 200 with length 150 fills bytes 200 to 349 of the
    // journal.
    t.bind(3, static_cast<int64_t>(text.size()));
    if (scanned.has_id) {
        t.bind_static(4, scanned.id);
    } else {
        t.bind_null(4);
    }
    t.bind_static(5, r.time);
    t.bind_static(6, r.sender);
    t.bind(7, static_cast<int64_t>(r.port));
    t.bind_static(8, r.version);
    t.bind_static(9, r.community);
    t.bind_static(10, r.trap_oid);
    t.bind_static(11, bindings);
    if (r.document.empty()) {
        t.bind_null(12);
    } else {
        t.bind_static(12, r.document);
    }
    t.bind(13, static_cast<int64_t>(r.unknown ? 1 : 0));
    t.bind(14, static_cast<int64_t>(r.repeats));
    if (!t.run()) return false;
    auto& w = _s->words;
    w.reset();
    // The rowid is the trap's line, which ties a word match to its row in traps and lets prune
    // find the entry.
    w.bind(1, static_cast<int64_t>(line));
    w.bind_static(2, words);
    if (!w.run()) return false;
    // Counted once both rows are in. A thousand traps from one sender then cost a single write to
    // senders in finish.
    ++_s->senders[r.sender];
    ++_s->oids[r.trap_oid];
    return true;
}

// Adds to the stored totals: 40 on file and 3 kept back make 43. The maps are cleared only after
// all writes succeed; on failure some totals may already be raised, so roll the transaction back
// rather than call finish again.
bool CatalogueIngest::finish() {
    for (const auto& [sender, n] : _s->senders) {
        _s->sender.reset();
        _s->sender.bind(1, sender);
        _s->sender.bind(2, n);
        if (!_s->sender.run()) return false;
    }
    for (const auto& [oid, n] : _s->oids) {
        _s->oid.reset();
        _s->oid.bind(1, oid);
        _s->oid.bind(2, n);
        if (!_s->oid.run()) return false;
    }
    _s->senders.clear();
    _s->oids.clear();
    return true;
}

}  // namespace trell
