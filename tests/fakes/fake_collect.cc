/*
 * Keeps collected documents in memory in place of the real CollectFile. Each object shares its
 * fakes::Document with the global list, so a test can read the text, the final state and the
 * counters after the object is deleted. Text is taken only while the document is Open; closing or
 * discarding ends it once, and later calls are counted but refused.
 */
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "host/collect_file.h"
#include "tests/fakes/fake_state.h"

struct CollectFile::Impl {
    std::shared_ptr<fakes::Document> doc;
};

CollectFile::CollectFile(const char* kind, const char* version, bool flag, const char* note,
                         const char* address, const char* tag, int number)
    : _impl(new Impl) {
    auto doc = std::make_shared<fakes::Document>();
    doc->kind = kind != nullptr ? kind : "";
    doc->version = version != nullptr ? version : "";
    doc->flag = flag;
    // Whether note and tag were null is kept apart, since null and empty would otherwise look
    // alike.
    doc->note_null = note == nullptr;
    doc->address = address != nullptr ? address : "";
    doc->tag_null = tag == nullptr;
    doc->tag = tag != nullptr ? tag : "";
    doc->number = number;
    _impl->doc = doc;
    std::lock_guard<std::mutex> lock(fakes::state().mutex);
    fakes::state().documents.push_back(doc);
}

CollectFile::~CollectFile() {
    _impl->doc->deleted = true;
    delete _impl;
}

int CollectFile::printCollect(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprintCollect(format, args);
    va_end(args);
    return n;
}

int CollectFile::vprintCollect(const char* format, va_list args) {
    // A va_list can be walked only once, so a copy serves to measure the length before the second
    // call formats.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    if (_impl->doc->state != fakes::Document::Open) {
        ++_impl->doc->prints_after_end;
        return -1;
    }
    _impl->doc->text.append(buf.data(), static_cast<std::size_t>(n));
    return n;
}

bool CollectFile::closeCollect() {
    ++_impl->doc->ends;
    if (_impl->doc->state != fakes::Document::Open) return false;
    bool fails = false;
    {
        std::lock_guard<std::mutex> lock(fakes::state().mutex);
        // A tag listed in fail_close_tags makes the close fail and leaves the document Discarded;
        // a null tag never matches.
        fails =
            !_impl->doc->tag_null && fakes::state().store.fail_close_tags.count(_impl->doc->tag);
    }
    if (fails) {
        _impl->doc->state = fakes::Document::Discarded;
        return false;
    }
    _impl->doc->state = fakes::Document::Closed;
    return true;
}

bool CollectFile::discardCollect() {
    ++_impl->doc->ends;
    if (_impl->doc->state != fakes::Document::Open) return false;
    _impl->doc->state = fakes::Document::Discarded;
    return true;
}

namespace fakes {

std::vector<std::shared_ptr<Document>> documents() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().documents;
}

}  // namespace fakes
