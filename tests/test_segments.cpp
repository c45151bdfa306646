// The recording's segments: the amounts its options take, the slots on the
// local clock, the names made and matched back, and the clean-up.
#include "recording.h"
#include "recording_sys.h"
#include "test_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace rivlet::recording;

namespace {

// Sets the time zone for a test and puts the old one back.
struct time_zone {
    // Declare one before anything that works in local time, since it holds until the end of its
    // scope. The old value is copied into a std::string because setenv may make the pointer from
    // getenv invalid.
    explicit time_zone(const char *zone)
    {
        if (const char *old = std::getenv("TZ"))
            saved = old, had = true;
        setenv("TZ", zone, 1);
        // localtime_r is not required to read TZ again by itself, so without tzset the C library
        // could go on using the zone before.
        tzset();
    }
    // An unset TZ and an empty one mean different things to the C library, the system's zone and
    // UTC. So a variable that was not there is removed again rather than set to an empty text.
    ~time_zone()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved;
    bool had = false;
};

// "2027-03-28T01:30:00" in UTC.
time_t utc(const char *text)
{
    // strptime fills in just the fields its format names, and timegm reads others too, so the rest
    // must start at zero.
    struct tm calendar = {};
    strptime(text, "%Y-%m-%dT%H:%M:%S", &calendar);
    // timegm takes the fields as UTC whatever TZ says, where mktime would use the zone under test.
    // The rows' times therefore mean the same inside and outside a time_zone.
    return timegm(&calendar);
}

// The inverse of utc, so that a failed comparison prints two readable times rather than two counts
// of seconds.
std::string utc_text(time_t t)
{
    struct tm calendar;
    gmtime_r(&t, &calendar);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &calendar);
    return text;
}

// The system-call table as it was, back after the test.
struct syscalls_restored {
    // Puts the whole table back, so a test may replace any of its entries and need not remember
    // which, also when an ASSERT leaves the test early.
    ~syscalls_restored() { recording_sys = recording_sys_default; }
};

// Sixteen bytes that pass for a segment's beginning: RIFF, the little-endian length 4, the form
// type AVI with its space, then the first LIST. The listing tests show that this much is enough to
// be counted as a segment.
bytes avi_head()
{
    bytes head = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' ', 'L', 'I', 'S', 'T'};
    return head;
}

// Sets both the access and the modification time, with no fraction of a second. A failed ASSERT
// here leaves just this helper; the calling test is marked failed but runs on.
void set_mtime(const std::string &path, time_t t)
{
    struct timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

} // namespace

// ---- Amounts ------------------------------------------------------------

struct amount_row {
    // Selects the parser and its bound in the test below. A word other than the first four falls
    // to the keep count.
    const char *kind; // "duration" (up to a day), "age", "size", "sync", "keep"
    const char *text;
    bool taken;
    // Seconds, bytes or a plain count, depending on the kind. It is not looked at when taken is
    // false.
    uint64_t value;
};

class Amounts : public ::testing::TestWithParam<amount_row> {};

// Feeds each text to the parser of its kind, then checks either the value or, for a refusal, that
// the value was not touched and that the reason quotes the text.
TEST_P(Amounts, TakenOrRefusedWithAReason)
{
    const amount_row &row = GetParam();
    std::string kind = row.kind, reason;
    // A value that no accepted row expects, so a parser that takes a text without storing its
    // result is noticed, as is one that stores something before refusing.
    uint64_t value = 12345;
    bool taken;
    if (kind == "size") {
        taken = parse_size(row.text, value, reason);
    } else {
        // These parsers write a signed value, the size parser an unsigned one. Starting from the
        // same 12345 lets one check after the branch serve both.
        int64_t signed_value = 12345;
        taken = kind == "duration" ? parse_duration(row.text, LONGEST_SEGMENT, signed_value, reason)
                : kind == "age"    ? parse_duration(row.text, LONGEST_AGE, signed_value, reason)
                : kind == "sync"   ? parse_sync_interval(row.text, signed_value, reason)
                                   : parse_keep_count(row.text, signed_value, reason);
        value = uint64_t(signed_value);
    }
    EXPECT_EQ(taken, row.taken) << reason;
    if (row.taken) {
        EXPECT_EQ(value, row.value);
    } else {
        EXPECT_EQ(value, 12345u) << "a refused text leaves the value alone";
        EXPECT_NE(reason.find(row.text), std::string::npos) << "the reason names the text: " << reason;
    }
}

