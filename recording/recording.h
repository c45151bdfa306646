// The building blocks of a recording that runs for months: segments cut on
// the clock or by size, their names, the clean-up of old segments, a program
// run for each closed segment, and the movie's data synced from a thread of
// its own. Plain functions and small classes; nothing here prints (every
// report comes back as lines for the front end to print) and nothing here
// calls the writer. The parts that need POSIX (the files, the program, the
// syncs) answer ENOSYS on Windows, with a reason from not_available().
#ifndef RIVLET_RECORDING_H
#define RIVLET_RECORDING_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace rivlet::recording {

// ---- Amounts -----------------------------------------------------------
// Each parser returns false with a reason (a whole sentence) for text it
// refuses, and leaves the value alone then.

constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t LONGEST_SEGMENT = SECONDS_PER_DAY;    // --segment: a slot never crosses midnight
constexpr int64_t LONGEST_AGE = 3660 * SECONDS_PER_DAY; // --keep-for: ten years
constexpr uint64_t LARGEST_SIZE = uint64_t(1) << 50;    // 1 PiB
constexpr int64_t LONGEST_SYNC_INTERVAL = 3600;
constexpr int64_t LARGEST_KEEP = 1000000;

// A whole number with s, m, h or d ("30s", "15m", "1h", "7d"), from 1 s up
// to longest seconds.
bool parse_duration(const std::string &text, int64_t longest, int64_t &seconds, std::string &reason);
// A whole number with K, M, G or T in binary units ("512K", "4G"), or of
// bytes without one; from 1 byte up to LARGEST_SIZE.
bool parse_size(const std::string &text, uint64_t &bytes, std::string &reason);
// A whole number of seconds for --sync: 0 (off) up to LONGEST_SYNC_INTERVAL.
bool parse_sync_interval(const std::string &text, int64_t &seconds, std::string &reason);
// A count of segments for --keep: 1 up to LARGEST_KEEP.
bool parse_keep_count(const std::string &text, int64_t &count, std::string &reason);
// The text the parsers take back for a value: the largest unit that holds
// it whole ("7d", "90m"; "10M", "1536K", "100").
std::string duration_text(int64_t seconds);
std::string size_text(uint64_t bytes);

// ---- The segment clock -------------------------------------------------
// A slot is [start, end): it ends when the local wall clock first reaches
// the next multiple of the duration counted from midnight, or at the next
// midnight when that comes first (a slot never crosses midnight). On a
// daylight saving day the hour the clock skips ends its slot when it jumps,
// and the hour it repeats stays in one slot. Local time is the process's
// time zone (TZ).
struct slot {
    time_t start;
    time_t end;
};
slot slot_of(time_t t, int64_t duration);
// Whether a recording in open must move to another slot at now: the slot's
// end has come, or the clock was stepped back before its start. The next
// slot is then slot_of(now), however far the clock moved.
inline bool slot_over(const slot &open, time_t now)
{
    return now >= open.end || now < open.start;
}

// ---- Names -------------------------------------------------------------
// OUT's file name may hold %Y %m %d %H %M %S %j and %%; without a time
// conversion "-%Y%m%d-%H%M%S" goes before the extension. A name that is
// taken gets -2, -3 ... before the extension.
struct name_pattern {
    std::string folder;    // the folder of OUT ("." when it names none), taken as it is
    std::string prefix;    // the folder with its separator, to put before a name ("" for ".")
    std::string stem;      // the name's pattern before the extension
    std::string extension; // from the last dot after every conversion ("" when none)
};
bool make_pattern(const std::string &out, name_pattern &pattern, std::string &reason);
// The file name (without the folder) for the local time t; counter 1 gives
// no -N.
std::string fill_name(const name_pattern &pattern, time_t t, int counter = 1);

// What a name matched against the pattern gives back.
struct name_match {
    bool has_date; // the name gives a year and a day of it (month and day, or %j)
    time_t start;  // the local time the digits give, when has_date (missing fields count 0)
    int counter;   // the -N, 1 when there is none
};
// Whether name (without the folder) is what the pattern gives: the exact
// digits of each conversion, then an optional -N (N from 2) before the
// extension.
bool match_name(const name_pattern &pattern, const std::string &name, name_match &match);

