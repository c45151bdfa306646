#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fileio.h"

// The library's internals, which these tests look into.
using namespace rivlet::detail;

namespace {

// What a primitive writes into a region of 300 bytes.
std::string captured(const std::function<int(byte_buffer &)> &write)
{
    uint8_t storage[300];
    byte_buffer out = make_buffer(storage, sizeof storage);
    EXPECT_EQ(write(out), 0);
    EXPECT_FALSE(out.overflow);
    return std::string(reinterpret_cast<char *>(storage), out.size);
}

struct primitive_case {
    const char *name;
    std::function<int(byte_buffer &)> write;
    std::string expected;
};

TEST(fileio, primitives_write_little_endian_bytes)
{
    const std::string long_text(300, 'x');
    const primitive_case cases[] = {
        // byte order: least significant first
        {"int 56", [](byte_buffer &f) { return write_int(f, 56); }, std::string("\x38\0\0\0", 4)},
        {"int -1", [](byte_buffer &f) { return write_int(f, -1); }, "\xff\xff\xff\xff"},
        {"int mixed", [](byte_buffer &f) { return write_int(f, 0x12345678); }, "\x78\x56\x34\x12"},
        {"short 258", [](byte_buffer &f) { return write_short(f, 258); }, "\x02\x01"},
        // bits above 15 are ignored, not carried
        {"short high bits", [](byte_buffer &f) { return write_short(f, 0x7ABCD); }, "\xCD\xAB"},
        // text output stops at 255 characters
        {"chars 300", [&](byte_buffer &f) { return write_chars(f, long_text.c_str()); }, std::string(255, 'x')},
        {"chars empty", [](byte_buffer &f) { return write_chars(f, ""); }, ""},
        {"chars code", [](byte_buffer &f) { return write_chars(f, "00dc"); }, "00dc"},
        // binary output writes zero bytes too
        {"bin with zero", [](byte_buffer &f) { return write_chars_bin(f, "a\0bc", 4); }, std::string("a\0bc", 4)},
        {"bin count 0", [](byte_buffer &f) { return write_chars_bin(f, "abcd", 0); }, ""},
        {"bin negative", [](byte_buffer &f) { return write_chars_bin(f, "abcd", -3); }, ""},
    };
    for (const primitive_case &c : cases)
        EXPECT_EQ(captured(c.write), c.expected) << c.name;
}

} // namespace

namespace {

// A region too small keeps what fits and says so, never writing past its end.
TEST(fileio, full_region_keeps_what_fits)
{
    uint8_t storage[8] = {};
    byte_buffer out = make_buffer(storage, 6);
    write_int(out, 0x04030201);
    write_int(out, 0x08070605);
    EXPECT_TRUE(out.overflow);
    EXPECT_EQ(out.size, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(storage), 8), std::string("\x01\x02\x03\x04\x05\x06\0\0", 8));
    patch_int(out, 0, 0x0d0c0b0a);
    EXPECT_EQ(storage[0], 0x0a);
    EXPECT_EQ(storage[3], 0x0d);
}

} // namespace