// Held in 64 bits, so that products such as 500 * MiB are worked out in 64 bits too.
constexpr uint64_t MiB = 1u << 20;
// The bounds are tried from both sides: 1440 minutes make a day, so 1441m is one minute too long,
// and 1024T passes where 1025T does not. 18446744073709551617 is 2^64 + 1, which would wrap round
// to an acceptable size of 1 if the parser did not notice the overflow.
INSTANTIATE_TEST_SUITE_P(
    Rows, Amounts,
    ::testing::Values(
        // Each unit of time, and the bounds of a segment.
        amount_row{"duration", "30s", true, 30}, amount_row{"duration", "15m", true, 900},
        amount_row{"duration", "1h", true, 3600}, amount_row{"duration", "1d", true, 86400},
        amount_row{"duration", "86400s", true, 86400},
        amount_row{"duration", "2d", false, 0},    // past midnight: no slot is longer than a day
        amount_row{"duration", "1441m", false, 0}, // the bound holds in every unit
        amount_row{"duration", "0s", false, 0}, amount_row{"duration", "30", false, 0}, // no unit
        amount_row{"duration", "1.5h", false, 0}, amount_row{"duration", "1H", false, 0},
        amount_row{"duration", "-1h", false, 0}, amount_row{"duration", " 1h", false, 0},
        amount_row{"duration", "1hs", false, 0}, amount_row{"duration", "", false, 0},
        amount_row{"duration", "99999999999999999999s", false, 0}, // past 64 bits: no wrap
        amount_row{"age", "7d", true, 7 * 86400}, amount_row{"age", "12h", true, 12 * 3600},
        amount_row{"age", "3660d", true, 3660 * 86400}, amount_row{"age", "3661d", false, 0},
        // Sizes in binary units.
        amount_row{"size", "500M", true, 500 * MiB}, amount_row{"size", "4G", true, uint64_t(4) << 30},
        amount_row{"size", "512K", true, 512 * 1024}, amount_row{"size", "1T", true, uint64_t(1) << 40},
        amount_row{"size", "100", true, 100}, amount_row{"size", "1024T", true, uint64_t(1) << 50},
        amount_row{"size", "1025T", false, 0}, amount_row{"size", "0M", false, 0}, amount_row{"size", "4.5G", false, 0},
        amount_row{"size", "4g", false, 0}, amount_row{"size", "4GB", false, 0}, amount_row{"size", "G", false, 0},
        amount_row{"size", "18446744073709551617", false, 0},
        // --sync takes seconds, 0 for off; --keep a count from 1.
        amount_row{"sync", "0", true, 0}, amount_row{"sync", "1", true, 1}, amount_row{"sync", "3600", true, 3600},
        amount_row{"sync", "3601", false, 0}, amount_row{"sync", "1s", false, 0}, amount_row{"sync", "-1", false, 0},
        amount_row{"keep", "1", true, 1}, amount_row{"keep", "0", false, 0}, amount_row{"keep", "2x", false, 0},
        amount_row{"keep", "1000001", false, 0}));

// The unit is the largest that divides the amount without a remainder, so nothing is rounded. 5400
// seconds are one and a half hours and become 90m, while 7200 become 2h; 1536 * 1024 bytes are one
// and a half MiB and stay 1536K.
TEST(AmountTexts, TheLargestWholeUnit)
{
    struct {
        int64_t seconds;
        const char *text;
    } durations[] = {{604800, "7d"}, {5400, "90m"}, {45, "45s"}, {7200, "2h"}};
    for (auto &d : durations)
        EXPECT_EQ(duration_text(d.seconds), d.text);
    struct {
        uint64_t bytes;
        const char *text;
    } sizes[] = {{10 * MiB, "10M"}, {1536 * 1024, "1536K"}, {100, "100"}, {uint64_t(4) << 30, "4G"}};
    for (auto &s : sizes)
        EXPECT_EQ(size_text(s.bytes), s.text);
}

// ---- The segment clock --------------------------------------------------

struct clock_row {
    const char *zone;
    const char *at; // UTC
    // In seconds, counted from local midnight rather than from the epoch.
    int64_t duration;
    const char *start; // UTC
    const char *end;
};

class SegmentClock : public ::testing::TestWithParam<clock_row> {};

// The zone has to be set before slot_of runs, as the slot's bounds depend on local time. The
// results are compared in UTC, where the two passes of a repeated local hour can be told apart.
TEST_P(SegmentClock, TheSlotHoldingATime)
{
    const clock_row &row = GetParam();
    time_zone zone(row.zone);
    slot s = slot_of(utc(row.at), row.duration);
    EXPECT_EQ(utc_text(s.start), row.start);
    EXPECT_EQ(utc_text(s.end), row.end);
}

