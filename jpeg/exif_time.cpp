// Exif capture times and the Orientation tag: the JPEG's segments on the
// marker walk to its APP1 "Exif" block, then the TIFF structure inside it,
// bounded by the block at every step.
#include "exif_time.h"

#include <cstring>

#include "civil_time.h"
#include "jpeg_markers.h"
#include "marker_walk.h"

namespace rivlet {

namespace {

// TIFF tags and types.
constexpr uint16_t TAG_ORIENTATION = 0x0112;
constexpr uint16_t TAG_DATE_TIME = 0x0132;
constexpr uint16_t TAG_EXIF_IFD = 0x8769;
constexpr uint16_t TAG_DATE_TIME_ORIGINAL = 0x9003;
constexpr uint16_t TAG_OFFSET_TIME = 0x9010;
constexpr uint16_t TAG_OFFSET_TIME_ORIGINAL = 0x9011;
constexpr uint16_t TAG_SUB_SEC_TIME = 0x9290;
constexpr uint16_t TAG_SUB_SEC_TIME_ORIGINAL = 0x9291;
constexpr uint16_t TYPE_ASCII = 2;
constexpr uint16_t TYPE_SHORT = 3;
constexpr uint16_t TYPE_LONG = 4;
constexpr uint16_t TYPE_IFD = 13;
constexpr size_t IFD_ENTRY_SIZE = 12;
constexpr size_t MAX_TEXT = 64; // longer than any time field

// The TIFF structure: its bytes and their order.
struct tiff {
    const uint8_t *data;
    size_t size;
    bool big_endian;

