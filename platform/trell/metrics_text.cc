/*
 * Builds metrics text in memory. Exposition turns each sample into a finished line at once and
 * stores it under its family, and text() later joins the families with their HELP and TYPE lines.
 * Histogram is the live side: threads add observations to atomic buckets, and values() takes the
 * cumulative snapshot that Exposition::histogram() writes out. Names are checked and label values
 * escaped as the lines are made, so bad input throws there and not in text().
 */
#include "platform/trell/metrics_text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/store/replace_file.h"

namespace trell::metrics {

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8_length(const std::string& text, std::size_t i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the
    // comparisons below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned lowest = 0;
    // The lead byte gives the length n, and `lowest` is the smallest code that needs n bytes. The
    // bytes C0 80 decode to 0, below 0x80, and are refused as overlong.
    if ((c & 0xE0) == 0xC0) {
        n = 2, lowest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, lowest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, lowest = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed; this also keeps the loop below
    // inside the string.
    if (i + n > text.size()) return 0;
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n = 2, 3 or 4.
    // For E2 82 AC the code starts as 2, becomes 130, then 8364, which is U+20AC.
    unsigned code = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if (code < lowest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return n;
}

// `text` with `quote` escaped or not, and every byte that is not UTF-8
// replaced by U+FFFD.
std::string escape(const std::string& text, bool quote) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so reading resumes at the very next one. A text ending in
            // the cut sequence E2 82 gets two replacement characters.
            ++i;
            continue;
        }
        // The first byte is enough for these tests: lead bytes of longer sequences are 0x80 or
        // above and equal none of the three characters.
        const char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

// No labels gives no braces at all. Throws std::invalid_argument on a bad label name; values need
// no check, as escaping makes any bytes writable.
std::string label_text(const Labels& labels) {
    if (labels.empty()) return "";
    std::string out = "{";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!valid_label_name(labels[i].first))
            throw std::invalid_argument("bad label name " + labels[i].first);
        out += (i == 0 ? "" : ",") + labels[i].first + "=\"" +
               escape_label_value(labels[i].second) + "\"";
    }
    return out + "}";
}

}  // namespace

std::string escape_label_value(const std::string& value) {
    return escape(value, true);
}

std::string escape_help(const std::string& text) {
    return escape(text, false);
}

std::string format_value(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Below 2^53 the cast to long long is exact and in range. Larger whole numbers go to the loop
    // below and may get an exponent: 1e16 is written "1e+16".
    if (value == std::floor(value) && std::fabs(value) < 9.007199254740992e15) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
        return buf;
    }
    // The shortest text that reads back as the same number.
    for (int precision = 15; precision <= 17; ++precision) {
        // 0.1 is settled at 15 digits as "0.1", while 0.1 + 0.2 needs all 17:
        // "0.30000000000000004". Seventeen digits are enough for any finite double, so the last
        // pass always leaves a matching text.
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    return buf;
}