// With 7 hours the slots start at 0, 7, 14 and 21 o'clock, and the last is cut to three hours. On
// Berlin's short day 01:30 UTC is 03:30 local, in the two-hour slot from 02:00 to 04:00; 02:00
// does not exist that day, so the slot starts at the jump, 01:00 UTC, and lasts one hour. On the
// long day the hour from 02:00 runs from 00:00 to 02:00 UTC, two real hours.
INSTANTIATE_TEST_SUITE_P(
    Rows, SegmentClock,
    ::testing::Values(
        // Each unit on its boundaries, from midnight.
        clock_row{"UTC", "2027-01-01T12:34:56", 3600, "2027-01-01T12:00:00", "2027-01-01T13:00:00"},
        clock_row{"UTC", "2027-01-01T12:34:56", 900, "2027-01-01T12:30:00", "2027-01-01T12:45:00"},
        clock_row{"UTC", "2027-01-01T12:34:56", 30, "2027-01-01T12:34:30", "2027-01-01T12:35:00"},
        clock_row{"UTC", "2027-01-01T12:34:56", 86400, "2027-01-01T00:00:00", "2027-01-02T00:00:00"},
        clock_row{"UTC", "2027-01-01T13:00:00", 3600, "2027-01-01T13:00:00", "2027-01-01T14:00:00"},
        clock_row{"UTC", "2027-01-01T12:59:59", 3600, "2027-01-01T12:00:00", "2027-01-01T13:00:00"},
        clock_row{"UTC", "2027-01-01T00:00:00", 3600, "2027-01-01T00:00:00", "2027-01-01T01:00:00"},
        // A duration that does not divide the day: its last slot ends at midnight.
        clock_row{"UTC", "2027-01-01T23:59:59", 7 * 3600, "2027-01-01T21:00:00", "2027-01-02T00:00:00"},
        clock_row{"UTC", "2027-01-02T00:00:01", 7 * 3600, "2027-01-02T00:00:00", "2027-01-02T07:00:00"},
        // Berlin's 23-hour day: local midnight is 23:00 UTC; slots stay on the wall clock's
        // hours, and the one holding the hour the clock skips ends when it jumps.
        clock_row{"Europe/Berlin", "2027-03-28T01:30:00", 3600, "2027-03-28T01:00:00", "2027-03-28T02:00:00"},
        clock_row{"Europe/Berlin", "2027-03-28T00:30:00", 3600, "2027-03-28T00:00:00", "2027-03-28T01:00:00"},
        clock_row{"Europe/Berlin", "2027-03-28T00:30:00", 2 * 3600, "2027-03-27T23:00:00", "2027-03-28T01:00:00"},
        clock_row{"Europe/Berlin", "2027-03-28T01:30:00", 2 * 3600, "2027-03-28T01:00:00", "2027-03-28T02:00:00"},
        clock_row{"Europe/Berlin", "2027-03-28T12:00:00", 86400, "2027-03-27T23:00:00", "2027-03-28T22:00:00"},
        clock_row{"Europe/Berlin", "2027-03-28T21:30:00", 5 * 3600, "2027-03-28T18:00:00", "2027-03-28T22:00:00"},
        // Berlin's 25-hour day: the wall clock's 02:00 to 03:00 comes twice, one
        // slot for both (no name made twice); even hours stay even after it.
        clock_row{"Europe/Berlin", "2027-10-30T23:30:00", 3600, "2027-10-30T23:00:00", "2027-10-31T00:00:00"},
        clock_row{"Europe/Berlin", "2027-10-31T00:30:00", 3600, "2027-10-31T00:00:00", "2027-10-31T02:00:00"},
        clock_row{"Europe/Berlin", "2027-10-31T01:30:00", 3600, "2027-10-31T00:00:00", "2027-10-31T02:00:00"},
        clock_row{"Europe/Berlin", "2027-10-31T02:30:00", 3600, "2027-10-31T02:00:00", "2027-10-31T03:00:00"},
        clock_row{"Europe/Berlin", "2027-10-31T03:30:00", 2 * 3600, "2027-10-31T03:00:00", "2027-10-31T05:00:00"},
        clock_row{"Europe/Berlin", "2027-10-31T22:30:00", 3600, "2027-10-31T22:00:00", "2027-10-31T23:00:00"},
        clock_row{"Europe/Berlin", "2027-10-31T12:00:00", 86400, "2027-10-30T22:00:00", "2027-10-31T23:00:00"},
        // A zone half an hour off UTC: on its own hour.
        clock_row{"Asia/Kolkata", "2027-01-01T06:45:00", 3600, "2027-01-01T06:30:00", "2027-01-01T07:30:00"}));

TEST(SegmentClock, TheZonesAreOnThisMachine)
{
    // The rows above mean nothing in a zone the system does not know (it
    // would be UTC): Berlin's offset shows it is known.
    time_zone zone("Europe/Berlin");
    time_t t = utc("2027-07-01T12:00:00");
    struct tm local;
    localtime_r(&t, &local);
    // Noon UTC in July is 14:00 in Berlin's summer time, UTC+2. A zone that fell back to UTC would
    // give 12.
    ASSERT_EQ(local.tm_hour, 14) << "tzdata is needed for the clock's rows";
}

// One reading of the clock while the slot from 12:00 to 13:00 UTC is open, and whether that
// reading ends the slot.
struct step_row {
    const char *now;
    bool over;
    const char *next_start; // the slot that follows, from now
};

class ClockStepped : public ::testing::TestWithParam<step_row> {};

