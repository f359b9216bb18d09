// The documents of one array compared controller by controller, with the
// changes every controller's documents share (the rows of the array-wide
// tables, which each controller's document repeats) told once.
#ifndef TRELL_INSPECT_ARRAY_DIFF_H
#define TRELL_INSPECT_ARRAY_DIFF_H

#include <cstddef>
#include <string>
#include <vector>

#include "platform/trell/inspect/document_diff.h"

namespace trell {

// Two documents of one controller compared.
struct DocumentDiff {
    std::string tag;  // the controller (QOR1); "" for two documents named by hand
    std::string old_path, new_path;
    std::vector<Change> changes;
};

struct ArrayDiff {
    std::string target;  // the array's name, else its agent
    std::string agent;
    // The changes found alike in the comparison of every controller, when
    // there are two or more.
    std::vector<Change> array_wide;
    // Every controller compared, in order, without the array-wide changes.
    std::vector<DocumentDiff> controllers;

    // The changes in all: array-wide ones once.
    std::size_t change_count() const;
};

// Reads the documents at `old_path` and `new_path` and compares them into
// *diff (its paths set, its tag left).  False with a one-line *error when
// one cannot be read or the two are not of one kind (a collected document
// and a trap's).
bool compare_files(const std::string& old_path, const std::string& new_path,
                   const AttributeFilter& hidden, DocumentDiff* diff, std::string* error);

// Takes the changes that every controller's comparison holds (at least two
// controllers) out of each into diff->array_wide, in the order of the
// first controller.  Time linear in the changes.
void gather_array_wide(ArrayDiff* diff);

// The lines of one controller's changes (each change_text and its line
// end), after "--- OLD" and "+++ NEW" with `headings`; "" without changes.
std::string document_diff_text(const DocumentDiff& diff, bool headings);

// The array's changes as text: "=== TARGET" (and " (AGENT)" when it has a
// name) with `heading`; then the array-wide changes after
// "@@ every controller: TAG TAG ... @@", and each controller's with its
// headings.  "" without changes.
std::string array_diff_text(const ArrayDiff& diff, bool heading);

}  // namespace trell

#endif
