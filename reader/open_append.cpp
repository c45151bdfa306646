// rivl_open_append: a closed movie of any writer taken up where it lies, for
// more chunks after its own through the writer's calls. The reader finds
// its structure; the writer's take-up adds the chunks and completes it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "movie_reader.h"
#include "movie_repair.h"
#include "rivlet.h"
#include "rivlet_internal.h"
#include "takeup.h"

namespace rivlet {

namespace {

// The take-up behind a writer that rivl_open_append gave: its record is the
// take-up's, whose error is the writer's latch.
class appended_movie final : public detail::taken_up_movie {
  public:
    appended_movie(detail::takeup_writer *t, const avi_movie &m) : t_(t)
    {
        const int video = m.video;
        video_code_[0] = char('0' + video / 10);
        video_code_[1] = char('0' + video % 10);
        // The chunk code the stream's frames already have ("00db" of some
        // writers stays so): readers take one code a stream.
        std::memcpy(video_code_ + 2, "dc", 2);
        for (size_t i = m.chunks.size(); i-- > 0;)
            if (m.chunks[i].kind == chunk_kind::video && m.chunks[i].stream == video) {
                std::memcpy(video_code_ + 2, m.chunks[i].letters, 2);
                break;
            }
        if (m.audio >= 0 && writable_pcm(m.streams[size_t(m.audio)])) {
            audio_code_[0] = char('0' + m.audio / 10);
            audio_code_[1] = char('0' + m.audio % 10);
            std::memcpy(audio_code_ + 2, "wb", 2);
            block_align_ = m.streams[size_t(m.audio)].block_align;
        }
    }

    void add(bool audio, const void *data, int32_t length) override
    {
        if (!audio) {
            detail::takeup_add(t_, video_code_, data, uint32_t(length));
            return;
        }
        if (block_align_ == 0) { // no audio stream that the writer takes again
            detail::fail(detail::takeup_record(t_), EINVAL);
            return;
        }
        // Whole sample blocks only; the rest waits for the next call.
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        size_t left = size_t(length);
        if (carried_ > 0) {
            size_t take = std::min(left, size_t(block_align_) - carried_);
            std::memcpy(carry_ + carried_, bytes, take);
            carried_ += take;
            bytes += take;
            left -= take;
            if (carried_ < block_align_)
                return;
            if (!detail::takeup_add(t_, audio_code_, carry_, uint32_t(carried_)))
                return;
            carried_ = 0;
        }
        size_t whole = left - left % block_align_;
        if (whole > 0 && !detail::takeup_add(t_, audio_code_, bytes, uint32_t(whole)))
            return;
        std::memcpy(carry_, bytes + whole, left - whole);
        carried_ = left - whole;
    }

    int close() override
    {
        if (carried_ > 0) { // a partial block, completed with zero bytes
            std::memset(carry_ + carried_, 0, block_align_ - carried_);
            detail::takeup_add(t_, audio_code_, carry_, block_align_);
        }
        int error = 0;
        detail::takeup_result r = detail::takeup_complete(t_, &error); // frees the record
        delete this;
        if (r == detail::takeup_result::no_room)
            return EFBIG; // the header has no room for the super indexes
        return r == detail::takeup_result::failed ? (error != 0 ? error : EIO) : 0;
    }

    void abandon() override
    {
        detail::takeup_drop(t_);
        delete this;
    }

    bool room(int64_t bytes, uint32_t largest)
    {
        return detail::takeup_check(t_, bytes, largest) == detail::takeup_result::done;
    }

  private:
    detail::takeup_writer *t_;
    char video_code_[4] = {};
    char audio_code_[4] = {};
    uint32_t block_align_ = 0; // 0: no audio is taken
    size_t carried_ = 0;
    uint8_t carry_[65535] = {};
};

} // namespace

bool append_room(rivl_writer *w, int64_t bytes, uint32_t largest)
{
    // Every taken-up movie is an appended_movie.
    return w->taken_up == nullptr || static_cast<appended_movie *>(w->taken_up)->room(bytes, largest);
}

} // namespace rivlet

extern "C" rivl_writer *rivl_open_append(const char *path)
{
    using namespace rivlet;
    const int callers = errno;
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The movie read, then taken up under its lock: where another append or
    // repair changed it in between, it is read again.
    avi_movie m;
    detail::takeup_writer *t = nullptr;
    for (int attempt = 0; t == nullptr; ++attempt) {
        int error = 0;
        std::string reason;
        switch (read_movie(path, &m, &error, &reason)) {
        case read_result::ok:
            break;
        case read_result::cannot_open:
            errno = error;
            return nullptr;
        case read_result::not_avi:
            errno = error != 0 ? error : EILSEQ;
            return nullptr;
        }
        if (m.video < 0 || !is_mjpg(video_codec(m).c_str())) {
            errno = ENOTSUP;
            return nullptr;
        }
        if (!structure_whole(m)) {
            errno = EBADMSG;
            return nullptr;
        }
        if (m.chunks.empty()) {
            errno = ENODATA;
            return nullptr;
        }
        t = take_up_to_append(path, m, &error);
        if (t == nullptr && (error != EAGAIN || attempt >= 8)) {
            errno = error;
            return nullptr;
        }
    }
    auto *movie = new (std::nothrow) appended_movie(t, m);
    if (movie == nullptr) {
        detail::takeup_abandon(t);
        errno = ENOMEM;
        return nullptr;
    }
    rivl_writer *w = detail::takeup_record(t);
    w->taken_up = movie;
    errno = callers;
    return w;
}