// A slot holds its start but not its end: 12:00:00 and 12:59:59 are inside, 13:00:00 is over. A
// time before the start is over as well, so a clock set back closes the segment instead of
// stretching it. The next slot is worked out from the present time alone, so slots that were
// jumped over are not made up for.
TEST_P(ClockStepped, TheOpenSlotEndsAndTheNextIsNow)
{
    const step_row &row = GetParam();
    time_zone zone("UTC");
    slot open = slot_of(utc("2027-01-01T12:10:00"), 3600);
    EXPECT_EQ(slot_over(open, utc(row.now)), row.over);
    EXPECT_EQ(utc_text(slot_of(utc(row.now), 3600).start), row.next_start);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClockStepped,
                         ::testing::Values(step_row{"2027-01-01T12:00:00", false, "2027-01-01T12:00:00"},
                                           step_row{"2027-01-01T12:59:59", false, "2027-01-01T12:00:00"},
                                           step_row{"2027-01-01T13:00:00", true, "2027-01-01T13:00:00"},
                                           // stepped back, before the open slot's start
                                           step_row{"2027-01-01T11:59:59", true, "2027-01-01T11:00:00"},
                                           // stepped forward by many slots, and a day
                                           step_row{"2027-01-01T18:20:00", true, "2027-01-01T18:00:00"},
                                           step_row{"2027-01-02T00:00:00", true, "2027-01-02T00:00:00"}));

// ---- Names --------------------------------------------------------------

struct name_row {
    const char *out;
    const char *name; // filled at 2027-02-01T12:03:04 UTC, or nullptr when refused
    const char *folder;
    // Has a default so that the rows for accepted names can leave it out; it is read just for
    // refused ones.
    const char *refusal = ""; // a part of the reason
};

class SegmentNames : public ::testing::TestWithParam<name_row> {};

// Makes a pattern from the option's text, fills it with a fixed time, then matches the result
// back. The two directions must agree, since the clean-up finds by match_name what the recording
// named by fill_name.
TEST_P(SegmentNames, FilledWithTheTime)
{
    const name_row &row = GetParam();
    time_zone zone("UTC");
    name_pattern pattern;
    std::string reason;
    bool made = make_pattern(row.out, pattern, reason);
    // A null name in the row stands for a refusal, so this one comparison covers both outcomes and
    // stops before a null name could be used.
    ASSERT_EQ(made, row.name != nullptr) << reason;
    if (!made) {
        EXPECT_NE(reason.find(row.refusal), std::string::npos) << reason;
        return;
    }
    time_t t = utc("2027-02-01T12:03:04");
    EXPECT_EQ(fill_name(pattern, t), row.name);
    EXPECT_EQ(pattern.folder, row.folder);
    // What a name gives is matched back, and so is its -N.
    name_match match;
    // A name without a suffix counts as number 1. The name made with 12 must give 12 back, so the
    // suffix is not taken for a part of the time.
    EXPECT_TRUE(match_name(pattern, fill_name(pattern, t), match));
    EXPECT_EQ(match.counter, 1);
    EXPECT_TRUE(match_name(pattern, fill_name(pattern, t, 12), match));
    EXPECT_EQ(match.counter, 12);
}

// Without a time conversion, date and time go in before the last extension, or at the end when
// there is none: cam.tar.avi keeps cam.tar as its stem. The first of February is day 32 of the
// year, hence 032 for %j. %F is refused although strftime knows it, and so is a conversion in the
// folder part.
INSTANTIATE_TEST_SUITE_P(
    Rows, SegmentNames,
    ::testing::Values(name_row{"cam.avi", "cam-20270201-120304.avi", "."},
                      name_row{"out/cam.avi", "cam-20270201-120304.avi", "out"},
                      name_row{"/var/cam/cam.avi", "cam-20270201-120304.avi", "/var/cam"},
                      name_row{"cam-%Y%m%d-%H%M%S.avi", "cam-20270201-120304.avi", "."},
                      name_row{"%j %H.avi", "032 12.avi", "."}, name_row{"cam", "cam-20270201-120304", "."},
                      name_row{"cam.tar.avi", "cam.tar-20270201-120304.avi", "."},
                      // a dot before a conversion starts no extension
                      name_row{"cam.%H", "cam.12", "."},
                      // %% alone is no time: the time still goes in
                      name_row{"100%%.avi", "100%-20270201-120304.avi", "."},
                      name_row{"h $(touch pwned) %H%M%S.avi", "h $(touch pwned) 120304.avi", "."},
                      name_row{"cam-%F.avi", nullptr, "", "%F"}, name_row{"cam-%s.avi", nullptr, "", "%s"},
                      name_row{"cam%", nullptr, "", "lone %"}, name_row{"%Y/cam.avi", nullptr, "", "folder"},
                      name_row{"out/", nullptr, "", "folder"}, name_row{"", nullptr, "", "folder"}));

// The number goes after the time and before the extension, so the file keeps its type.
TEST(SegmentNames, ACounterBeforeTheExtension)
{
    time_zone zone("UTC");
    name_pattern pattern;
    std::string reason;
    ASSERT_TRUE(make_pattern("cam.avi", pattern, reason));
    EXPECT_EQ(fill_name(pattern, utc("2027-01-01T12:00:00"), 3), "cam-20270101-120000-3.avi");
}

