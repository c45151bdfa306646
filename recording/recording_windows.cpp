// Windows: the parts of a recording that need POSIX say they are not
// available (the writer's share mode allows no second handle to sync, and
// the segments' files and programs are POSIX code).
#include "recording.h"

#include <cerrno>

namespace rivlet::recording {

const char *not_available()
{
    return "not available on Windows";
}

int sync_folder(const std::string &)
{
    return ENOSYS;
}

int create_segment(const name_pattern &, time_t, std::string &)
{
    return ENOSYS;
}

int create_segment(const name_pattern &, time_t, std::string &, int &)
{
    return ENOSYS;
}

int list_segments(const name_pattern &, std::vector<segment_file> &segments)
{
    segments.clear();
    return ENOSYS;
}

cleanup_report clean_up(const name_pattern &, const keep_rules &, const std::string &, time_t)
{
    cleanup_report report;
    report.error = ENOSYS;
    report.lines.push_back(std::string("The clean-up of segments is ") + not_available());
    return report;
}

bool on_fat(const std::string &)
{
    return false;
}

segment_hook::segment_hook(std::string program) : program_(std::move(program)) {}

segment_hook::~segment_hook() = default;

std::vector<std::string> segment_hook::submit(const std::string &path)
{
    return {"Cannot run " + program_ + " for " + path + ": " + not_available()};
}

std::vector<std::string> segment_hook::poll()
{
    return {};
}

std::vector<std::string> segment_hook::finish(std::chrono::milliseconds)
{
    return {};
}

sync_thread::sync_thread(std::chrono::milliseconds interval) : interval_(interval) {}

sync_thread::~sync_thread() = default;

int sync_thread::follow(const std::string &)
{
    return interval_.count() > 0 ? ENOSYS : 0;
}

void sync_thread::written() {}

int sync_thread::final_sync()
{
    return 0;
}

long sync_thread::syncs() const
{
    return 0;
}

int sync_thread::error() const
{
    return 0;
}

} // namespace rivlet::recording
