// The cut-back after a failed write (a full disk, a file-size limit, an I/O
// error). It keeps the chunks that reached the file whole and, of those, as
// many as leave room for their indexes within the room the file had, and cuts
// the file back to the end of the last one kept. The chunks after it are
// dropped, as after any failure. Completing the movie then writes the indexes
// and the header of exactly the chunks kept, so the file is a valid movie of
// them.
#include "rivlet_internal.h"

bool cut_back(rivl_writer *w, int64_t room)
{
    const int64_t whole = w->file.written; // every append before here reached the file
    int32_t s = w->segment_count - 1;
    int32_t k = w->index_count;
    int64_t end = chunks_end(w, s, k);
    while (end > whole || end + index_bytes(w, s, k) > room) {
        if (k == w->segments[s].first_entry) { // nothing left in s: end at s - 1
            if (s == 0)
                return false;
            --s;
            end = chunks_end(w, s, k);
            continue;
        }
        --k;
        end -= chunk_span(w->index[k]);
    }
    if (!out_truncate(w->file, end))
        return false;

    w->index_count = k;
    w->segment_count = s + 1;
    w->segments[s].end = 0;
    w->riff_start = w->segments[s].riff_offset;
    w->movi_size_pos = w->segments[s].movi_offset - 4;
    w->end = end;
    w->video_stream_header.length = 0;
    w->audio_bytes = 0;
    for (int32_t i = 0; i < k; ++i) {
        if (in_stream(w->index[i], 0))
            w->video_stream_header.length += 1;
        else
            w->audio_bytes += entry_size(w->index[i]);
    }
    return true;
}