struct match_row {
    const char *out;
    const char *name;
    bool matches;
    // True when the conversions settle a day, as %Y with %j does. A year alone or a time of day
    // alone does not, and start is then not compared.
    bool has_date;
    int counter;
    const char *start; // UTC, when has_date
};

class NameMatched : public ::testing::TestWithParam<match_row> {};

// Checks whether a name could have come from the pattern, and what is read out of it. After a
// refusal the match is not looked at, so those rows' remaining fields are mere fillers.
TEST_P(NameMatched, DigitsWhereTheConversionsStand)
{
    const match_row &row = GetParam();
    time_zone zone("UTC");
    name_pattern pattern;
    std::string reason;
    ASSERT_TRUE(make_pattern(row.out, pattern, reason)) << reason;
    name_match match;
    ASSERT_EQ(match_name(pattern, row.name, match), row.matches);
    if (!row.matches)
        return;
    EXPECT_EQ(match.has_date, row.has_date);
    EXPECT_EQ(match.counter, row.counter);
    if (row.has_date) {
        EXPECT_EQ(utc_text(match.start), row.start);
    }
}

// Each conversion takes a fixed number of digits, so one digit fewer or more in the time is
// refused. Suffixes -1 and -02 are refused too: number 1 is written without a suffix and 2 as -2,
// so each number has one spelling. In 2027-032 day 32 is the first of February, and with no time
// in the pattern the start is midnight.
INSTANTIATE_TEST_SUITE_P(
    Rows, NameMatched,
    ::testing::Values(match_row{"cam.avi", "cam-20270101-120000.avi", true, true, 1, "2027-01-01T12:00:00"},
                      match_row{"cam.avi", "cam-20270101-120000-2.avi", true, true, 2, "2027-01-01T12:00:00"},
                      match_row{"cam.avi", "cam-20270101-120000-10.avi", true, true, 10, "2027-01-01T12:00:00"},
                      match_row{"cam.avi", "cam-20270101-120000-1.avi", false, false, 0, ""},
                      match_row{"cam.avi", "cam-20270101-120000-02.avi", false, false, 0, ""},
                      match_row{"cam.avi", "cam-20270101-120000-.avi", false, false, 0, ""},
                      match_row{"cam.avi", "cam-20270101-12000.avi", false, false, 0, ""},
                      match_row{"cam.avi", "cam-20270101-1200000.avi", false, false, 0, ""},
                      match_row{"cam.avi", "cam-2027010a-120000.avi", false, false, 0, ""},
                      match_row{"cam.avi", "cam-20270101-120000.avi.part", false, false, 0, ""},
                      match_row{"cam.avi", "cam-20270101-120000.AVI", false, false, 0, ""},
                      match_row{"cam.avi", "cam-20271301-120000.avi", false, false, 0, ""}, // month 13
                      match_row{"cam.avi", "cam-20270101-250000.avi", false, false, 0, ""}, // hour 25
                      match_row{"cam.avi", "cam.avi", false, false, 0, ""},
                      match_row{"cam.avi", "xcam-20270101-120000.avi", false, false, 0, ""},
                      match_row{"h %H%M%S.avi", "h 120000.avi", true, false, 1, ""},
                      match_row{"%Y-%j.avi", "2027-032.avi", true, true, 1, "2027-02-01T00:00:00"},
                      match_row{"cam-%Y.avi", "cam-2027.avi", true, false, 1, ""},
                      match_row{"100%%-%H.avi", "100%-07.avi", true, false, 1, ""},
                      match_row{"100%%-%H.avi", "100x-07.avi", false, false, 0, ""}));

// ---- The files ----------------------------------------------------------

struct clash_row {
    std::vector<const char *> taken;
    const char *made;
};

class SegmentCreated : public ::testing::TestWithParam<clash_row> {};

// Each file already there holds its own name as content, so a file that was emptied, overwritten
// or swapped for another shows up in the last loop.
TEST_P(SegmentCreated, NoFileIsEverReplaced)
{
    const clash_row &row = GetParam();
    time_zone zone("UTC");
    scratch_dir dir;
    name_pattern pattern;
    std::string reason;
    ASSERT_TRUE(make_pattern(dir / "cam.avi", pattern, reason));
    for (const char *name : row.taken)
        write_file(dir / name, bytes(name, name + std::strlen(name)));
    std::string path;
    ASSERT_EQ(create_segment(pattern, utc("2027-01-01T12:00:00"), path), 0);
    EXPECT_EQ(path, dir / row.made);
    EXPECT_TRUE(file_exists(path));
    // The new segment must be created empty; a size above 0 would mean that a file already there
    // had been opened.
    EXPECT_EQ(read_file(path).size(), 0u);
    for (const char *name : row.taken)
        EXPECT_EQ(read_file(dir / name), bytes(name, name + std::strlen(name))) << name << " was changed";
}

