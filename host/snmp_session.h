// The host's SNMP session service as the module uses it.
#ifndef VORLAN_HOST_SNMP_SESSION_H
#define VORLAN_HOST_SNMP_SESSION_H

#include <string>

#include "host/snmp_types.h"

class CollectFile;

// Kinds of value-format hints a binding can carry.
typedef enum {
    FMTHINT_NONE = 0,
    // Write the text a registered formatter returns for the binding.
    FMTHINT_FORMATTER = 7
} fmthint_t;

// A value formatter: returns a malloc'd text for the binding, which the
// session releases with free, or null to have the plain rendering written.
typedef char* (*snmp_formatter_t)(SnmpVarBind* binding);

// One SNMP session with one agent, used by one thread.  A request is built
// with init_vbnds and add_oid, sent with get_oids or get_next_oids, read with
// get_var, val_oid or write_oids_fmtd, and released with free_vbnds.
// Bindings are numbered from 0.  No operation throws.
class SNMPInt {
  public:
    SNMPInt();
    ~SNMPInt();  // closes the session and releases every request and answer

    SNMPInt(const SNMPInt&) = delete;
    SNMPInt& operator=(const SNMPInt&) = delete;

    // Opens a session to `agent` ("host", "host:port" or a transport peer
    // name such as "udp6:[::1]:1161"; port 161 by default) with read
    // community `community`.  `budget_ms` is the whole time one request may
    // take, `attempts` the number of sends within it, each waiting
    // budget_ms / attempts.  False when the session cannot be opened.
    bool open(const char* agent, const char* community, int attempts, long budget_ms);

    // Ends the session.  connected() is true from a successful open until
    // close().
    void close();
    bool connected() const;

    // Starts a request of `count` empty bindings, releasing any earlier
    // request and answer.  False when count is not positive.
    bool init_vbnds(int count);

    // Sets binding `index` to ask for `oid` (dotted text, leading dot
    // optional).  The second form also names the binding: write_oids_fmtd
    // writes its value under `name`.  False for a bad index or OID text.
    bool add_oid(int index, const char* oid);
    bool add_oid(std::string name, int index, const char* oid);

    // Sends the request as one GET (or GETNEXT).  True when an answer with
    // error-status 0 arrived; it is then readable until free_vbnds.  False on
    // timeout, error-status or a malformed answer.  A GET answered tooBig is
    // split and re-sent; the caller still sees one answer.
    bool get_oids();
    bool get_next_oids();

    // Binding `index` of the answer, or null.  Valid until free_vbnds.
    SnmpVarBind* get_var(int index);

    // Copies the integer value of answer binding `index` into `dest` (`size`
    // bytes, 4 for a 32-bit integer).  False when there is no such binding
    // or its value is not an integer kind.
    bool val_oid(int index, void* dest, int size);

    // Releases the current request and answer; vbl becomes null.
    void free_vbnds();

    // The next write_oids_fmtd writes attributes (name="value").
    void setOutputModeXml();

    // Registers a hint for binding `index` of the current request.  With
    // FMTHINT_FORMATTER the formatter's text is written as that binding's
    // value.  Cleared with the request.
    bool format_hint(int index, fmthint_t kind, snmp_formatter_t formatter);

    // Writes each answer binding, in order, as ` name="value"` into `doc`,
    // values escaped for an XML attribute.  Bindings whose value is an
    // exception (a missing cell) are left out.  False without an answer.
    bool write_oids_fmtd(CollectFile* doc, bool flag);

    // The current answer's bindings, or null when there is none.  Owned by
    // the session.
    SnmpVarBindList* vbl;

    struct Impl;

  private:
    Impl* _impl;
};

// The sub-identifiers as decimal text joined by dots, without a leading dot,
// in malloc'd memory the caller frees; null when `ids` is null and
// idLength is not 0, or on allocation failure.
char* formatObjectId(const uint32_t* ids, uint32_t idLength);

// The value as text, in malloc'd memory the caller frees.  Never null: every
// type, exceptions included, has a text.  Not escaped.
char* asnValueToStr(const AsnAny* value);

// The constant name of the value's type ("INTEGER", "OCTET STRING", ...).
const char* asnTypeToStr(const AsnAny* value);

#endif
