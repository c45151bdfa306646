// A movie's walk kept for later (see movie_walk.h).
#include "movie_walk.h"

#include <sys/stat.h>

#include "jpeg_frame.h"
#include "movie_file.h"
#include "movie_repair.h"

namespace rivlet {

// Appends the index of each chunk of the movie's video stream, starting at chunk from. The caller
// holds mutex_ and movie_ is set. Chunks video, audio, video give video_ = {0, 2} and chunks_seen_
// = 3, where a later walk-on resumes.
void movie_walk::take_frames(size_t from)
{
    const avi_movie &m = *movie_;
    for (size_t k = from; k < m.chunks.size(); ++k)
        if (m.chunks[k].kind == chunk_kind::video && m.chunks[k].stream == m.video)
            video_.push_back(int64_t(k));
    chunks_seen_ = m.chunks.size();
}

movie_walk::state movie_walk::refresh(bool need_chunks)
{
    // Held through the reading too, so summary() and frame() wait and never meet a half-built
    // table.
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        forget();
        return state::gone;
    }
    int64_t size = int64_t(st.st_size);
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    bool same_file = valid_ && device_ == uint64_t(st.st_dev) && inode_ == uint64_t(st.st_ino);
    // A file that was no movie is not read again while its key stays the same. After
    // forget_chunks() movie_ is null, which matters only to a caller that needs the chunks.
    if (same_file && size_ == size && mtime_ns_ == mtime && (!is_movie_ || movie_ || !need_chunks))
        return is_movie_ ? state::unchanged : state::not_movie;
    movie_file file;
    if (file.open(path_.c_str()) != 0) {
        forget();
        return state::gone;
    }
    state result = state::read_again;
    // Only growth of the same file is walked on; when that fails, the branch below reads
    // everything afresh.
    if (same_file && movie_ && size > size_ && walk_movie_on(file, movie_.get())) {
        result = state::walked_on;
        // Earlier entries stay, so frame numbers already given out keep their meaning.
        take_frames(chunks_seen_);
    } else {
        auto m = std::make_unique<avi_movie>();
        std::string reason;
        movie_.reset();
        video_.clear();
        chunks_seen_ = 0;
        is_movie_ = read_movie(file, m.get(), &reason) == read_result::ok && m->video >= 0 && video_codec(*m) == "MJPG";
        if (is_movie_) {
            movie_ = std::move(m);
            take_frames(0);
        }
    }
    // The key comes from the stat made before the open: bytes added during the read make the next
    // refresh see another size and look again.
    valid_ = true;
    device_ = uint64_t(st.st_dev);
    inode_ = uint64_t(st.st_ino);
    size_ = size;
    mtime_ns_ = mtime;
    summary_ = movie_summary{};
    if (!is_movie_)
        return state::not_movie;
    const avi_movie &m = *movie_;
    const movie_stream &v = m.streams[size_t(m.video)];
    summary_.frames = int64_t(video_.size());
    summary_.rate = v.rate;
    summary_.scale = v.scale;
    summary_.width = v.width;
    summary_.height = v.height;
    summary_.bytes = size;
    summary_.mtime_ns = mtime;
    summary_.whole = structure_whole(m);
    summary_.audio = m.audio >= 0;
    return result;
}

// Called with mutex_ held, so it must not lock it again. With valid_ false, the next refresh
// cannot take the old key for a match.
void movie_walk::forget()
{
    valid_ = is_movie_ = false;
    movie_.reset();
    video_.clear();
    chunks_seen_ = 0;
    summary_ = movie_summary{};
}

movie_summary movie_walk::summary() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return summary_;
}

bool movie_walk::frame(int64_t n, frame_place *place) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // After forget_chunks() this refuses every n, although the summary still counts the frames.
    if (!movie_ || n < 0 || n >= int64_t(video_.size()))
        return false;
    const movie_chunk &c = movie_->chunks[size_t(video_[size_t(n)])];
    place->offset = c.offset;
    place->size = c.size;
    return true;
}

// The key stays as well, so refresh(false) can still answer unchanged.
void movie_walk::forget_chunks()
{
    std::lock_guard<std::mutex> lock(mutex_);
    movie_.reset();
    video_.clear();
    chunks_seen_ = 0;
}

bool movie_walk::has_chunks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return movie_ != nullptr;
}

std::vector<uint8_t> frame_image(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> out;
    size_t jpeg_end = whole_jpeg(data, size);
    if (jpeg_end == 0)
        return out;
    // Past the EOI only where bytes other than zero follow: zero bytes there
    // cannot be told from the padding.
    size_t length = size;
    // With jpeg_end 1000 and size 1008, eight zero bytes leave 1000; a last nonzero byte at 1003
    // leaves 1004.
    while (length > jpeg_end && data[length - 1] == 0)
        --length;
    size_t scan = scan_without_tables(data, length);
    if (scan == 0)
        return std::vector<uint8_t>(data, data + length);
    const std::vector<uint8_t> &tables = standard_huffman_tables();
    out.reserve(length + tables.size());
    out.insert(out.end(), data, data + scan);
    out.insert(out.end(), tables.begin(), tables.end());
    out.insert(out.end(), data + scan, data + length);
    return out;
}

} // namespace rivlet
