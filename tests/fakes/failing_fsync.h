// A disk error on directories' flushes, on demand: while armed, fsync of a
// directory fails with EIO as a failing disk makes it fail, and every
// other flush is the C library's.  Linked into a test program, it stands in
// for the C library's fsync for the whole process.
#ifndef TRELL_TESTS_FAKES_FAILING_FSYNC_H
#define TRELL_TESTS_FAKES_FAILING_FSYNC_H

namespace fakes {

// From now on (true) or no longer (false), fsync of a directory fails.
void fail_directory_fsync(bool on);

// fsyncs of directories failed so far.
int directory_fsyncs_failed();

}  // namespace fakes

#endif
