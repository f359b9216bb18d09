// trap_sender PEER COUNT [COMMUNITY [RATE [SENDLOG]]]: sends COUNT v2c
// linkDown traps to PEER as fast as the SNMP stack sends them (or RATE a
// second, when RATE is above 0), each with its sequence number as ifIndex,
// and prints how many were sent.  SENDLOG gets "SEQUENCE UNIX-NANOSECONDS"
// of each trap sent, for latency figures.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Opens one SNMP v2c session and sends a numbered trap in each pass of a loop, optionally paced
// against a steady clock. The loop index serves as the uptime, the ifIndex value and the sequence
// number in the send log, so a receiver's records can be matched to the log. A trap counts as sent
// once the library accepts it, which says nothing of its arrival. The exit status is 0 when the
// whole count was sent, 1 when the session could not open or some sends failed, and 2 for missing
// arguments.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: trap_sender PEER COUNT [COMMUNITY [RATE [SENDLOG]]]\n");
        return 2;
    }
    const long count = std::atol(argv[2]);
    std::string community = argc > 3 ? argv[3] : "public";
    const double rate = argc > 4 ? std::atof(argv[4]) : 0.0;
    FILE* send_log = argc > 5 ? std::fopen(argv[5], "w") : nullptr;
    // Both options are set before the session is initialised, so the host's SNMP configuration
    // files cannot alter a run and no state is saved.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    snmp_disable_log();
    netsnmp_session s;
    snmp_sess_init(&s);
    s.peername = argv[1];
    s.version = SNMP_VERSION_2c;
    s.community = reinterpret_cast<u_char*>(&community[0]);
    s.community_len = community.size();
    void* handle = snmp_sess_open(&s);
    if (handle == nullptr) {
        std::fprintf(stderr, "trap_sender: cannot open %s\n", argv[1]);
        return 1;
    }
    // SNMPv2 traps carry sysUpTime.0 and snmpTrapOID.0 as their first two bindings, so the order
    // of the calls in the loop matters.
    const oid uptime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    const oid trap_oid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
    const oid link_down[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 3};
    const oid if_index[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 1};
    const auto start = std::chrono::steady_clock::now();
    long sent = 0;
    for (long i = 0; i < count; ++i) {
        if (rate > 0) {
            // Each deadline is counted from the common start, so one late send does not delay the
            // rest. At RATE 50, trap 100 is due 2 seconds after the start.
            std::this_thread::sleep_until(start +
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::duration<double>(i / rate)));
        }
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP2);
        const u_long ticks = static_cast<u_long>(i);
        snmp_pdu_add_variable(pdu, uptime, OID_LENGTH(uptime), ASN_TIMETICKS, &ticks, sizeof ticks);
        // The value's length is given in bytes, while the binding's name is measured in
        // sub-identifiers by OID_LENGTH.
        snmp_pdu_add_variable(pdu, trap_oid, OID_LENGTH(trap_oid), ASN_OBJECT_ID, link_down,
                              sizeof link_down);
        const long index = i;
        snmp_pdu_add_variable(pdu, if_index, OID_LENGTH(if_index), ASN_INTEGER, &index,
                              sizeof index);
        if (snmp_sess_send(handle, pdu) != 0) {
            ++sent;
            if (send_log != nullptr) {
                // Wall-clock time can be compared with another process's timestamps, which the
                // steady clock used for pacing cannot.
                const auto now = std::chrono::system_clock::now().time_since_epoch();
                std::fprintf(
                    send_log, "%ld %lld\n", i,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
            }
        } else {
            // A successful send hands the PDU to the library, which frees it; after a failure it
            // still belongs to this loop.
            snmp_free_pdu(pdu);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    snmp_sess_close(handle);
    if (send_log != nullptr) std::fclose(send_log);
    std::printf("%ld sent in %.3f s\n", sent, seconds);
    return sent == count ? 0 : 1;
}
