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
// and no C++ name inside a namespace (the library's, or the standard
// library's templates it instantiates): one a program's own could collide
// with. Mangled names tell: a nested name (_ZN...) whose first part is a
// namespace of ours or std's, or a name of the std namespace (_ZSt...).
bool loose(const std::string &name)
{
    if (name.rfind("DW.ref.", 0) == 0) // the compiler's own reference to the C++ runtime's personality routine
        return false;
    if (name.rfind("__odr_asan", 0) == 0) // AddressSanitizer's marks beside the globals it guards
        return false;
    if (name.rfind("rivl_", 0) == 0)
        return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") != std::string::npos;
    std::string n = name;
    for (const char *special : {"_ZTV", "_ZTI", "_ZTS", "_ZGV", "_ZTh"}) // vtable, typeinfo, guard, thunk
        if (n.rfind(special, 0) == 0)
            n = "_Z" + n.substr(4);
    if (n.rfind("_ZZ", 0) == 0) // a function's local static: the function's name tells
        n = "_Z" + n.substr(3);
    if (n.rfind("_ZSt", 0) == 0 || n.rfind("_ZNSt", 0) == 0 || n.rfind("_ZNKSt", 0) == 0)
        return false;
    // The library's namespace, the standard library's (its allocator and
    // string), and the placement forms of operator new that <new> defines
    // inline (a build without inlining emits them).
    for (const char *ns : {"_ZN6rivlet", "_ZNK6rivlet", "_ZN9__gnu_cxx", "_ZNK9__gnu_cxx", "_ZNSa", "_ZNSs", "_ZNKSs",
                           "_ZnwmPv", "_ZnamPv"})
        if (n.rfind(ns, 0) == 0)
            return false;
    return true;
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