// The first free name is taken, counting up from the plain one. In the last row just -2 exists, so
// the plain name is used and the number is not derived from the highest one present.
INSTANTIATE_TEST_SUITE_P(Rows, SegmentCreated,
                         ::testing::Values(clash_row{{}, "cam-20270101-120000.avi"},
                                           clash_row{{"cam-20270101-120000.avi"}, "cam-20270101-120000-2.avi"},
                                           clash_row{{"cam-20270101-120000.avi", "cam-20270101-120000-2.avi"},
                                                     "cam-20270101-120000-3.avi"},
                                           clash_row{{"cam-20270101-120000-2.avi"}, "cam-20270101-120000.avi"}));

TEST(SegmentCreated, TheFolderIsSynced)
{
    syscalls_restored restore;
    // The lambda below captures nothing, so it can reach this list only because it is static.
    // Being static it also outlives the test, and is therefore cleared before use.
    static std::vector<int> synced_folders;
    synced_folders.clear();
    recording_sys.fsync = [](int fd) {
        struct stat st;
        // Syncs of ordinary files pass through uncounted. The folder's own sync matters because a
        // new file's name is an entry in the folder, and syncing the file alone need not bring
        // that entry to the disk.
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
            synced_folders.push_back(fd);
        return ::fsync(fd);
    };
    scratch_dir dir;
    name_pattern pattern;
    std::string reason, path;
    ASSERT_TRUE(make_pattern(dir / "cam.avi", pattern, reason));
    ASSERT_EQ(create_segment(pattern, time(nullptr), path), 0);
    EXPECT_EQ(synced_folders.size(), 1u);
}

// The order of segments: their start, then their counter; for names with no
// date, the files' times.
TEST(SegmentsListed, InTheOrderOfTheirStartThenTheirCounter)
{
    time_zone zone("UTC");
    scratch_dir dir;
    name_pattern pattern;
    std::string reason;
    ASSERT_TRUE(make_pattern(dir / "cam.avi", pattern, reason));
    // Sorting these as text would give another order: '-' comes before '.', so -2.avi would
    // precede the plain name, and -10 would come before -2. The numbers must be compared as
    // numbers.
    const char *in_order[] = {"cam-20261231-235959.avi",   "cam-20270101-120000.avi",    "cam-20270101-120000-2.avi",
                              "cam-20270101-120000-3.avi", "cam-20270101-120000-10.avi", "cam-20270102-000000.avi"};
    // Made newest first, and with times that say the opposite, so that
    // neither the folder's order nor the files' times give the answer.
    for (int i = 5; i >= 0; --i) {
        write_file(dir / in_order[i], avi_head());
        // Index 0 gets the newest time and index 5 one five minutes older, the reverse of the
        // order in the names.
        set_mtime(dir / in_order[i], 2000000000 - i * 60);
    }
    // Named like segments, but none: text, too short, a folder, a link, and
    // another movie beside them.
    write_file(dir / "cam-20270101-130000.avi", {'n', 'o', 't', 'e', 's', ' ', 'o', 'f', ' ', 'a', ' ', 'd', 'a'});
    write_file(dir / "cam-20270101-140000.avi", {'R', 'I', 'F', 'F'});
    // This file has the right outer tag with a wrong form type, the next one the right form type
    // with a wrong outer tag. Together they show that both are checked.
    write_file(dir / "cam-20270101-170000.avi", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't'});
    write_file(dir / "cam-20270101-180000.avi", {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'A', 'V', 'I', ' ', 'f', 'm', 't'});
    mkdir((dir / "cam-20270101-150000.avi").c_str(), 0755);
    // The link leads to a real segment, so following it would list that one file a second time
    // under another name.
    ASSERT_EQ(symlink((dir / in_order[0]).c_str(), (dir / "cam-20270101-160000.avi").c_str()), 0);
    write_file(dir / "other.avi", avi_head());
    // Begins like a real movie, but its time has four digits instead of six, so the name alone
    // must rule it out.
    write_file(dir / "cam-20270101-1200.avi", avi_head());
    std::vector<segment_file> segments;
    ASSERT_EQ(list_segments(pattern, segments), 0);
    std::vector<std::string> names;
    for (const segment_file &s : segments)
        names.push_back(s.path.substr(dir.path.size() + 1));
    EXPECT_EQ(names, std::vector<std::string>(std::begin(in_order), std::end(in_order)));
}

// The times of day put 00:01 before 23:59, and counter 1 before 2, though the file of 00:01 was
// written 120 seconds later. Just the modification times show that midnight lies between them.
TEST(SegmentsListed, ByTheirTimesWhenTheNamesHoldNoDate)
{
    scratch_dir dir;
    name_pattern pattern;
    std::string reason;
    ASSERT_TRUE(make_pattern(dir / "h-%H%M%S.avi", pattern, reason));
    // Yesterday's last segment and today's first: neither the text order nor
    // the counters give the right one.
    write_file(dir / "h-235900-2.avi", avi_head());
    set_mtime(dir / "h-235900-2.avi", 2000000000);
    write_file(dir / "h-000100.avi", avi_head());
    set_mtime(dir / "h-000100.avi", 2000000120);
    std::vector<segment_file> segments;
    ASSERT_EQ(list_segments(pattern, segments), 0);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].path, dir / "h-235900-2.avi");
    EXPECT_EQ(segments[1].path, dir / "h-000100.avi");
}