    bool u16(uint64_t at, uint16_t *v) const
    {
        if (at + 2 > size)
            return false;
        const uint8_t *p = data + at;
        *v = big_endian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
        return true;
    }
    bool u32(uint64_t at, uint32_t *v) const
    {
        if (at + 4 > size)
            return false;
        const uint8_t *p = data + at;
        *v = big_endian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                        : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        return true;
    }
};

// A text field as found: absent, or its characters up to its NUL.
struct text_field {
    bool found = false;
    char text[MAX_TEXT + 1] = {};
};

struct wanted_tag {
    uint16_t tag;
    text_field *field;
};

// Reads the IFD at offset: the text of each wanted tag, and the Exif IFD's
// offset where exif_ifd is given. False where the IFD or a wanted value lies
// outside the block or has a type it cannot have.
bool read_ifd(const tiff &t, uint32_t offset, const wanted_tag *wanted, int wanted_count, uint32_t *exif_ifd)
{
    uint16_t entries = 0;
    if (!t.u16(offset, &entries) || uint64_t(offset) + 2 + uint64_t(entries) * IFD_ENTRY_SIZE > t.size)
        return false;
    for (uint16_t k = 0; k < entries; ++k) {
        uint64_t at = uint64_t(offset) + 2 + uint64_t(k) * IFD_ENTRY_SIZE;
        uint16_t tag = 0, type = 0;
        uint32_t count = 0, value = 0;
        t.u16(at, &tag);
        t.u16(at + 2, &type);
        t.u32(at + 4, &count);
        t.u32(at + 8, &value);
        if (tag == TAG_EXIF_IFD && exif_ifd != nullptr) {
            if ((type != TYPE_LONG && type != TYPE_IFD) || count != 1)
                return false;
            *exif_ifd = value;
            continue;
        }
        for (int w = 0; w < wanted_count; ++w) {
            if (wanted[w].tag != tag)
                continue;
            if (type != TYPE_ASCII)
                return false;
            // four bytes or fewer stand in the entry itself
            uint64_t from = count <= 4 ? at + 8 : value;
            if (from + count > t.size)
                return false;
            size_t n = 0;
            while (n < count && n < MAX_TEXT && t.data[from + n] != '\0')
                ++n;
            std::memcpy(wanted[w].field->text, t.data + from, n);
            wanted[w].field->text[n] = '\0';
            wanted[w].field->found = true;
        }
    }
    return true;
}

bool digits(const char *p, int n, int *value)
{
    int v = 0;
    for (int k = 0; k < n; ++k) {
        if (p[k] < '0' || p[k] > '9')
            return false;
        v = v * 10 + (p[k] - '0');
    }
    *value = v;
    return true;
}

// "YYYY:MM:DD HH:MM:SS" (dashes between the date's parts and a T before
// the time are taken too).
bool parse_date_time(const char *s, int64_t *microseconds)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (std::strlen(s) < 19 || !digits(s, 4, &y) || !digits(s + 5, 2, &mo) || !digits(s + 8, 2, &d) ||
        !digits(s + 11, 2, &h) || !digits(s + 14, 2, &mi) || !digits(s + 17, 2, &sec))
        return false;
    if ((s[4] != ':' && s[4] != '-') || s[7] != s[4] || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || s[16] != ':')
        return false;
    return civil_microseconds(y, mo, d, h, mi, sec, microseconds);
}

// The fraction of a second that "SubSecTime" digits give; 0 for none.
int64_t sub_second(const text_field &f)
{
    if (!f.found)
        return 0;
    int64_t us = 0;
    int n = 0;
    const char *p = f.text;
    for (; *p >= '0' && *p <= '9'; ++p, ++n)
        if (n < 6)
            us = us * 10 + (*p - '0');
    while (*p == ' ')
        ++p;
    if (n == 0 || *p != '\0')
        return 0; // not digits: left out
    for (; n < 6; ++n)
        us *= 10;
    return us;
}

// The offset from UTC that "+HH:MM" or "-HH:MM" gives, in microseconds;
// 0 for none or one that cannot be.
int64_t utc_offset(const text_field &f)
{
    int h = 0, m = 0;
    const char *s = f.text;
    if (!f.found || (s[0] != '+' && s[0] != '-') || !digits(s + 1, 2, &h) || s[3] != ':' || !digits(s + 4, 2, &m) ||
        h > 14 || m > 59)
        return 0;
    int64_t offset = (int64_t(h) * 60 + m) * 60 * 1000000;
    return s[0] == '-' ? -offset : offset;
}

exif_time tiff_capture_time(const tiff &t, int64_t *microseconds, int64_t *offset_used)
{
    uint16_t magic = 0;
    uint32_t ifd0 = 0;
    if (!t.u16(2, &magic) || magic != 42 || !t.u32(4, &ifd0))
        return exif_time::damaged;
    text_field date_time, original, sub_sec, sub_sec_original, offset, offset_original;
    const wanted_tag in_ifd0[] = {{TAG_DATE_TIME, &date_time}};
    uint32_t exif_ifd = 0;
    if (!read_ifd(t, ifd0, in_ifd0, 1, &exif_ifd))
        return exif_time::damaged;
    const wanted_tag in_exif[] = {{TAG_DATE_TIME_ORIGINAL, &original},
                                  {TAG_SUB_SEC_TIME_ORIGINAL, &sub_sec_original},
                                  {TAG_OFFSET_TIME_ORIGINAL, &offset_original},
                                  {TAG_SUB_SEC_TIME, &sub_sec},
                                  {TAG_OFFSET_TIME, &offset}};
    if (exif_ifd != 0 && !read_ifd(t, exif_ifd, in_exif, 5, nullptr))
        return exif_time::damaged;
    int64_t us = 0;
    if (original.found && parse_date_time(original.text, &us)) {
        *offset_used = utc_offset(offset_original);
        *microseconds = us + sub_second(sub_sec_original) - *offset_used;
        return exif_time::found;
    }
    if (date_time.found && parse_date_time(date_time.text, &us)) {
        *offset_used = utc_offset(offset);
        *microseconds = us + sub_second(sub_sec) - *offset_used;
        return exif_time::found;
    }
    return exif_time::none;
}

// The TIFF structure of the frame's Exif block: found (*at: its offset in
// the frame), none, or damaged.
exif_time find_exif_block(const uint8_t *data, size_t size, tiff *t, size_t *at_out)
{
    if (size < 4 || !starts_with_soi(data, size))
        return exif_time::none;
    const jpeg_bytes bytes{data, 0, size};
    marker_walk walk;
    for (;;) {
        if (walk.next_marker(bytes) != walk_step::ok || walk.at + 4 > size)
            return exif_time::none;
        const uint8_t marker = walk.marker;
        if (is_standalone_marker(marker)) {
            walk.pass();
            continue;
        }
        if (marker == M_SOS || marker == M_EOI)
            return exif_time::none;
        const size_t at = walk.at;
        size_t length = 0;
        walk.segment_length(bytes, &length);
        const uint8_t *segment = data + at + 4;
        const bool exif = marker == M_APP1 && at + 10 <= size && std::memcmp(segment, "Exif\0\0", 6) == 0;
        if (length < 2 || at + 2 + length > size)
            return exif ? exif_time::damaged : exif_time::none;
        if (exif) {
            size_t segment_size = length - 2;
            if (segment_size < 14 ||
                !((segment[6] == 'I' && segment[7] == 'I') || (segment[6] == 'M' && segment[7] == 'M')))
                return exif_time::damaged;
            *t = tiff{segment + 6, segment_size - 6, segment[6] == 'M'};
            *at_out = at + 4 + 6;
            return exif_time::found;
        }
        walk.skip_segment(bytes);
    }
}

// Where IFD0's Orientation value stands in the TIFF structure; false where
// it has none (or none of the type and count it must have).
bool orientation_at(const tiff &t, uint64_t *value_at)
{
    uint16_t magic = 0, entries = 0;
    uint32_t ifd0 = 0;
    if (!t.u16(2, &magic) || magic != 42 || !t.u32(4, &ifd0) || !t.u16(ifd0, &entries) ||
        uint64_t(ifd0) + 2 + uint64_t(entries) * IFD_ENTRY_SIZE > t.size)
        return false;
    for (uint16_t k = 0; k < entries; ++k) {
        uint64_t at = uint64_t(ifd0) + 2 + uint64_t(k) * IFD_ENTRY_SIZE;
        uint16_t tag = 0, type = 0;
        uint32_t count = 0;
        t.u16(at, &tag);
        t.u16(at + 2, &type);
        t.u32(at + 4, &count);
        if (tag == TAG_ORIENTATION) {
            if (type != TYPE_SHORT || count != 1)
                return false;
            *value_at = at + 8; // a SHORT stands in the entry itself
            return true;
        }
    }
    return false;
}

} // namespace

