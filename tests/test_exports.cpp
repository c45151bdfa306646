#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "test_util.h"

// The shared library's dynamic symbol table defines the three C names and
// nothing else: no internal routine, no C++ runtime symbol.
TEST(shared_library, exports_exactly_three_functions)
{
    REQUIRE_TOOL("nm");
    run_result r = run("nm -D --defined-only " + shell_quote(RIVLET_SHARED_LIBRARY));
    ASSERT_EQ(r.status, 0) << r.out;
    std::set<std::string> names;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (!name.empty())
            names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"rivl_add_frame", "rivl_close", "rivl_open"}));
}
