// Prometheus's text exposition format (version 0.0.4): families of
// counters, gauges and histograms with their HELP and TYPE lines, label
// values escaped, and an atomic file for node_exporter's textfile
// collector.  The same text serves an HTTP /metrics endpoint.
#ifndef TRELL_METRICS_TEXT_H
#define TRELL_METRICS_TEXT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trell::metrics {

// Label names and values of one sample, in the order written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A label value as the format writes it between double quotes: backslash,
// double quote and line feed escaped (\\, \", \n); bytes that are not UTF-8
// become U+FFFD, so that a scraper never rejects the whole text.
std::string escape_label_value(const std::string& value);

// A HELP text: backslash and line feed escaped; bytes that are not UTF-8
// become U+FFFD.
std::string escape_help(const std::string& text);

// A sample value: whole numbers without an exponent or a point ("42"),
// others with up to 17 significant digits, "+Inf", "-Inf" and "NaN".
std::string format_value(double value);

// True when `name` may name a metric ([a-zA-Z_:][a-zA-Z0-9_:]*).
bool valid_metric_name(const std::string& name);

// True when `name` may name a label ([a-zA-Z_][a-zA-Z0-9_]*, not "__"...).
bool valid_label_name(const std::string& name);

// What a histogram has counted: upper bounds in rising order, the count of
// observations at or below each (cumulative), and their sum and number.
struct HistogramValues {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound
    double sum = 0;
    uint64_t count = 0;
};

// A histogram that threads observe at once without a lock.
class Histogram {
  public:
    // `bounds` must rise strictly; +Inf is implied.
    explicit Histogram(std::vector<double> bounds);

    void observe(double value);
    HistogramValues values() const;  // a consistent-enough snapshot

  private:
    std::vector<double> _bounds;
    std::unique_ptr<std::atomic<uint64_t>[]> _buckets;  // not cumulative; last is +Inf
    std::atomic<uint64_t> _count{0};
    std::atomic<double> _sum{0};
};

// The text of one exposition.  Samples of one family are written together
// under its HELP and TYPE lines, in the order the families were first
// given; a family given again with another type or help, a bad name or a
// label name reserved for histograms throws std::invalid_argument.
class Exposition {
  public:
    void counter(const std::string& name, const std::string& help, const Labels& labels,
                 double value);
    void gauge(const std::string& name, const std::string& help, const Labels& labels,
               double value);
    void histogram(const std::string& name, const std::string& help, const Labels& labels,
                   const HistogramValues& values);

    // The whole text, ending with a line feed (empty when nothing was given).
    std::string text() const;

  private:
    struct Family {
        std::string name, type, help;
        std::vector<std::string> lines;
    };
    Family& family(const std::string& name, const std::string& type, const std::string& help);
    std::vector<Family> _families;
};

// Replaces the file at `path` with `text` at once: a temporary file in the
// same directory (a name the textfile collector skips), synced, then
// renamed over `path`.  False with *error naming the file and the cause.
bool write_textfile(const std::string& path, const std::string& text, std::string* error);

}  // namespace trell::metrics

#endif
