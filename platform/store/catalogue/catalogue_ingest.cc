#include "platform/store/catalogue/catalogue_ingest.h"

#include <map>
#include <nlohmann/json.hpp>

#include "platform/store/hex_text.h"
#include "platform/store/store_history.h"
#include "platform/store/store_index_reader.h"
#include "platform/store/trap_log_reader.h"

namespace trell {

struct CatalogueIngest::Statements {
    explicit Statements(const SqliteDb& db)
        : document(db,
                   "INSERT OR REPLACE INTO documents (line, offset, path, kind, agent, name, "
                   "target, tag, collected_at, time, duration, bytes, sha256, incomplete, "
                   "is_array) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          target(db,
                 "INSERT INTO targets (target, agent, first_line, last_line, documents) VALUES "
                 "(?1, ?2, ?3, ?3, 1) ON CONFLICT (target) DO UPDATE SET agent = excluded.agent, "
                 "last_line = excluded.last_line, documents = documents + 1"),
          trap(db,
               "INSERT OR REPLACE INTO traps (line, offset, length, trap_id, time, sender, port, "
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
              "UPDATE SET traps = traps + excluded.traps") {}
    bool ok() const {
        return document.ok() && target.ok() && trap.ok() && words.ok() && fold.ok() &&
               repeat.ok() && skipped.ok() && digest.ok() && sender.ok() && oid.ok();
    }
    SqliteStatement document, target, trap, words, fold, repeat, skipped, digest, sender, oid;
    std::map<std::string, int64_t> senders, oids;  // counts kept back until finish
};

bool catalogue_forget(SqliteDb& db, bool traps) {
    std::string ignored;
    if (!traps)
        return db.exec("DELETE FROM documents; DELETE FROM targets; DELETE FROM skipped_lines;",
                       &ignored);
    return db.exec(
        "DELETE FROM traps; INSERT INTO trap_words (trap_words) VALUES ('delete-all'); "
        "DELETE FROM senders; DELETE FROM trap_oids; DELETE FROM trap_line_digests; "
        "DELETE FROM trap_repeats;",
        &ignored);
}

CatalogueIngest::CatalogueIngest(SqliteDb& db, bool traps)
    : _traps(traps), _s(new Statements(db)) {}

CatalogueIngest::~CatalogueIngest() = default;

bool CatalogueIngest::ok() const {
    return _s->ok();
}

bool CatalogueIngest::add(const std::string& text, std::size_t line, int64_t offset) {
    return _traps ? add_trap_line(text, line, offset) : add_document(text, line, offset);
}

bool CatalogueIngest::add_document(const std::string& text, std::size_t line, int64_t offset) {
    IndexEntry e;
    if (text.empty()) return true;
    if (!parse_index_line(text, &e)) {
        _s->skipped.reset();
        _s->skipped.bind(1, static_cast<int64_t>(line));
        return _s->skipped.run();
    }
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

bool CatalogueIngest::add_trap_line(const std::string& text, std::size_t line, int64_t offset) {
    auto& digest = _s->digest;
    digest.reset();
    digest.bind(1, trellcollect::sha256_hex(text.data(), text.size()));
    if (!digest.run()) return false;
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return true;
    if (const auto of = j.find("repeat_of"); of != j.end()) {
        const auto repeats = j.find("repeats");
        if (!of->is_string() || repeats == j.end() || !repeats->is_number_unsigned()) return true;
        auto& f = _s->fold;
        f.reset();
        f.bind(1, static_cast<int64_t>(repeats->get<uint64_t>()));
        f.bind(2, of->get<std::string>());
        if (!f.run()) return false;
        // Kept for prune, which finds the repeat lines of the traps it takes.
        const auto time = j.find("time");
        auto& r = _s->repeat;
        r.reset();
        r.bind(1, static_cast<int64_t>(line));
        r.bind(2, offset);
        r.bind(3, of->get<std::string>());
        r.bind(4, time != j.end() && time->is_string() ? time->get<std::string>() : std::string());
        return r.run();
    }
    TrapLogRecord r;
    if (!parse_trap_json(j, &r)) return true;
    nlohmann::ordered_json bindings = nlohmann::ordered_json::array();
    std::string words;
    for (const auto& b : r.bindings) {
        bindings.push_back(
            nlohmann::ordered_json{{"oid", b.oid}, {"type", b.type}, {"value", b.value}});
        words += b.oid + " " + b.type + " " + b.value + "\n";
    }
    auto& t = _s->trap;
    t.reset();
    t.bind(1, static_cast<int64_t>(line));
    t.bind(2, offset);
    t.bind(3, static_cast<int64_t>(text.size()));
    const auto id = j.find("id");
    if (id != j.end() && id->is_string()) {
        t.bind(4, id->get<std::string>());
    } else {
        t.bind_null(4);
    }
    t.bind(5, r.time);
    t.bind(6, r.sender);
    t.bind(7, static_cast<int64_t>(r.port));
    t.bind(8, r.version);
    t.bind(9, r.community);
    t.bind(10, r.trap_oid);
    t.bind(11, bindings.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    if (r.document.empty()) {
        t.bind_null(12);
    } else {
        t.bind(12, r.document);
    }
    t.bind(13, static_cast<int64_t>(r.unknown ? 1 : 0));
    t.bind(14, static_cast<int64_t>(r.repeats));
    if (!t.run()) return false;
    auto& w = _s->words;
    w.reset();
    w.bind(1, static_cast<int64_t>(line));
    w.bind(2, words);
    if (!w.run()) return false;
    ++_s->senders[r.sender];
    ++_s->oids[r.trap_oid];
    return true;
}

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
