// The exports' lifecycle and identity values, through the recording log.
#include <gtest/gtest.h>

#include <cstring>

#include "module/vorlan.h"
#include "tests/fakes/fakes.h"

namespace {

using Lines = std::vector<std::pair<unsigned, std::string>>;

// Turns the recorded log into level and text pairs, so a test can compare the whole sequence at
// once, order included. It does not clear the log; fakes::reset does that.
Lines logged() {
    Lines out;
    for (const auto& l : fakes::log_lines()) {
        EXPECT_EQ(l.facility, 2u) << l.text;
        out.emplace_back(l.level, l.text);
    }
    return out;
}

// The texts are compared exactly, line ends included. The call lines of Fini and Configuration
// have none, and only the repeated Init is logged at 2000.
const std::pair<unsigned, std::string> kInitCall{1000, "> Init() - Call: module\n"};
const std::pair<unsigned, std::string> kConstructor{1000, "> QORGlobal::QORGlobal - Constructor\n"};
const std::pair<unsigned, std::string> kInitDone{
    1000, "> Init() - Info: Vorlan module, initialized successfully\n"};
const std::pair<unsigned, std::string> kInitAgain{
    2000, "> Init() - Error: Vorlan module, dll already initialized\n"};
const std::pair<unsigned, std::string> kFiniCall{1000, "> Fini() - Call: Vorlan"};
const std::pair<unsigned, std::string> kDestructor{1000, "> QORGlobal::QORGlobal - Destructor\n"};
const std::pair<unsigned, std::string> kConfigCall{1000, "> Configuration() - Call: Vorlan"};

class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fini comes before the reset: it removes an object left by an earlier test, and the lines
        // it logs in doing so are then discarded.
        Fini();
        fakes::reset();
    }
    void TearDown() override { Fini(); }
};

// The second Init logs its call and the error but no constructor line, and the single destructor
// line confirms that only one object existed.
TEST_F(LifecycleTest, InitCreatesOnceAndFiniDeletes) {
    EXPECT_TRUE(Init());
    EXPECT_FALSE(Init());
    Fini();
    EXPECT_EQ(logged(), (Lines{kInitCall, kConstructor, kInitDone, kInitCall, kInitAgain, kFiniCall,
                               kDestructor}));
}

TEST_F(LifecycleTest, FiniWithoutInitLogsOnlyItsCallLine) {
    Fini();
    EXPECT_EQ(logged(), (Lines{kFiniCall}));
}

TEST_F(LifecycleTest, InitAfterFiniCreatesANewObject) {
    EXPECT_TRUE(Init());
    Fini();
    // Drops the lines of the first round, so the constructor line expected below can only come
    // from the second Init.
    fakes::reset();
    EXPECT_TRUE(Init());
    EXPECT_EQ(logged(), (Lines{kInitCall, kConstructor, kInitDone}));
}

TEST_F(LifecycleTest, SecondInitKeepsTheFirstObjectWorking) {
    ASSERT_TRUE(Init());
    ASSERT_FALSE(Init());
    fakes::reset();
    // A writable array, since the parameters are passed as char*.
    char p0[] = "address=";
    char* params[] = {p0};
    // False here does not mean that the object is gone; the closing log line is what tells this
    // apart from a call before Init, which logs only its call line.
    EXPECT_FALSE(Configuration(params, 1));
    // The object still answers: the request ran and logged its closing line.
    EXPECT_EQ(logged().back().second, "QORGlobal::configuration() touchedfile=0\n");
}

TEST_F(LifecycleTest, ConfigurationBeforeInitLogsAndLeavesParametersAlone) {
    char p0[] = "address=10.0.0.5";
    char p1[] = "read_community=secret";
    char* params[] = {p0, p1};
    EXPECT_FALSE(Configuration(params, 2));
    // The parameters are writable, so they are compared afterwards to show that nothing was
    // changed in them.
    EXPECT_STREQ(p0, "address=10.0.0.5");
    EXPECT_STREQ(p1, "read_community=secret");
    EXPECT_EQ(logged(), (Lines{kConfigCall}));
    EXPECT_TRUE(fakes::requests().empty());
}

TEST_F(LifecycleTest, IdentityIsTheSameInEveryState) {
    // Run before Init, between Init and Fini, and after Fini, so none of these values may depend
    // on the object.
    auto check = [](const char* state) {
        EXPECT_EQ(ProductId(), 0x4B57544Cu) << state;
        EXPECT_EQ(FeatureId(), 0x546D706Cu) << state;
        EXPECT_EQ(ProductVersion(), 0x03030000u) << state;
        EXPECT_EQ(FeatureVersion(), ProductVersion()) << state;
        EXPECT_STREQ(FeatureName(), "Vorlan") << state;
        // Compares the pointers, not the characters: both functions must return the same string in
        // memory.
        EXPECT_EQ(ModInfo(), FeatureName()) << state;
        EXPECT_STREQ(FeatureDescription(), "Vorlan data collection component") << state;
    };
    check("before Init");
    Init();
    check("initialised");
    Fini();
    check("after Fini");
    // Only Init and Fini appear, so the identity functions log nothing in any of the three states.
    EXPECT_EQ(logged(), (Lines{kInitCall, kConstructor, kInitDone, kFiniCall, kDestructor}));
}

}  // namespace
