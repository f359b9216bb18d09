// The parameter texts of a configuration request through a whole
// Configuration, against the scripted agent of the recording doubles: an
// array with one controller and a row in every table.
//
// Input: the parameter texts, one a line (at most 16).  Each input runs
// twice, the second time with every octet of each read_community value
// changed: the documents and the log must not change.  Every document must
// be ended exactly once, every committed one must parse as XML, and the
// request count stays within what the walks may send.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mib/table_catalogue.h"
#include "module/vorlan.h"
#include "tests/fakes/fakes.h"
#include "tests/walk_fixture.h"

namespace {

constexpr std::size_t kMostParameters = 16;
void script_array() {
    testing_support::put_status(2);
    for (int i = 0; i < tableCatalogueLength; ++i) {
        const MibTableSpec& t = tableCatalogue[i];
        std::string suffix = ".1";
        for (int k = 1; k < t.indexColumnCount; ++k) suffix += ".1";
        testing_support::put_row(t, suffix, 1);
    }
    fakes::set(".1.3.6.1.4.1.232.16.2.2.1.1.3.1.1", fakes::integer(9));
    testing_support::put_end_marker();
}

std::string run(const std::vector<std::string>& params) {
    fakes::reset();
    script_array();
    std::vector<std::vector<char>> texts;
    for (const auto& p : params) {
        texts.emplace_back(p.begin(), p.end());
        texts.back().push_back('\0');
    }
    std::vector<char*> pointers;
    for (auto& t : texts) pointers.push_back(t.data());
    if (!Init()) fuzz_support::fail("Init failed");
    Configuration(pointers.data(), static_cast<int>(pointers.size()));
    Fini();
    fuzz_support::check_request_bound(fuzz_support::check_documents(), tableCatalogueLength);
    return fuzz_support::outcome();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> params;
    std::string::size_type start = 0;
    while (start <= input.size() && params.size() < kMostParameters) {
        auto end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        params.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    const std::string first = run(params);
    // The same request with other community octets: only the value after the
    // first '=' of a read_community parameter is the secret.
    for (auto& p : params) {
        if (p.compare(0, 14, "read_community") != 0) continue;
        const auto eq = p.find('=');
        if (eq == std::string::npos) continue;
        p = p.substr(0, eq + 1) + fuzz_support::other_secret(p.substr(eq + 1));
    }
    const std::string second = run(params);
    if (first != second) {
        fuzz_support::fail("the community changed the documents or the log",
                           first + "\n----\n" + second);
    }
    return 0;
}
