// For code built together with the writer (the rivlet tool): taking up an
// existing movie where it lies. Never installed, not exported by the shared library.
#ifndef RIVLET_TAKEUP_H
#define RIVLET_TAKEUP_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rivlet.h"

namespace rivlet::detail {

// An existing movie as a reader found it, for taking it up where it lies.
struct takeup_chunk {
    int64_t offset; // of its data
    uint32_t size;  // its size word
    char code[4];   // "00dc", "01wb", ...
};
struct takeup_stream {
    bool video;
    uint32_t block_align;  // audio: bytes a sample block
    int64_t length_offset; // of its strh dwLength; -1 when unknown
    int64_t indx_offset;   // of the "indx" or "JUNK" chunk that holds room for its super index; -1: none
    uint32_t indx_room;    //   that chunk's size word
};
struct takeup_segment {
    int64_t riff_offset;   // of its "RIFF" code
    int64_t movi_offset;   // of its "movi" code
    int64_t movi_end = -1; // before the last: where its movie list ends (an idx1 after it); -1: the next RIFF
};
struct takeup_movie {
    int64_t avih_offset = -1; // of the main header's data
    uint32_t avih_flags = 0;  // its dwFlags, kept but for AVIF_HASINDEX, which is set
    int64_t dmlh_offset = -1; // of dwTotalFrames in "odml"/"dmlh"
    std::vector<takeup_stream> streams;
    std::vector<takeup_segment> segments;
    // The first segment whose sizes are written again, where one before the
    // last has sizes that are not whole; past the last: the last only.
    size_t open_from = SIZE_MAX;
    // The chunks to keep, in file order: count of them, and chunk(i) gives
    // each (a callback, so that the caller's list is not copied).
    int64_t chunk_count = 0;
    takeup_chunk (*chunk)(const void *context, int64_t i) = nullptr;
    const void *context = nullptr;
    int64_t end = 0; // just past the last chunk kept (its padding included): where the indexes go
    // An idx1 that lies at or after end: the new index goes after it, and it
    // becomes "JUNK" only once the new one and the sizes are in the file, so
    // that a reader has one whole index at every moment. -1: none.
    int64_t old_idx1 = -1;
    int64_t old_idx1_end = 0; // just past it, padding included
    // Chunks given up before end (frames that are no whole image) and
    // damaged bytes become "JUNK" chunks, so that readers that scan the list
    // pass them by: at offset, the code, and a size word unless size < 0
    // (a chunk keeps its own).
    struct junk {
        int64_t offset;
        int64_t size;
    };
    std::vector<junk> given_up;
    // Size words of kept chunks set again (a damaged one that ran past the
    // next chunk): at offset, the value.
    struct size_word {
        int64_t offset;
        uint32_t value;
    };
    std::vector<size_word> sizes;
    // The file's bytes before its first movie list (the RIFF header, the
    // header list, JUNK): where a stream's super index has no room of its
    // own, the header list is built again in them, with room taken from
    // the JUNK, and written in one write. Empty: not given.
    std::vector<uint8_t> header_region;
    // An append: where the chunks added go (just past the old movie's last
    // RIFF, so that the old movie stays whole until its sizes are written
    // again); the old idx1 (old_idx1, in the last RIFF) then lies inside the
    // movie list and becomes "JUNK" once the new index is in the file.
    // -1: no chunks are added (a repair).
    int64_t append_at = -1;
    // The file as it was read: a take-up that finds it other once it holds
    // the lock (another append or repair came between, or a file was renamed
    // over the name) writes nothing and fails with EAGAIN. size -1: not checked.
    int64_t read_size = -1;
    uint64_t read_device = 0, read_inode = 0;
    int64_t read_mtime = 0; // nanoseconds on POSIX systems, 100 ns on Windows
};

enum class takeup_result {
    done,
    no_room, // a super index needs more room than the header holds for it
    failed,  // *error: the errno of the failure (EBUSY: another writer has the file)
};

// A movie taken up where it lies, chunks added after it, then completed.
struct takeup_writer;

// Takes up the movie at path where it lies: the file opened for the
// writer and locked, nothing written yet. Null with *error set on failure
// (EAGAIN: the file is not the one read).
takeup_writer *take_up(const char *path, const takeup_movie &movie, int *error);
// Appends a chunk (code "00dc", ...) at movie.append_at or after the last
// one added, in a new "AVIX" RIFF where the segment would pass 1 GiB.
// Nothing of the old movie is written to. False once the writer failed.
bool takeup_add(takeup_writer *t, const char code[4], const void *data, uint32_t size);
// No_room when the header has no room for the super indexes of the
// segments so far and of those that bytes more of chunks (none longer than
// largest) will start; done otherwise.
takeup_result takeup_check(takeup_writer *t, int64_t bytes, uint32_t largest);
// Completes the movie: its indexes after its last chunk (idx1 for one RIFF;
// for several, a standard index of each stream in each, all in the last
// movie list), the chunks given up marked as JUNK, then the sizes of the
// movie lists and RIFFs it changed (the last first), the old idx1 marked as
// JUNK, then the header's fields (the counts, the super indexes), and last
// the file cut to its end. What a kill in between leaves is never read
// worse than before: the kept chunks are never written to, and every size
// and field is written only once what it covers is in the file. No_room
// leaves the movie as it was taken up. Frees t.
takeup_result takeup_complete(takeup_writer *t, int *error);
// The errno of the writer's first failure; 0 while all is well.
int takeup_error(const takeup_writer *t);
// Closes the file without completing it; frees t.
void takeup_abandon(takeup_writer *t);
// Closes the file's descriptor without writing what is buffered (a copy of
// the writer in a child after fork()); frees t.
void takeup_drop(takeup_writer *t);
// The writer record the take-up writes through: its latch is the take-up's.
rivl_writer *takeup_record(takeup_writer *t);

// Takes up the movie at path where it lies and completes it.
takeup_result complete_in_place(const char *path, const takeup_movie &movie, int *error);

} // namespace rivlet::detail

#endif
