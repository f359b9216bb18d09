// What a line of the trap log costs the store's catalogue: a store of
// TRAPS trap lines of the shape trell listen writes (an id, 40 x 250
// senders, 60 trap OIDs, one binding, a tenth with a document's index line,
// a repeat line every thousand) has its catalogue made at once (as trell
// reindex makes it), then FOLLOW more lines are appended and caught up a
// follower's batch at a time (catch_up_some of the batches
// next_follow_batch gives, or of --batch N lines, each its own
// transaction, as trell serve's follower reads them).  Prints the cost a line of each; asserts
// nothing.  The follower keeps up with a flood of N traps a second while its cost a line is well
// under 1/N s.
//
// Usage: catalogue_ingest_bench [--traps N] [--follow N] [--batch N] [--dir DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/store/catalogue/catalogue_follower.h"
#include "platform/store/catalogue/store_catalogue.h"

namespace {

std::string iso(double t) {
    const std::time_t s = static_cast<std::time_t>(t);
    struct tm tm;
    gmtime_r(&s, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf) + "." +
           std::to_string(1000 + static_cast<int>((t - s) * 1000)).substr(1) + "Z";
}

// Trap lines `from` to `to` (and their index lines) appended to the store.
void write_lines(const std::string& dir, long from, long to, double start, double span) {
    std::ofstream log(dir + "/traps.jsonl", std::ios::app);
    std::ofstream index(dir + "/index.jsonl", std::ios::app);
    std::string chunk, docs;
    for (long i = from; i <= to; ++i) {
        const std::string time =
            iso(start + span * static_cast<double>(i) / static_cast<double>(to));
        const std::string sender = "10.2." + std::to_string(i % 40) + "." + std::to_string(i % 250);
        std::string line =
            "{\"id\":\"flood-" + std::to_string(i) + "\",\"time\":\"" + time + "\",\"sender\":\"" +
            sender +
            "\",\"port\":162,\"version\":\"2c\",\"community\":\"******\","
            "\"trap_oid\":\".1.3.6.1.4.1.232.0." +
            std::to_string(11000 + i % 60) + "\",\"uptime\":" + std::to_string(i) +
            ",\"bindings\":[{\"oid\":\".1.3.6.1.4.1.232.11.2." + std::to_string(i % 7) +
            "\",\"type\":\"OCTET STRING\",\"value\":\"drive " + std::to_string(i % 16) +
            " in bay " + std::to_string(i % 8) + (i % 97 == 0 ? " failed" : " ok") + "\"}]";
        if (i % 10 == 0) {
            const std::string path = "traps/flood/trap-" + std::to_string(i) + ".xml";
            line += ",\"document\":\"" + path + "\"}";
            char sha[65];
            std::snprintf(sha, sizeof sha, "%064lx", static_cast<unsigned long>(i));
            docs += "{\"path\":\"" + path + "\",\"kind\":\"trap\",\"agent\":\"" + sender +
                    "\",\"name\":\"\",\"tag\":\"\",\"collected_at\":\"" + time +
                    "\",\"duration\":0.0,\"version\":\"3.3.0.0\",\"bytes\":600,\"sha256\":\"" +
                    sha + "\",\"incomplete\":false}\n";
        } else {
            line += ",\"unknown\":true}";
        }
        chunk += line + "\n";
        if (i % 1000 == 0)
            chunk += "{\"time\":\"" + time + "\",\"repeat_of\":\"flood-" + std::to_string(i - 1) +
                     "\",\"repeats\":12}\n";
        if (chunk.size() > (1 << 20)) {
            log << chunk;
            index << docs;
            chunk.clear();
            docs.clear();
        }
    }
    log << chunk;
    index << docs;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    long traps = 1000000, follow = 200000;
    std::size_t batch = 0;  // the follower's, growing while behind
    std::string dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--traps") == 0) traps = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--follow") == 0) follow = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
        if (std::strcmp(argv[i], "--batch") == 0) batch = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (dir.empty()) {
        char temp[] = "/tmp/trell-ingest-bench-XXXXXX";
        if (mkdtemp(temp) == nullptr) return 1;
        dir = temp;
    }
    mkdir(dir.c_str(), 0755);
    const double now = static_cast<double>(std::time(nullptr));
    write_lines(dir, 1, traps, now - 86400, 86400);
    trell::StoreCatalogue catalogue(dir);
    std::string error;
    if (!catalogue.open(&error, false)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    trell::CatchUpResult read;
    if (!catalogue.rebuild(&error, &read)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    double took = seconds_since(start);
    std::size_t lines = read.index_lines + read.trap_lines;
    std::printf("made at once: %zu lines in %.2f s, %.1f us a line\n", lines, took,
                took * 1e6 / static_cast<double>(lines));
    write_lines(dir, traps + 1, traps + follow, now, 60);
    start = std::chrono::steady_clock::now();
    lines = 0;
    std::size_t batches = 0;
    std::size_t next = batch != 0 ? batch : trell::kFollowBatch;
    for (read.level = false; !read.level; ++batches) {
        if (!catalogue.catch_up_some(next, false, &error, &read)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        lines += read.index_lines + read.trap_lines;
        if (batch == 0) next = trell::next_follow_batch(next, read.level);
    }
    took = seconds_since(start);
    std::printf(
        "followed on top: %zu lines in %zu batches in %.2f s, %.1f us a line (%.0f lines "
        "a second)\n",
        lines, batches, took, took * 1e6 / static_cast<double>(lines),
        static_cast<double>(lines) / took);
    std::printf("store: %s\n", dir.c_str());
    return 0;
}
