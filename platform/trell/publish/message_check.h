// What trell consume takes from the stream: a document that is what its
// headers say it is, and a trap-log line that is one.  Anything else is
// refused before a byte of it reaches the store.
#ifndef TRELL_PUBLISH_MESSAGE_CHECK_H
#define TRELL_PUBLISH_MESSAGE_CHECK_H

#include <string>

namespace trell {

// The shard directory of trap documents: OUT/traps/<YYYYMMDDHH>/<xx>/.
constexpr char kTrapShard[] = "traps";

// What a document message claims of itself: its subject's last token
// (PREFIX.doc.<token>) and its headers (nats_publisher.h), "" for one
// left out.
struct DocumentClaim {
    std::string subject_kind;
    std::string kind;        // Trell-Kind: the collector kind
    std::string index_kind;  // Trell-Index-Kind: kTrapIndexKind or ""
    std::string path;        // Trell-Path: the document's path in the sender's store
};

// "" when `data` is a document to store under `claim`; else why it is not,
// in one line ("not a well-formed document: line 1: ...", "root QOR_SW,
// not QOR_ARRAY: a trap's document sent as an array's").  A document is
// taken when its subject token is that of its collector kind, its index
// kind is a trap's or none (an array's), its path is a name the store
// takes (a trap's in its shard or plain, an array's plain), it is at most
// kMaxDocumentBytes, it is well-formed XML, and its root element is the
// one of its kind: QOR_SW for a trap's, QOR_ARRAY for an array's.
std::string document_refusal(const DocumentClaim& claim, const std::string& data);

// "" when `line` is a line of the trap log to append; else why it is not,
// in one line.  A line is one JSON object and nothing else, without a line
// end or a NUL, of one of the two forms the trap log writes: a trap (id,
// time, sender and trap_oid text, the other fields of their types) or the
// repeats of one (time and repeat_of text, repeats a whole number).
std::string trap_line_refusal(const std::string& line);

}  // namespace trell

#endif
