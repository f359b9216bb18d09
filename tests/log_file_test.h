// A fixture whose log records go to a file of their own in a fresh
// temporary directory, every level and in the text format, read back by
// the test; the log goes back to standard error at the end.
#ifndef VORLAN_TESTS_LOG_FILE_TEST_H
#define VORLAN_TESTS_LOG_FILE_TEST_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/trelllog/trelllog.h"

namespace testing_support {

class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/trell-log-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        _path = std::string(dir) + "/log";
        ASSERT_TRUE(trelllog::set_destination(_path));
        trelllog::set_threshold(0);
        trelllog::set_format(trelllog::Format::Text);
    }
    void TearDown() override {
        trelllog::set_destination("");
        unlink(_path.c_str());
        rmdir(_path.substr(0, _path.rfind('/')).c_str());
    }
    // The whole log file as it stands.
    std::string contents() {
        std::ifstream in(_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string _path;
};

}  // namespace testing_support

#endif
