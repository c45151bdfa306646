#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// A defined global symbol of the static archive that is no rivl_ C function
// and no C++ name of the library's namespace: one a program's own could
// collide with, the standard library's template instances among them.
// Mangled names tell: a nested name (_ZN...) whose first part is rivlet, or
// a special name (vtable, typeinfo, guard, thunk, a function's local static)
// of one.
bool loose(const std::string &name)
{
    if (name.rfind("rivl_", 0) == 0)
        return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") != std::string::npos;
    std::string n = name;
    for (const char *special : {"_ZTV", "_ZTI", "_ZTS", "_ZGV", "_ZTh"})
        if (n.rfind(special, 0) == 0)
            n = "_Z" + n.substr(4);
    if (n.rfind("_ZZ", 0) == 0)
        n = "_Z" + n.substr(3);
    return n.rfind("_ZN6rivlet", 0) != 0 && n.rfind("_ZNK6rivlet", 0) != 0;
}

TEST(static_library, defines_no_loose_global_symbol)
{
    REQUIRE_TOOL("nm");
    run_result r = run("nm -g --defined-only " + shell_quote(RIVLET_STATIC_LIBRARY));
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> loose_names;
    std::set<std::string> c_names;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name))
            continue; // an object's name, or a blank line
        if (loose(name))
            loose_names.push_back(name);
        else if (name.rfind("rivl_", 0) == 0)
            c_names.insert(name);
    }
    EXPECT_THAT(loose_names, ::testing::IsEmpty());
    EXPECT_EQ(c_names.count("rivl_open_append"), 1u);
}
