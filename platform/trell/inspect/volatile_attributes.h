// The attributes that change on every collection of a healthy array
// (counters, times, live readings), which trell diff and the change test
// of trell collect leave out unless asked for everything.
#ifndef TRELL_INSPECT_VOLATILE_ATTRIBUTES_H
#define TRELL_INSPECT_VOLATILE_ATTRIBUTES_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace trell {

// One attribute hidden by default: its name (a column of the table
// catalogue), the block it is a column of, and what kind of value it is
// ("counter", "time", "progress", "reading", "usage").
struct VolatileAttribute {
    std::string_view name;
    std::string_view block;
    std::string_view kind;
};

// The default list, in catalogue order: every attribute trell hides
// without --ignore.
const std::vector<VolatileAttribute>& default_volatile_attributes();

// Which attributes a comparison leaves out, by name wherever they appear
// (the root's and blocks' own attributes and every row's).  Copies share
// their names; safe to use from many threads at once.
class AttributeFilter {
  public:
    // Hides nothing: trell diff --all.
    AttributeFilter();

    // Hides the default list and each of `extra`: a name, or a pattern
    // with * ? [...] as fnmatch(3) matches them ("kivFcaPhyDrv*Errs").
    static AttributeFilter volatile_ones(const std::vector<std::string>& extra = {});

    // True when the attribute `name` is left out.  Time linear in the
    // name, and in the patterns when there are any.
    bool hides(std::string_view name) const;

    // True when it hides nothing.
    bool hides_nothing() const { return _names.empty() && _patterns.empty(); }

  private:
    std::shared_ptr<std::vector<std::string>> _owned;  // the names the views point into
    std::unordered_set<std::string_view> _names;
    std::vector<std::string> _patterns;
};

}  // namespace trell

#endif