// A segment found in the folder.
struct segment_file {
    std::string path;
    time_t start; // from the name, or the file's time when the name has no date
    int counter;
    time_t mtime; // the segment's end
    uint64_t size;
    dev_t device;
    ino_t inode;
};
// Makes the file for a segment starting at t, empty, with O_EXCL, so that no
// file is ever replaced (EEXIST once every counter up to 9999 is taken), and
// syncs the folder. path gets the name made. Returns 0 or an errno value.
int create_segment(const name_pattern &pattern, time_t t, std::string &path);
// The same from counter on (a recording's segments of one start time take
// rising counters, even where an older one was deleted, so that the newest
// is never taken for the oldest); counter gets the one used.
int create_segment(const name_pattern &pattern, time_t t, std::string &path, int &counter);
// The segments in the pattern's folder: files whose name matches and whose
// content begins as a RIFF AVI, oldest first (start time, then counter,
// then end). Returns 0 or an errno value.
int list_segments(const name_pattern &pattern, std::vector<segment_file> &segments);
// fsync of a folder, so that a name made or deleted in it lasts.
int sync_folder(const std::string &folder);

// ---- Clean-up ----------------------------------------------------------
// Rules of 0 are off. keep counts the segment being written among the newest.
struct keep_rules {
    int64_t keep = 0;       // segments left, the newest
    int64_t keep_for = 0;   // seconds: segments that ended before now - keep_for go
    uint64_t keep_free = 0; // bytes: the oldest go until this much is free
};
struct cleanup_report {
    std::vector<std::string> lines;   // one for each file deleted, or not deleted, or for the disk that stays full
    std::vector<std::string> deleted; // the segments deleted (files beside them go with them)
    bool out_of_space = false;        // keep_free is not met with no segment left to delete: end as on a full disk
    int error = 0;                    // the first errno value of a failure
};
// Deletes segments by the rules, never the file at writing (its path, or ""
// for none) nor anything that is not a segment; syncs the folder when it
// deleted a file.
cleanup_report clean_up(const name_pattern &pattern, const keep_rules &rules, const std::string &writing, time_t now);

// ---- The program for each closed segment -------------------------------
// Runs program with a segment's path as its one argument, without a shell,
// its standard input from /dev/null. One runs at a time; the others wait
// their turn in order. Each call returns the lines of what went wrong: a
// program that could not start, ended with a status other than 0, or was
// ended by a signal.
class segment_hook {
  public:
    explicit segment_hook(std::string program);
    ~segment_hook(); // does not wait: a program still running is left to run
    segment_hook(const segment_hook &) = delete;
    segment_hook &operator=(const segment_hook &) = delete;

    // Queues path, and starts the program when none runs.
    std::vector<std::string> submit(const std::string &path);
    // Reaps a program that ended, without waiting, and starts the next.
    std::vector<std::string> poll();
    // Waits up to limit for the running one and those queued; one line for
    // each left running or never started then.
    std::vector<std::string> finish(std::chrono::milliseconds limit);
    bool idle() const { return running_ == -1 && queue_.empty(); }

  private:
    std::vector<std::string> start_next();
    std::vector<std::string> reaped(int status);
    std::string program_;
    std::deque<std::string> queue_;
    pid_t running_ = -1;
    std::string running_path_;
};

// ---- The sync thread ---------------------------------------------------
// fdatasync of the movie's data at most every interval, on a read-only
// descriptor of its own, in a thread of its own: the caller's calls take a
// short lock that a sync never holds, so a sync that takes seconds holds no
// one up. An interval of 0 makes no thread, and every call does nothing.
class sync_thread {
  public:
    explicit sync_thread(std::chrono::milliseconds interval);
    ~sync_thread(); // stops the thread after the sync it is making
    sync_thread(const sync_thread &) = delete;
    sync_thread &operator=(const sync_thread &) = delete;

    // The file to sync from now on (a new segment's); "" for none. Returns 0
    // or the errno value of its open.
    int follow(const std::string &path);
    // Data were written: the next turn syncs them.
    void written();
    // Waits for a sync running, then syncs the file now, in the caller's
    // thread (a closing segment's last data). Returns 0 or an errno value.
    int final_sync();
    // The syncs completed, and the first errno value of one that failed.
    long syncs() const;
    int error() const;

  private:
    void run();
    bool swap_in_pending(); // under mutex_, when no sync runs
    std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int current_ = -1;
    int pending_ = -1;
    bool has_pending_ = false;
    bool dirty_ = false;
    bool syncing_ = false;
    bool stopping_ = false;
    long syncs_ = 0;
    int error_ = 0;
    std::thread thread_;
};

// ---- Size limits -------------------------------------------------------
constexpr uint64_t FAT_LARGEST_FILE = 0xFFFFFFFFu; // 4 GiB less one byte
// Whether the file system holding path (a file or a folder) is FAT.
bool on_fat(const std::string &path);
// The size no segment's file may pass: requested (0 for none), and below
// 4 GiB on FAT; 0 when there is no limit.
uint64_t segment_size_limit(uint64_t requested, bool fat);

// The reason given on a system where a part is not available.
const char *not_available();

} // namespace rivlet::recording

#endif
