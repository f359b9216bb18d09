/*
 * Writes the differences between documents as JSON and reads them back, with writers and readers
 * nested alike: an array holds controllers, a controller holds changes, and a change is the
 * innermost object. Readers check the type of every field they take, stop at the first wrong one
 * with a message in *error, and may leave their output partly filled. Fields they do not know are
 * ignored. The JSON type keeps insertion order, so the order of the assignments in the writers is
 * the order of the printed fields.
 */
#include "platform/trell/inspect/diff_json.h"

#include <utility>

namespace trell {

namespace {

using Json = nlohmann::ordered_json;

// These words are the ones change_from_json compares against, so a new kind needs both places
// changed. The empty string after the switch is a word the reader refuses.
const char* kind_name(Change::Kind kind) {
    switch (kind) {
        case Change::Kind::Changed:
            return "changed";
        case Change::Kind::State:
            return "state";
        case Change::Kind::Added:
            return "added";
        case Change::Kind::Removed:
            return "removed";
    }
    return "";
}

// No value becomes null and an empty value "", so the two stay distinct when read back.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// The string field `name` of `j` into *out; a null gives none when
// `nullable`.
bool text_field(const Json& j, const char* name, bool nullable, std::optional<std::string>* out,
                std::string* error) {
    const auto it = j.find(name);
    if (it != j.end() && it->is_string()) {
        *out = it->get<std::string>();
        return true;
    }
    // Only a null that is present counts as none; a field left out is an error even when
    // `nullable`.
    if (nullable && it != j.end() && it->is_null()) {
        out->reset();
        return true;
    }
    *error = std::string("\"") + name + "\" must be a string" + (nullable ? " or null" : "");
    return false;
}

// The required form: null is refused, and *out keeps its old value on failure.
bool text_field(const Json& j, const char* name, std::string* out, std::string* error) {
    std::optional<std::string> text;
    if (!text_field(j, name, false, &text, error)) return false;
    *out = std::move(*text);
    return true;
}

// Reads one controller, requiring "tag" when `tag` is set. Changes are appended to *diff without
// clearing it, so the caller passes a fresh one.
bool document_from_json(const Json& j, bool tag, DocumentDiff* diff, std::string* error) {
    if (!j.is_object()) {
        *error = "a controller must be an object";
        return false;
    }
    if ((tag && !text_field(j, "tag", &diff->tag, error)) ||
        !text_field(j, "old", &diff->old_path, error) ||
        !text_field(j, "new", &diff->new_path, error))
        return false;
    const auto it = j.find("changes");
    if (it == j.end() || !it->is_array()) {
        *error = "\"changes\" must be an array";
        return false;
    }
    for (const auto& c : *it) {
        Change change;
        if (!change_from_json(c, &change, error)) return false;
        diff->changes.push_back(std::move(change));
    }
    return true;
}

}  // namespace

Json change_json(const Change& c) {
    Json j;
    j["change"] = kind_name(c.kind);
    j["block"] = c.block;
    // A state change concerns the block as a whole, so it has no row key to write.
    if (c.kind != Change::Kind::State) j["key"] = optional_text(c.key);
    if (c.kind == Change::Kind::Changed) j["attribute"] = c.attribute;
    if (c.kind == Change::Kind::Changed || c.kind == Change::Kind::State) {
        j["old"] = optional_text(c.old_value);
        j["new"] = optional_text(c.new_value);
    } else {
        // Attribute names are unique in an element of well-formed XML.
        j["attributes"] = Json::object();
        for (const auto& [name, value] : c.values) j["attributes"][name] = value;
    }
    return j;
}

// *c is reset before anything is checked, so nothing of an earlier change survives, not even on
// failure.
bool change_from_json(const Json& j, Change* c, std::string* error) {
    *c = Change();
    if (!j.is_object()) {
        *error = "a change must be an object";
        return false;
    }
    std::string kind;
    if (!text_field(j, "change", &kind, error)) return false;
    if (kind == "changed") {
        c->kind = Change::Kind::Changed;
    } else if (kind == "state") {
        c->kind = Change::Kind::State;
    } else if (kind == "added") {
        c->kind = Change::Kind::Added;
    } else if (kind == "removed") {
        c->kind = Change::Kind::Removed;
    } else {
        *error = "\"change\" must be changed, state, added or removed, not " + kind;
        return false;
    }
    if (!text_field(j, "block", &c->block, error)) return false;
    // Added and removed rows must have a string key; a changed attribute may have null there, and
    // a state change is not asked for one.
    const bool row = c->kind == Change::Kind::Added || c->kind == Change::Kind::Removed;
    if (c->kind != Change::Kind::State && !text_field(j, "key", !row, &c->key, error)) return false;
    if (c->kind == Change::Kind::Changed && !text_field(j, "attribute", &c->attribute, error))
        return false;
    if (!row) {
        // Null for "old" or "new" means the attribute is missing on that side, which only a
        // changed attribute allows; a state change needs both strings.
        const bool nullable = c->kind == Change::Kind::Changed;
        return text_field(j, "old", nullable, &c->old_value, error) &&
               text_field(j, "new", nullable, &c->new_value, error);
    }
    const auto it = j.find("attributes");
    if (it == j.end() || !it->is_object()) {
        *error = "\"attributes\" must be an object";
        return false;
    }
    // Items come in the order they were written, so the values keep their attribute order through
    // a round trip.
    for (const auto& [name, value] : it->items()) {
        if (!value.is_string()) {
            *error = "attribute " + name + " must be a string";
            return false;
        }
        c->values.emplace_back(name, value.get<std::string>());
    }
    return true;
}

// With `tag` set the field is written even when the tag is empty, as document_from_json insists on
// it.
Json document_diff_json(const DocumentDiff& diff, bool tag) {
    Json j;
    if (tag) j["tag"] = diff.tag;
    j["old"] = diff.old_path;
    j["new"] = diff.new_path;
    // Set before the loop so that equal documents give [] and not a missing field, which the
    // reader would refuse.
    j["changes"] = Json::array();
    for (const auto& c : diff.changes) j["changes"].push_back(change_json(c));
    return j;
}

Json array_diff_json(const ArrayDiff& diff) {
    Json j;
    j["target"] = diff.target;
    j["agent"] = diff.agent;
    j["array_wide"] = Json::array();
    for (const auto& c : diff.array_wide) j["array_wide"].push_back(change_json(c));
    j["controllers"] = Json::array();
    for (const auto& c : diff.controllers) j["controllers"].push_back(document_diff_json(c, true));
    return j;
}

// Resets *diff first, then fills it as it goes: after a failure it may hold the changes read
// before the bad one, so use it only on true.
bool array_diff_from_json(const Json& j, ArrayDiff* diff, std::string* error) {
    *diff = ArrayDiff();
    if (!j.is_object()) {
        *error = "an array's changes must be an object";
        return false;
    }
    if (!text_field(j, "target", &diff->target, error) ||
        !text_field(j, "agent", &diff->agent, error))
        return false;
    const auto wide = j.find("array_wide");
    const auto controllers = j.find("controllers");
    // Both lists are checked before either is read, so a missing "controllers" is reported ahead
    // of a bad change in "array_wide".
    if (wide == j.end() || !wide->is_array() || controllers == j.end() ||
        !controllers->is_array()) {
        *error = "\"array_wide\" and \"controllers\" must be arrays";
        return false;
    }
    for (const auto& c : *wide) {
        Change change;
        if (!change_from_json(c, &change, error)) return false;
        diff->array_wide.push_back(std::move(change));
    }
    for (const auto& c : *controllers) {
        DocumentDiff d;
        // Controllers of an array always need their tag, unlike the plain two-document form.
        if (!document_from_json(c, true, &d, error)) return false;
        diff->controllers.push_back(std::move(d));
    }
    return true;
}

}  // namespace trell