// ---- Clean-up -----------------------------------------------------------

namespace {

// Five segments an hour apart, each of them 1 MiB as the faked free space
// counts it, and files that look like them but are none.
const char *const segment_names[] = {"cam-20270101-100000.avi", "cam-20270101-110000.avi", "cam-20270101-120000.avi",
                                     "cam-20270101-130000.avi", "cam-20270101-140000.avi"};
// The first has a fitting name and gets plain text as its content; the other four get a movie's
// beginning under names that do not fit. Name and content must both be right before a file may be
// deleted.
const char *const foreign_names[] = {"cam-20270101-090000.avi", "notes.txt", "cam-20270101-150000.jpg", "other.avi",
                                     "cam-20270101-1600.avi"};
constexpr time_t first_end = 1798797600; // 2027-01-01T11:00:00Z

std::string folder_of_fake;
int folder_syncs = 0;

// Free space: 4 MiB and 1 MiB for each segment gone.
int fake_statvfs(const char *, struct statvfs *st)
{
    *st = {};
    // f_bavail counts in units of f_frsize, so with 1 MiB units it is simply the number of free
    // MiB. The block size is made equal, so the result is the same with either.
    st->f_frsize = 1024 * 1024;
    st->f_bsize = st->f_frsize;
    st->f_bavail = 4;
    for (const char *name : segment_names)
        if (!file_exists(folder_of_fake + "/" + name))
            ++st->f_bavail;
    return 0;
}

// Counts the syncs of folders and still makes the real call, so clean_up sees true results.
int counting_fsync(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        ++folder_syncs;
    return ::fsync(fd);
}

} // namespace

struct cleanup_row {
    const char *what;
    // In the rows' order: the number of segments to keep, the longest age in seconds, and the free
    // bytes wanted. A 0 turns that rule off.
    keep_rules rules;
    int writing;           // index of the segment being written, -1 for none
    time_t now;            // seconds after the first segment's end
    std::vector<int> left; // the segments left
    bool out_of_space;
    bool spelt_otherwise = false; // the one being written named by another path to it
};

class CleanUp : public ::testing::TestWithParam<cleanup_row> {};

