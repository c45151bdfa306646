// A movie's walk kept for later: read once, walked on where its file has
// grown (a recording), read again where it changed otherwise, and known to be
// gone when its file is. Safe to use from many threads at once.
#ifndef RIVLET_MOVIE_WALK_H
#define RIVLET_MOVIE_WALK_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "movie_reader.h"

namespace rivlet {

// What a list of movies shows of one.
struct movie_summary {
    int64_t frames = 0;
    uint32_t rate = 0, scale = 0; // frames per second: rate / scale
    int32_t width = 0, height = 0;
    int64_t bytes = 0;    // of the file
    int64_t mtime_ns = 0; // of the file
    bool whole = false;   // closed, indexed, nothing cut short or damaged
    bool audio = false;   // it has an audio stream
};

// Where a frame's chunk lies (size 0: an empty, held frame).
struct frame_place {
    int64_t offset = -1;
    uint32_t size = 0;
};

class movie_walk {
  public:
    enum class state { unchanged, walked_on, read_again, gone, not_movie };

    explicit movie_walk(std::string path) : path_(std::move(path)) {}
    // Looks at the file again: nothing to do while its identity, size and
    // time are those of the last walk (and, with need_chunks, its chunk table
    // is kept); otherwise walks on or reads it again.
    state refresh(bool need_chunks = true);
    movie_summary summary() const;
    // The chunk of frame n (0 is the first); false when there is none.
    bool frame(int64_t n, frame_place *place) const;
    // Drops the chunk table, keeping the summary: a refresh that needs the
    // table reads the movie again. For a cache that keeps few tables.
    void forget_chunks();
    bool has_chunks() const;
    const std::string &path() const { return path_; }

  private:
    void take_frames(size_t from);
    void forget();
    mutable std::mutex mutex_;
    std::string path_;
    uint64_t device_ = 0, inode_ = 0;
    int64_t size_ = -1, mtime_ns_ = 0;
    bool valid_ = false;    // the key above is that of the last look
    bool is_movie_ = false; // a Motion-JPEG AVI movie
    std::unique_ptr<avi_movie> movie_;
    std::vector<int64_t> video_; // per frame: its place in movie_->chunks
    size_t chunks_seen_ = 0;     // chunks already looked at for video_
    movie_summary summary_;
};

// The bytes of a frame's chunk as the extract writes them: the image without
// the chunk's padding, the standard Huffman tables put before its first scan
// where it has none. Empty when the chunk holds no whole image.
std::vector<uint8_t> frame_image(const uint8_t *data, size_t size);

} // namespace rivlet

using rivlet::frame_image;
using rivlet::frame_place;
using rivlet::movie_summary;
using rivlet::movie_walk;

#endif
