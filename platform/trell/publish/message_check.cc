#include "platform/trell/publish/message_check.h"

#include <nlohmann/json.hpp>

#include "platform/store/store_index_reader.h"
#include "platform/store/trap_log_reader.h"
#include "platform/store/trellcollect.h"
#include "platform/trell/inspect/document.h"
#include "platform/trell/publish/nats_publisher.h"

namespace trell {

namespace {

// The documents the module writes, by the index kind they are sent with.
struct KindOfDocument {
    const char* index_kind;
    const char* root;   // the root element the module writes
    const char* shard;  // the shard its path may name, nullptr for none
    const char* named;  // in a refusal: "a trap's"
};

constexpr KindOfDocument kKindsOfDocument[] = {
    {kTrapIndexKind, "QOR_SW", kTrapShard, "a trap's"},
    {"", "QOR_ARRAY", nullptr, "an array's"},
};

const KindOfDocument* kind_of_document(const std::string& index_kind) {
    for (const auto& k : kKindsOfDocument)
        if (index_kind == k.index_kind) return &k;
    return nullptr;
}

// The refusal for a path the store would not take as it is, or that
// lies outside the shard of the document's kind.
std::string path_refusal(const KindOfDocument& kind, const std::string& path) {
    if (path.empty()) return "";
    if (!trellcollect::takes_next_name(path)) return "a path the store does not take as a name";
    const auto slash = path.find('/');
    if (slash == std::string::npos) return "";
    if (kind.shard != nullptr && path.compare(0, slash, kind.shard) == 0) return "";
    return std::string("a path outside the directory of ") + kind.named + " documents";
}

bool text(const nlohmann::json& j, const char* name) {
    const auto it = j.find(name);
    return it != j.end() && it->is_string();
}

}  // namespace

std::string document_refusal(const DocumentClaim& claim, const std::string& data) {
    if (claim.subject_kind != subject_token(claim.kind))
        return "the subject's kind is not the one of its header " + std::string(kHeaderKind);
    const KindOfDocument* kind = kind_of_document(claim.index_kind);
    if (kind == nullptr) return "an index kind no document has";
    const std::string bad_path = path_refusal(*kind, claim.path);
    if (!bad_path.empty()) return bad_path;
    if (data.size() > kMaxDocumentBytes) return "larger than a document can be";
    Document doc;
    std::string error;
    // Named by its path, once that is known to be one.
    if (!parse_document(data, claim.path.empty() ? "document" : claim.path, &doc, &error))
        return error;
    if (doc.root != kind->root) {
        std::string what = "root " + doc.root + ", not " + kind->root;
        for (const auto& other : kKindsOfDocument) {
            if (&other != kind && doc.root == other.root)
                what += std::string(": ") + other.named + " document sent as " + kind->named;
        }
        return what;
    }
    return "";
}

std::string trap_line_refusal(const std::string& line) {
    if (line.find('\0') != std::string::npos) return "a NUL in the line";
    if (line.find('\n') != std::string::npos) return "more than one line";
    // One object, alone: no space, no second value around it.
    if (line.empty() || line.front() != '{' || line.back() != '}') return "not one JSON object";
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return "not one JSON object";
    if (j.contains("repeat_of")) {
        const auto repeats = j.find("repeats");
        if (!text(j, "time") || !text(j, "repeat_of") || repeats == j.end() ||
            !repeats->is_number_unsigned())
            return "not a trap's repeats: time, repeat_of or repeats missing or of another type";
        return "";
    }
    TrapLogRecord record;
    if (!text(j, "id") || !parse_trap_line(line, &record))
        return "not a trap: id, time, sender or trap_oid missing, or a field of another type";
    for (const char* flag : {"refused", "unknown"}) {
        const auto it = j.find(flag);
        if (it != j.end() && !it->is_boolean()) return "not a trap: a field of another type";
    }
    const auto uptime = j.find("uptime");
    if (uptime != j.end() && !uptime->is_number_unsigned())
        return "not a trap: a field of another type";
    return "";
}

}  // namespace trell