// Lays out five segments and five lookalikes, runs clean_up once with the row's rules, then
// compares the files left, the report and the number of folder syncs.
TEST_P(CleanUp, OnlySegmentsGoAndNeverTheOneBeingWritten)
{
    const cleanup_row &row = GetParam();
    time_zone zone("UTC");
    syscalls_restored restore;
    scratch_dir dir;
    folder_of_fake = dir.path;
    // The counter is shared by the rows when they run in one process, so it starts anew for each.
    folder_syncs = 0;
    recording_sys.statvfs = fake_statvfs;
    recording_sys.fsync = counting_fsync;
    for (int i = 0; i < 5; ++i) {
        write_file(dir / segment_names[i], avi_head());
        // Segment i is given a time i hours after first_end, which is what the age rows are
        // reckoned against.
        set_mtime(dir / segment_names[i], first_end + i * 3600);
    }
    write_file(dir / foreign_names[0], {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', ',', ' ', 'n', 'o'});
    for (int i = 1; i < 5; ++i)
        write_file(dir / foreign_names[i], avi_head());
    // A day older than the oldest segment, so a rule that mistook one of these for a segment would
    // pick it first.
    for (const char *name : foreign_names)
        set_mtime(dir / name, first_end - 86400);
    name_pattern pattern;
    std::string reason;
    ASSERT_TRUE(make_pattern(dir / "cam.avi", pattern, reason));
    // With /./ the path leads to the same file by a different text, so comparing the paths as
    // plain strings would miss that it is the one being written.
    std::string writing =
        row.writing < 0 ? "" : (row.spelt_otherwise ? dir.path + "/./" : dir.path + "/") + segment_names[row.writing];
    // The present time is passed in, so the age rows need no changed clock.
    cleanup_report report = clean_up(pattern, row.rules, writing, first_end + row.now);

    std::vector<int> left;
    for (int i = 0; i < 5; ++i)
        if (file_exists(dir / segment_names[i]))
            left.push_back(i);
    EXPECT_EQ(left, row.left);
    for (const char *name : foreign_names)
        EXPECT_TRUE(file_exists(dir / name)) << name << " is no segment, and was deleted";
    EXPECT_EQ(report.out_of_space, row.out_of_space);
    EXPECT_EQ(report.error, 0);
    size_t deleted = 5 - left.size();
    // One line for each file deleted, and one more when the space wanted could not be reached. The
    // loop below relies on the deletions coming first.
    size_t lines = deleted + (row.out_of_space ? 1 : 0);
    ASSERT_EQ(report.lines.size(), lines);
    for (size_t i = 0; i < deleted; ++i)
        EXPECT_EQ(report.lines[i].rfind("Deleted " + dir.path + "/cam-", 0), 0u) << report.lines[i];
    // One sync of the folder serves all deletions of a run, and a run that deletes nothing makes
    // none.
    EXPECT_EQ(folder_syncs, deleted > 0 ? 1 : 0);
}

// For keepFree, 4 MiB are free and two deletions make 6. In keepFreeNoneLeft 10 are wanted, but
// four deletions give 8 and the segment being written must stay, so the run reports that it is out
// of space. In allRules the count asks for one deletion, the age for none and the 7 MiB for three,
// and the strictest decides. In keep1WritingOld the segment being written uses up the count of 1,
// so even newer ones go.
INSTANTIATE_TEST_SUITE_P(
    Rows, CleanUp,
    ::testing::Values(cleanup_row{"keep2", {2, 0, 0}, -1, 0, {3, 4}, false},
                      cleanup_row{"keep2Writing", {2, 0, 0}, 4, 0, {3, 4}, false},
                      cleanup_row{"keep9", {9, 0, 0}, -1, 0, {0, 1, 2, 3, 4}, false},
                      // a clock stepped back: the one being written is not the newest, and stays
                      cleanup_row{"keep1WritingOld", {1, 0, 0}, 2, 0, {2}, false},
                      // ended before now less the age; one that ended just at it stays
                      cleanup_row{"keepFor", {0, 3600, 0}, -1, 4 * 3600, {3, 4}, false},
                      cleanup_row{"keepForWriting", {0, 60, 0}, 0, 9 * 3600, {0}, false},
                      cleanup_row{"keepForWritingSpeltOtherwise", {0, 60, 0}, 0, 9 * 3600, {0}, false, true},
                      cleanup_row{"keepFree", {0, 0, 6 * MiB}, -1, 0, {2, 3, 4}, false},
                      cleanup_row{"keepFreeMet", {0, 0, 4 * MiB}, -1, 0, {0, 1, 2, 3, 4}, false},
                      cleanup_row{"keepFreeNoneLeft", {0, 0, 10 * MiB}, 4, 0, {4}, true},
                      cleanup_row{"allRules", {4, 5 * 3600, 7 * MiB}, -1, 4 * 3600, {3, 4}, false}),
    [](const ::testing::TestParamInfo<cleanup_row> &info) { return std::string(info.param.what); });

TEST(CleanUp, AFileThatCannotBeDeletedIsOneLine)
{
    syscalls_restored restore;
    // Fails as the system call does, with -1 and errno set, which is where the report's error and
    // the text of its line come from.
    recording_sys.unlink = [](const char *) {
        errno = EACCES;
        return -1;
    };
    scratch_dir dir;
    write_file(dir / segment_names[0], avi_head());
    write_file(dir / segment_names[1], avi_head());
    name_pattern pattern;
    std::string reason;
    ASSERT_TRUE(make_pattern(dir / "cam.avi", pattern, reason));
    // Two segments and a count of 1 make the older one due for deletion. Its failure is reported
    // once, and the error is handed back beside the line.
    cleanup_report report = clean_up(pattern, {1, 0, 0}, "", time(nullptr));
    EXPECT_EQ(report.error, EACCES);
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_EQ(report.lines[0], "Cannot delete " + (dir / segment_names[0]) + ": " + std::strerror(EACCES));
}

// ---- Size limits --------------------------------------------------------

TEST(SizeLimit, FatEndsASegmentBeforeFourGiB)
{
    // A request of 0 means no limit was asked for. On FAT the smaller of the request and
    // FAT_LARGEST_FILE holds: 5 GiB is cut down, 500 MiB stays as it is. Elsewhere the request
    // passes unchanged, and 0 remains no limit.
    struct {
        uint64_t requested;
        bool fat;
        uint64_t limit;
    } rows[] = {{0, false, 0},
                {0, true, FAT_LARGEST_FILE},
                {uint64_t(5) << 30, true, FAT_LARGEST_FILE},
                {500 * MiB, true, 500 * MiB},
                {uint64_t(5) << 30, false, uint64_t(5) << 30}};
    for (auto &row : rows)
        EXPECT_EQ(segment_size_limit(row.requested, row.fat), row.limit) << row.requested << " " << row.fat;
}

TEST(SizeLimit, FatIsToldByTheFileSystemsMagic)
{
    syscalls_restored restore;
    scratch_dir dir;
    // Asked before the call is replaced, so this is the real file system's answer, and it depends
    // on where the temporary folder lies.
    EXPECT_FALSE(on_fat(dir.path)) << "the temporary folder is no FAT";
    recording_sys.statfs = [](const char *path, struct statfs *st) {
        int result = ::statfs(path, st);
        // Just the type is changed, and the real call's result is handed on. For the missing
        // folder below the type therefore says FAT while the call fails, and on_fat has to answer
        // false on the failure.
        st->f_type = 0x4d44;
        return result;
    };
    EXPECT_TRUE(on_fat(dir.path));
    EXPECT_FALSE(on_fat(dir / "no-such-folder"));
}
