// Chunks taken whole from another movie file: a run of consecutive chunks
// that lie in a byte range of it, added with their index entries as one
// frame or audio call at a time would have added them. A run of at least
// RUN_SHARE_SIZE bytes is placed at the same offset modulo 4096 as in its
// file, after a "JUNK" chunk that every reader skips, so that the system can
// share its whole blocks (or copy them itself); a shorter one is copied as
// any chunk. The bytes of the output are the same on every system. The
// static library's only: the shared one does not export it.
#ifndef RIVLET_CHUNK_RUN_H
#define RIVLET_CHUNK_RUN_H

#include <cstdint>

#include "rivlet.h"

namespace rivlet::detail {

constexpr int64_t RUN_SHARE_SIZE = 64 * 1024;

// Adds count chunks that lie one after the other from offset in source (a
// descriptor, on Windows a HANDLE, open for reading): each its 8-byte header
// as the writer writes it ("00dc" video, or "00db" after set_video_db;
// "01wb" audio), its data and the pad
// byte after an odd size. entries: their size words, audio ones with the
// top bit set. A failure latches in the writer as a write's does; false
// then (and when the writer had failed before).
bool add_chunk_run(rivl_writer *w, intptr_t source, int64_t offset, const uint32_t *entries, int32_t count);

// Makes the video chunks' code "00db" (db true) or "00dc", for the frames
// added after it and every index: a movie whose chunks are taken whole from
// one of "00db" keeps that code, as readers take one code a stream.
void set_video_db(rivl_writer *w, bool db);

} // namespace rivlet::detail

#endif
