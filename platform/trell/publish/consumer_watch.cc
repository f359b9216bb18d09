/*
 * Finds a durable consumer that reports nothing pending or unacknowledged while its stream holds
 * later messages, and gives the sequence range to read directly instead. look() judges a fresh
 * snapshot from read() against the previous one; the caller then reports its progress through
 * read_up_to(), which moves the start of the next range.
 */
#include "platform/trell/publish/consumer_watch.h"

#include <algorithm>
#include <utility>

namespace trell {

bool behind_its_stream(const ConsumerState& s) {
    return s.same_subjects && s.pending == 0 && s.unacknowledged == 0 &&
           s.delivered < s.stream_last;
}

ConsumerWatch::ConsumerWatch(jsCtx* js, std::string stream, std::string durable, std::string filter)
    : _js(js),
      _stream(std::move(stream)),
      _durable(std::move(durable)),
      _filter(std::move(filter)) {}

bool ConsumerWatch::read(ConsumerState* s) {
    jsErrCode jerr = static_cast<jsErrCode>(0);
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, _js, _stream.c_str(), nullptr, &jerr) != NATS_OK || si == nullptr)
        return false;
    s->stream_first = si->State.FirstSeq;
    s->stream_last = si->State.LastSeq;
    // The sequences compare only when the filter covers the whole stream; otherwise the last
    // message could be one the consumer never gets.
    s->same_subjects =
        si->Config != nullptr && si->Config->SubjectsLen == 1 && _filter == si->Config->Subjects[0];
    jsStreamInfo_Destroy(si);
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, _js, _stream.c_str(), _durable.c_str(), nullptr, &jerr) !=
            NATS_OK ||
        ci == nullptr)
        return false;
    s->delivered = ci->Delivered.Stream;
    s->pending = ci->NumPending;
    s->unacknowledged = ci->NumAckPending;
    jsConsumerInfo_Destroy(ci);
    return true;
}

bool ConsumerWatch::look(StreamRange* range) {
    ConsumerState s;
    if (!read(&s)) return false;
    const bool behind = behind_its_stream(s);
    // A consumer whose delivered position moved since the last look starts the count over.
    const bool still = behind && _behind && _behind_at == s.delivered;
    _behind = behind;
    _behind_at = s.delivered;
    if (!still) return false;
    // With 7 read and a stream of #5 to #9 this gives 8; the guard keeps an empty stream's 0 from
    // wrapping.
    range->first = std::max(_read, s.stream_first > 0 ? s.stream_first - 1 : 0) + 1;
    range->last = s.stream_last;
    return range->first <= range->last;
}

void ConsumerWatch::read_up_to(uint64_t sequence) {
    _read = std::max(_read, sequence);
}

// Waits up to 5000 ms; the two looks start over whether or not a reply came.
void ConsumerWatch::step_down(natsConnection* conn) {
    const std::string subject = "$JS.API.CONSUMER.LEADER.STEPDOWN." + _stream + "." + _durable;
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, conn, subject.c_str(), nullptr, 0, 5000) == NATS_OK)
        natsMsg_Destroy(reply);
    // Judged afresh: two looks at the new leader before anything is read.
    _behind = false;
}

}  // namespace trell