bool valid_metric_name(const std::string& name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        // A digit is accepted anywhere but first. The ranges are spelled out so that the locale
        // has no say.
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

bool valid_label_name(const std::string& name) {
    // Only a leading "__" is refused; "a__b" passes. Colons are legal in metric names but not in
    // label names.
    if (name.rfind("__", 0) == 0 || name.find(':') != std::string::npos) return false;
    return valid_metric_name(name);
}

// _buckets is sized from the member _bounds, as the parameter has been moved from by then; this
// relies on _bounds being declared first. Empty bounds are allowed and leave just the +Inf bucket.
Histogram::Histogram(std::vector<double> bounds)
    : _bounds(std::move(bounds)), _buckets(new std::atomic<uint64_t>[_bounds.size() + 1]) {
    for (std::size_t i = 0; i + 1 < _bounds.size(); ++i) {
        // Written as a negated "less than" so that a NaN bound is refused along with equal or
        // falling ones.
        if (!(_bounds[i] < _bounds[i + 1]))
            throw std::invalid_argument("histogram bounds must rise strictly");
    }
    for (std::size_t i = 0; i <= _bounds.size(); ++i) _buckets[i].store(0);
}

// A value equal to a bound belongs to that bound's bucket. With bounds {1, 5}, the values 1, 3 and
// 9 land in buckets 0, 1 and 2, the last being +Inf.
void Histogram::observe(double value) {
    std::size_t i = 0;
    while (i < _bounds.size() && value > _bounds[i]) ++i;
    _buckets[i].fetch_add(1, std::memory_order_relaxed);
    double sum = _sum.load(std::memory_order_relaxed);
    // When another thread has changed _sum, or the weak exchange fails by chance, `sum` is
    // reloaded and the addition is done again on the fresh total, so no observation is lost.
    while (!_sum.compare_exchange_weak(sum, sum + value, std::memory_order_relaxed)) {
    }
    _count.fetch_add(1, std::memory_order_relaxed);
}

// Buckets holding 1, 1 and 1 for bounds {1, 5} become cumulative {1, 2} and count 3.
HistogramValues Histogram::values() const {
    HistogramValues v;
    v.bounds = _bounds;
    uint64_t running = 0;
    for (std::size_t i = 0; i < _bounds.size(); ++i) {
        running += _buckets[i].load(std::memory_order_relaxed);
        v.cumulative.push_back(running);
    }
    running += _buckets[_bounds.size()].load(std::memory_order_relaxed);
    // The +Inf bucket and the count agree, whatever observations run now.
    v.count = running;
    // Read apart from the buckets, so the sum may include an observation the count lacks, or the
    // reverse.
    v.sum = _sum.load(std::memory_order_relaxed);
    return v;
}

// Finds the family or appends it. The reference points into a vector and is good only until the
// next new family is added, so callers use it before calling this again.
Exposition::Family& Exposition::family(const std::string& name, const std::string& type,
                                       const std::string& help) {
    if (!valid_metric_name(name)) throw std::invalid_argument("bad metric name " + name);
    for (auto& f : _families) {
        if (f.name != name) continue;
        if (f.type != type || f.help != help)
            throw std::invalid_argument(name + " given again with another type or help");
        return f;
    }
    _families.push_back(Family{name, type, help, {}});
    return _families.back();
}

void Exposition::counter(const std::string& name, const std::string& help, const Labels& labels,
                         double value) {
    family(name, "counter", help)
        .lines.push_back(name + label_text(labels) + " " + format_value(value));
}

void Exposition::gauge(const std::string& name, const std::string& help, const Labels& labels,
                       double value) {
    family(name, "gauge", help)
        .lines.push_back(name + label_text(labels) + " " + format_value(value));
}

void Exposition::histogram(const std::string& name, const std::string& help, const Labels& labels,
                           const HistogramValues& values) {
    for (const auto& l : labels) {
        if (l.first == "le") throw std::invalid_argument(name + ": the label le is the bucket's");
    }
    if (values.cumulative.size() != values.bounds.size())
        throw std::invalid_argument(name + ": one cumulative count per bound");
    Family& f = family(name, "histogram", help);
    // Works on a copy of the labels, so `le` comes last and the _sum and _count lines go without
    // it. Bounds {1, 5} with counts {1, 2} and a total of 3 give le="1", le="5" and le="+Inf"
    // lines reading 1, 2 and 3.
    const auto bucket = [&](const std::string& le, uint64_t count) {
        Labels with = labels;
        with.emplace_back("le", le);
        f.lines.push_back(name + "_bucket" + label_text(with) + " " + std::to_string(count));
    };
    for (std::size_t i = 0; i < values.bounds.size(); ++i)
        bucket(format_value(values.bounds[i]), values.cumulative[i]);
    bucket("+Inf", values.count);
    f.lines.push_back(name + "_sum" + label_text(labels) + " " + format_value(values.sum));
    f.lines.push_back(name + "_count" + label_text(labels) + " " + std::to_string(values.count));
}

std::string Exposition::text() const {
    std::string out;
    for (const auto& f : _families) {
        // Help is escaped only here; family() compares it as it was given.
        out += "# HELP " + f.name + " " + escape_help(f.help) + "\n";
        out += "# TYPE " + f.name + " " + f.type + "\n";
        for (const auto& line : f.lines) out += line + "\n";
    }
    return out;
}

bool write_textfile(const std::string& path, const std::string& text, std::string* error) {
    return replace_file(path, text, 0644, error);
}

}  // namespace trell::metrics
