// A calendar date and time of day, as cameras write them, in microseconds
// since 1970 on the same clock (UTC when no offset is known).
#ifndef RIVLET_CIVIL_TIME_H
#define RIVLET_CIVIL_TIME_H

#include <cstdint>

namespace rivlet {

// False for a date or time that does not exist (month 13, 30 February, hour
// 24) and for year 0, which cameras write for "not set". A leap second (60)
// is taken.
inline bool civil_microseconds(int year, int month, int day, int hour, int minute, int second, int64_t *microseconds)
{
    static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60 ||
        hour < 0 || minute < 0 || second < 0)
        return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > days_in[month - 1] + (month == 2 && leap ? 1 : 0))
        return false;
    // days from 1970-01-01, counted in 400-year eras from March 1st
    int64_t y = month <= 2 ? year - 1 : year;
    int64_t era = y / 400;
    int64_t year_of_era = y - era * 400;
    int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    int64_t days = era * 146097 + day_of_era - 719468;
    *microseconds = ((days * 24 + hour) * 60 + minute) * INT64_C(60000000) + int64_t(second) * 1000000;
    return true;
}

} // namespace rivlet

// The callers' names.
using rivlet::civil_microseconds;

#endif
