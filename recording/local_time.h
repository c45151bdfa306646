// The local calendar of a time and back, on every system.
#ifndef RIVLET_RECORDING_LOCAL_TIME_H
#define RIVLET_RECORDING_LOCAL_TIME_H

#include <ctime>

namespace rivlet::recording {

inline bool local_calendar(time_t t, struct tm &calendar)
{
#ifdef _WIN32
    return localtime_s(&calendar, &t) == 0;
#else
    return localtime_r(&t, &calendar) != nullptr;
#endif
}

} // namespace rivlet::recording

#endif