exif_time exif_capture_time(const uint8_t *data, size_t size, int64_t *microseconds, int64_t *utc_offset_used)
{
    tiff t{};
    size_t at = 0;
    exif_time found = find_exif_block(data, size, &t, &at);
    if (found != exif_time::found)
        return found;
    int64_t offset = 0;
    found = tiff_capture_time(t, microseconds, &offset);
    if (found == exif_time::found && utc_offset_used != nullptr)
        *utc_offset_used = offset;
    return found;
}

exif_time exif_capture_time(const uint8_t *data, size_t size, int64_t *microseconds)
{
    return exif_capture_time(data, size, microseconds, nullptr);
}

int exif_orientation(const uint8_t *data, size_t size)
{
    tiff t{};
    size_t at = 0;
    uint64_t value_at = 0;
    uint16_t value = 0;
    if (find_exif_block(data, size, &t, &at) != exif_time::found || !orientation_at(t, &value_at) ||
        !t.u16(value_at, &value) || value < 1 || value > 8)
        return 0;
    return value;
}

bool set_exif_orientation(uint8_t *data, size_t size, int value)
{
    tiff t{};
    size_t at = 0;
    uint64_t value_at = 0;
    if (find_exif_block(data, size, &t, &at) != exif_time::found || !orientation_at(t, &value_at))
        return false;
    uint8_t *p = data + at + value_at;
    p[t.big_endian ? 0 : 1] = 0;
    p[t.big_endian ? 1 : 0] = uint8_t(value);
    return true;
}

} // namespace rivlet
