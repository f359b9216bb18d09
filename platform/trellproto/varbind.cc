// Conversion of the SNMP stack's bindings into the shared types.
#include "platform/trellproto/varbind.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <cstring>

namespace {

// Sub-identifiers as 32-bit values, in memory from calloc.
uint32_t* copy_oid(const oid* ids, std::size_t n) {
    // An empty identifier still gets one element, so a null return means that memory ran out and
    // nothing else.
    auto* out = static_cast<uint32_t*>(std::calloc(n > 0 ? n : 1, sizeof(uint32_t)));
    if (out == nullptr) return nullptr;
    // Copied one by one because net-snmp's oid can be wider than 32 bits, which rules out a
    // memcpy.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(ids[i]);
    return out;
}

}  // namespace

namespace trellproto {

// Frees without looking at string.dynamic, so it is for bindings filled by convert_binding, not
// for what view_value borrows. The pointers are not cleared: release a binding once.
void release_binding(SnmpVarBind& b) {
    std::free(b.name.ids);
    switch (b.value.asnType) {
        case ASNTYPE_OCTETSTRING:
        case ASNTYPE_IPADDRESS:
        case ASNTYPE_OPAQUE:
        case ASNTYPE_BITS:
            std::free(b.value.asnValue.string.stream);
            break;
        case ASNTYPE_OBJECTIDENTIFIER:
            std::free(b.value.asnValue.object.ids);
            break;
        default:
            break;
    }
}

// Copies no octets: a string value points into `v` and an object identifier into `*ids`, so `out`
// holds only while both live unchanged. `ids` is written for object identifiers alone.
bool view_value(const netsnmp_variable_list* v, AsnAny* out, std::vector<uint32_t>* ids) {
    std::memset(out, 0, sizeof *out);
    out->asnType = v->type;
    auto& a = out->asnValue;
    switch (v->type) {
        case ASN_INTEGER:
            if (v->val.integer == nullptr) return false;
            a.number = static_cast<AsnInteger32>(*v->val.integer);
            break;
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS:
        case ASN_UINTEGER:
            if (v->val.integer == nullptr) return false;
            a.unsigned32 = static_cast<uint32_t>(*v->val.integer);
            break;
        case ASN_COUNTER64:
            if (v->val.counter64 == nullptr) return false;
            a.counter64.highPart = static_cast<uint32_t>(v->val.counter64->high);
            a.counter64.lowPart = static_cast<uint32_t>(v->val.counter64->low);
            break;
        case ASN_OBJECT_ID: {
            // val_len counts bytes: with an 8-byte oid, 80 bytes are 10 sub-identifiers.
            const std::size_t n = v->val_len / sizeof(oid);
            if (n > 0 && v->val.objid == nullptr) return false;
            ids->assign(v->val.objid, v->val.objid + n);
            a.object.idLength = static_cast<uint32_t>(n);
            a.object.ids = ids->data();
            break;
        }
        case ASN_NULL:
        case SNMP_NOSUCHOBJECT:
        case SNMP_NOSUCHINSTANCE:
        case SNMP_ENDOFMIBVIEW:
            break;
        default:
            // OCTET STRING, IpAddress, Opaque, BITS and any other octet kind,
            // as convert_binding reads them.
            if (v->type != ASN_OCTET_STR && v->type != ASN_IPADDRESS && v->type != ASN_OPAQUE &&
                v->type != ASN_BIT_STR) {
                // An unlisted tag is renamed to Opaque so that convert_binding copies its octets
                // and release_binding frees them; under its own tag both would pass it by and the
                // borrowed pointer would stay.
                out->asnType = ASNTYPE_OPAQUE;
            }
            // A null pointer is accepted with length zero, as an empty string.
            if (v->val_len > 0 && v->val.string == nullptr) return false;
            a.string.length = static_cast<uint32_t>(v->val_len);
            a.string.stream = v->val.string;
            a.string.dynamic = 0;
            break;
    }
    return true;
}

// Converts one answer binding into the shared types: the value as
// view_value reads it, its octets and sub-identifiers copied into memory of
// its own.  False when memory runs out or the binding is malformed.
bool convert_binding(const netsnmp_variable_list* v, SnmpVarBind* out) {
    // Zeroed first so that release_binding can take `out` after any failure below: it then finds
    // the name, if made, and no value.
    std::memset(out, 0, sizeof *out);
    out->name.idLength = static_cast<uint32_t>(v->name_length);
    out->name.ids = copy_oid(v->name, v->name_length);
    if (out->name.ids == nullptr) return false;
    std::vector<uint32_t> ids;
    AsnAny seen;
    if (!view_value(v, &seen, &ids)) return false;
    auto& a = seen.asnValue;
    switch (seen.asnType) {
        case ASNTYPE_OBJECTIDENTIFIER: {
            auto* copy =
                static_cast<uint32_t*>(std::calloc(ids.empty() ? 1 : ids.size(), sizeof(uint32_t)));
            if (copy == nullptr) return false;
            // `ids` ends with this function, so the value needs its own array.
            if (!ids.empty()) std::memcpy(copy, ids.data(), ids.size() * sizeof(uint32_t));
            a.object.ids = copy;
            break;
        }
        case ASNTYPE_OCTETSTRING:
        case ASNTYPE_IPADDRESS:
        case ASNTYPE_OPAQUE:
        case ASNTYPE_BITS: {
            auto* copy =
                static_cast<uint8_t*>(std::malloc(a.string.length > 0 ? a.string.length : 1));
            if (copy == nullptr) return false;
            if (a.string.length > 0) std::memcpy(copy, a.string.stream, a.string.length);
            a.string.stream = copy;
            // Marks the octets as the binding's own, where view_value had left 0 for borrowed
            // ones.
            a.string.dynamic = 1;
            break;
        }
        default:
            break;
    }
    // Stored last, once its pointers are copies, so a failed conversion never leaves borrowed
    // memory in `out`.
    out->value = seen;
    return true;
}

}  // namespace trellproto
