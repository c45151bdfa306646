// The movie's data synced at most every interval, from a thread of its own.
#include "recording.h"
#include "recording_sys.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <fcntl.h>

namespace rivlet::recording {

// Syncs the movie file to disk with fdatasync from a background thread, so written() only sets a
// flag and wakes it. follow() parks a new descriptor as pending, and whichever of run() and
// final_sync() syncs next swaps it in. The shared state is guarded by mutex_, which is released
// during the sync itself; syncing_ then keeps the other side from starting a sync or closing
// current_. With an interval of zero or less no thread starts.
sync_thread::sync_thread(std::chrono::milliseconds interval) : interval_(interval)
{
    if (interval_.count() > 0) {
        // The thread takes no signal: the interrupts are the main thread's,
        // whose handlers block each other only there.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        // A new thread inherits its creator's signal mask, so the block must precede this line and
        // is undone after it.
        thread_ = std::thread(&sync_thread::run, this);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

sync_thread::~sync_thread()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // run() may still be syncing current_, so the descriptors are closed only after the join.
    if (thread_.joinable())
        thread_.join();
    if (current_ >= 0)
        recording_sys.close(current_);
    if (has_pending_ && pending_ >= 0)
        recording_sys.close(pending_);
}

int sync_thread::follow(const std::string &path)
{
    if (interval_.count() <= 0)
        return 0;
    int fd = -1;
    if (!path.empty()) {
        fd = recording_sys.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
            return errno;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (has_pending_ && pending_ >= 0)
            recording_sys.close(pending_);
        // -1, from an empty path, is a valid pending value meaning no file, hence the separate
        // has_pending_.
        pending_ = fd;
        has_pending_ = true;
    }
    changed_.notify_all();
    return 0;
}

void sync_thread::written()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dirty_)
            return;
        dirty_ = true;
    }
    changed_.notify_all();
}

// Call with mutex_ held and syncing_ false, as it closes current_.
bool sync_thread::swap_in_pending()
{
    if (!has_pending_)
        return false;
    if (current_ >= 0)
        recording_sys.close(current_);
    current_ = pending_;
    pending_ = -1;
    has_pending_ = false;
    return true;
}

int sync_thread::final_sync()
{
    if (interval_.count() <= 0)
        return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !syncing_; });
    swap_in_pending();
    if (current_ < 0)
        return 0;
    int fd = current_;
    syncing_ = true;
    // Cleared before the sync, so that a write arriving during it marks the data dirty again.
    dirty_ = false;
    lock.unlock();
    int error = recording_sys.fdatasync(fd) == 0 ? 0 : errno;
    lock.lock();
    syncing_ = false;
    ++syncs_;
    if (error != 0 && error_ == 0)
        error_ = error;
    lock.unlock();
    changed_.notify_all();
    return error;
}

void sync_thread::run()
{
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    // One interval back, so the first write is synced without delay.
    clock::time_point last = clock::now() - interval_;
    while (!stopping_) {
        if (!dirty_ || syncing_) {
            changed_.wait(lock);
            continue;
        }
        clock::time_point due = last + interval_;
        if (clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        swap_in_pending();
        dirty_ = false;
        if (current_ < 0)
            continue;
        int fd = current_;
        syncing_ = true;
        // Counted from the sync's start: with a 1000 ms interval and a sync begun at 5000, a write
        // at 5200 waits until 6000.
        last = clock::now();
        lock.unlock();
        int error = recording_sys.fdatasync(fd) == 0 ? 0 : errno;
        lock.lock();
        syncing_ = false;
        ++syncs_;
        if (error != 0 && error_ == 0)
            error_ = error;
        changed_.notify_all();
    }
}

long sync_thread::syncs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
}

int sync_thread::error() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

} // namespace rivlet::recording
