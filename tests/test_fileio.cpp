#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "fileio.h"

namespace {

// What a primitive writes, captured through a memory stream.
std::string captured(const std::function<int(std::FILE *)> &write)
{
    char *buf = nullptr;
    size_t len = 0;
    std::FILE *f = open_memstream(&buf, &len);
    EXPECT_EQ(write(f), 0);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

struct primitive_case {
    const char *name;
    std::function<int(std::FILE *)> write;
    std::string expected;
};

TEST(fileio, primitives_write_little_endian_bytes)
{
    const std::string long_text(300, 'x');
    const primitive_case cases[] = {
        // byte order: least significant first
        {"int 56", [](std::FILE *f) { return write_int(f, 56); }, std::string("\x38\0\0\0", 4)},
        {"int -1", [](std::FILE *f) { return write_int(f, -1); }, "\xff\xff\xff\xff"},
        {"int mixed", [](std::FILE *f) { return write_int(f, 0x12345678); }, "\x78\x56\x34\x12"},
        {"short 258", [](std::FILE *f) { return write_short(f, 258); }, "\x02\x01"},
        // bits above 15 are ignored, not carried
        {"short high bits", [](std::FILE *f) { return write_short(f, 0x7ABCD); }, "\xCD\xAB"},
        // text output stops at 255 characters
        {"chars 300", [&](std::FILE *f) { return write_chars(f, long_text.c_str()); }, std::string(255, 'x')},
        {"chars empty", [](std::FILE *f) { return write_chars(f, ""); }, ""},
        {"chars code", [](std::FILE *f) { return write_chars(f, "00dc"); }, "00dc"},
        // binary output writes zero bytes too
        {"bin with zero", [](std::FILE *f) { return write_chars_bin(f, "a\0bc", 4); }, std::string("a\0bc", 4)},
        {"bin count 0", [](std::FILE *f) { return write_chars_bin(f, "abcd", 0); }, ""},
        {"bin negative", [](std::FILE *f) { return write_chars_bin(f, "abcd", -3); }, ""},
    };
    for (const primitive_case &c : cases)
        EXPECT_EQ(captured(c.write), c.expected) << c.name;
}

} // namespace
