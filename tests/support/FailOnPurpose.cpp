// A test made to fail on purpose, to see what the test scripts do with a failure (scripts/suites runs a
// failed real-time test once more): TARNWICK_TEST_FAIL_ON_PURPOSE names the test as GoogleTest does
// ("Suite.Case"), optionally followed by ":N" for its first N runs (1 by default). The runs are
// counted in a file in the working directory, so the count holds across processes; remove
// fail-on-purpose-*.count to start again. Linked into every suite; without the variable it does nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class FailOnPurpose : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &info) override {
        const char *wanted = std::getenv("TARNWICK_TEST_FAIL_ON_PURPOSE");
        if (!wanted || !*wanted)
            return;
        std::string name = wanted;
        int times = 1;
        if (const auto colon = name.rfind(':'); colon != std::string::npos) {
            times = std::atoi(name.c_str() + colon + 1);
            name.resize(colon);
        }
        const std::string full = std::string(info.test_suite_name()) + "." + info.name();
        if (full != name)
            return;
        std::string mark = "fail-on-purpose-" + full + ".count";
        for (char &c : mark)
            if (c == '/' || c == '\\' || c == ':')
                c = '_';
        int done = 0;
        std::ifstream(mark) >> done;
        if (done >= times)
            return;
        std::ofstream(mark, std::ios::trunc) << done + 1 << "\n";
        // A fatal failure here keeps the test's body from running at all.
        GTEST_FAIL() << "failed on purpose (TARNWICK_TEST_FAIL_ON_PURPOSE), run " << done + 1 << " of the "
                     << times << " that fail";
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FailOnPurpose);
    return true;
}();

} // namespace
