// The cut-back after a failed write (a full disk, a file-size limit, an I/O
// error).
//
// What it keeps: every chunk that reached the file whole, less only the last
// ones whose space the indexes need. It never gives space back before the
// movie is complete: the indexes are written over the chunks given up, inside
// the bytes the file already holds, so that no other writer of a full disk
// can take that space in between, and no file-size limit is crossed. A
// "JUNK" chunk covers what is left of the given-up chunks after the indexes.
// Then come the sizes and the header region, and only then is the file cut
// back to the end of the movie.
//
// Why it ends: it makes one attempt. Writing where the file already holds
// bytes fails only by an I/O error, which a second attempt would meet again.
// When that attempt fails, the file is left as it is, an unclosed movie of
// every chunk still whole in it (the chunks before the indexes, at least),
// which readers that scan the movie list find; rivl_close returns -1 either
// way.
//
// What a kill in the middle leaves: the chunks kept are never written to, so
// they stay readable in every case. Killed while the indexes are written, the
// file is an unclosed movie whose list holds the kept chunks, then a whole or
// partial index over given-up chunks; after the "JUNK" chunk and the sizes
// it is complete but for the header's counts (the last refresh's) and the
// size of the first RIFF; after the header region it is complete, with the
// given-up bytes after its end until the cut.
#include <algorithm>

#include "rivlet_internal.h"

namespace rivlet::detail {

void cut_back(rivl_writer *w)
{
    int64_t disk = -1;
    if (out_disk_size(w->file, &disk) != 0 || disk < 0)
        return;                                            // a device, or no size to go by: nothing to keep
    const int64_t whole = std::min(w->file.written, disk); // every append before here reached the file
    int32_t s = w->segment_count - 1;
    int32_t k = w->index_count;
    int64_t end = chunks_end(w, s, k);
    while (end > whole || end + index_bytes(w, s, k) > disk) {
        if (k == w->segments[s].first_entry) { // nothing left in s: end at s - 1
            if (s == 0)
                return;
            --s;
            end = chunks_end(w, s, k);
            continue;
        }
        --k;
        end -= entry_span(w, k);
    }

    w->index_count = k;
    w->segment_count = s + 1;
    w->segments[s].end = 0;
    w->video_stream_header.length = 0;
    w->audio_bytes = 0;
    for (int32_t i = 0; i < k; ++i) {
        if (in_stream(w->index[i], 0))
            w->video_stream_header.length += 1;
        else
            w->audio_bytes += entry_size(w->index[i]);
    }
    w->held_end = disk;
    // The cut-back writes as a sound writer does, its own first failure
    // latched (and every write after it refused: one attempt); the latch
    // then holds the earlier failure again, the one the writer reports.
    const int reason = w->error;
    w->error = 0;
    out_rewind(w->file, end);
    complete(w);
    // Last, once the movie is complete. When the cut fails, the "JUNK" chunk
    // still covers what lies past the movie, which stays valid.
    if (!failed(w))
        out_truncate(w->file, w->segments[s].end);
    if (reason != 0)
        w->error = reason;
}

} // namespace rivlet::detail
