/*
 * rivlet: writes Motion-JPEG (or any pre-compressed) frames into an AVI file.
 *
 * Calling order: rivl_open, then rivl_add_frame for each frame in the order
 * the frames are to appear, then rivl_close exactly once. The indexes and
 * the sizes reach the file only in rivl_close. The header region, with the
 * settings and the counts so far, is also written while the movie grows: at
 * the first chunk added once 0.25 s of wall time has passed since the last
 * time, every 8 MiB of chunks in the first segment, and at each new segment.
 * Each time the buffered chunks are written out first and counted, so that a
 * killed movie shows its length, at most 0.25 s short and never longer than
 * the file, and loses at most the chunks of the last 0.25 s; rivl_close
 * writes it with the final counts.
 *
 * Threads: one writer belongs to one thread at a time. The library has no
 * global state, so separate writers may be used from separate threads.
 *
 * Paths are UTF-8 on every system; on Windows they are opened through the
 * wide (UTF-16) calls, so any file name works.
 *
 * Ownership: the library owns the writer from rivl_open until rivl_close,
 * which releases it whatever happens. The caller owns every buffer it passes;
 * the bytes have been copied to the file's stream before the call returns.
 *
 * Failures: a failed write at any point, also inside rivl_close, leaves a
 * valid movie of the chunks that reached the file whole. A process killed at
 * any point leaves the complete movie or an unclosed one whose readers find
 * only whole frames, in order.
 */
#ifndef RIVLET_H
#define RIVLET_H

#include <stddef.h> /* NULL, size_t */
#include <stdint.h>

#include "rivlet_version.h" /* RIVL_VERSION_MAJOR, _MINOR, _PATCH */

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(RIVLET_BUILDING_SHARED)
#    define RIVL_API __declspec(dllexport)
#  elif defined(RIVLET_STATIC)
#    define RIVL_API
#  else
#    define RIVL_API __declspec(dllimport)
#  endif
#elif defined(RIVLET_BUILDING_SHARED)
#  define RIVL_API __attribute__((visibility("default")))
#else
#  define RIVL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The largest frame (or audio chunk) that readers take back: FFmpeg refuses a
 * packet of INT_MAX - 64 bytes or more (its input padding), and a chunk's
 * size is padded up to a multiple of four.
 */
#define RIVL_MAX_FRAME_SIZE 2147483580

/* One AVI file under construction. Opaque to callers. */
typedef struct rivl_writer rivl_writer;

/* PCM audio description for a second stream; copied by rivl_open. */
typedef struct rivl_audio {
    int32_t channels;
    int32_t bits; /* bits per sample */
    int32_t samples_per_second;
} rivl_audio;

/*
 * Creates (or truncates) the file at path and writes the provisional header.
 * width, height: at least 1. codec: at least four ASCII characters, of which
 * the first four are used ("MJPG"); no more than four are read. rate: frames
 * per second, at least 1. audio: null for video only,
 * or PCM of 1 to 65535 channels, 8, 16, 24 or 32 bits, at least 1 sample per
 * second, a block alignment (channels x bits / 8) of at most 65535 and a byte
 * rate (block alignment x samples per second) below 2^32.
 * Returns null, creating nothing, when the file cannot be created, when memory
 * is short, when path or codec is null, width, height or rate is below 1, codec
 * has fewer than four characters or audio is outside those ranges. Whenever it returns null, errno says why: EINVAL for an
 * argument it refuses, ENOMEM, EBUSY when another writer has the file open,
 * or the system's reason the file could not be created or its provisional
 * header not written (ENOSPC on a disk full from the start, EFBIG under a
 * file-size limit). A file that the header could not be written to is
 * removed if rivl_open created it; an existing file it emptied stays empty
 * (its old contents cannot be restored), and a device such as /dev/full is
 * never removed.
 *
 * On success errno is left as it was found.
 *
 * One writer per file: the writer holds an advisory lock on the file until
 * rivl_close. While it does, rivl_open of the same file by another writer of
 * this library, in any process, returns null and leaves the file as it is.
 * Programs that do not take the lock are not kept out.
 */
RIVL_API rivl_writer *rivl_open(const char *path, int32_t width, int32_t height, const char *codec, int32_t rate,
                                const rivl_audio *audio);

/*
 * Appends one video frame of length bytes (0 or more), stored unchanged and
 * followed by zero bytes up to a multiple of four. A negative length, null
 * data with a length above 0, a frame above RIVL_MAX_FRAME_SIZE (EFBIG, the
 * data unread), a frame that would take the file past its size
 * limit, a write error or a lack of memory is remembered; that frame and
 * every later chunk are dropped, and rivl_close reports the failure.
 * errno: left untouched while the writer is sound; once it has failed, set to
 * the reason of its first failure (as rivl_close gives it) by this call and
 * every later one, so that a caller who sets errno to 0 before a call learns
 * of a failure (a full disk, say) at that frame. EINVAL for a null writer.
 */
RIVL_API void rivl_add_frame(rivl_writer *writer, const void *data, int32_t length);

/*
 * Completes the index and the header and releases the writer, always.
 * Returns 0 when every byte reached the file, -1 after any failure; the file
 * then still holds a valid movie of the chunks written before the failure.
 * With -1, errno holds the reason of the first failure: EINVAL for misuse
 * (a refused argument), EFBIG for a chunk or a movie larger than the file
 * can hold, ENOMEM, or the system's reason for a failed write, truncation or
 * close (ENOSPC for a full disk, say). A null writer gives -1 and EINVAL.
 */
RIVL_API int rivl_close(rivl_writer *writer);

#ifdef RIVLET_STATIC
/*
 * The functions below belong to the writer module but are not exported by the
 * shared library: they are for code linked with librivlet_static, which
 * defines RIVLET_STATIC (the CMake target rivlet::rivlet_static and
 * rivlet-static.pc do). The settings change only the writer: they take
 * effect in the next header region written, at the next refresh or at the
 * latest in rivl_close, and chunks already written stay as they are.
 */

/*
 * Takes up the closed movie at path, of any writer (this library, FFmpeg,
 * GStreamer...), where it lies, for more chunks after its own: then
 * rivl_add_frame and rivl_add_audio as for a new movie, and rivl_close
 * exactly once, which writes indexes of every old and new chunk, the sizes
 * and the header's counts. Nothing of the old movie is copied, and every
 * promise of a new movie holds: a failed write or a process killed at any
 * point loses none of its old frames. rivl_abandon leaves it as it was
 * taken up (but for the bytes past its end). The movie keeps its own
 * settings: rivl_set_framerate, rivl_set_rate, rivl_set_size, rivl_set_codec,
 * rivl_set_audio_tag and rivl_set_channel_mask change nothing and are a failure (EINVAL),
 * remembered as in rivl_add_frame. Audio goes to its first audio stream,
 * which must be PCM of 8, 16, 24 or 32 bits (else EINVAL). A movie whose
 * header leaves no room for the indexes past 1 GiB (another writer's)
 * refuses the chunk that would need them (EFBIG) and completes with those
 * before it. A movie cut short is first repaired in place (rivlet repair
 * --in-place does it).
 * Returns null, changing nothing, with errno: EINVAL for a null path,
 * EILSEQ when the file is no RIFF AVI movie, ENOTSUP for one without
 * Motion-JPEG video ("MJPG"), EBADMSG for one that is cut short or damaged
 * (a size not set, a torn chunk, an index missing or in disagreement),
 * ENODATA for one that holds no chunk, EBUSY when another writer has it
 * open, ENOMEM, or the system's reason it cannot be opened for reading and
 * writing (ENOENT, EACCES...). On success errno is left as it was found.
 */
rivl_writer *rivl_open_append(const char *path);

/*
 * Appends PCM audio data as one chunk ("01wb"), interleaved with the frames in
 * the order of the calls. A chunk holds whole sample blocks only (channels x
 * bits / 8 bytes): the bytes that make no whole block are carried into the
 * next call, so a call may write no chunk; rivl_close writes a partial block
 * left over, completed with zero bytes, as the last audio chunk. An odd size
 * (8-bit mono) is followed by one zero byte outside it. Failures are handled
 * as in rivl_add_frame, errno too.
 */
void rivl_add_audio(rivl_writer *writer, const void *data, int32_t length);

/*
 * Changes the frame rate. A whole number gives rate/1; any other rate is
 * stored as the nearest fraction with a denominator of at most 1001 (29.97
 * gives 2997/100). A rate of 0 or below, NaN, infinity or 2^31 and above
 * changes nothing and is a failure (EINVAL), remembered as in rivl_add_frame.
 */
void rivl_set_framerate(rivl_writer *writer, float rate);

/*
 * Changes the frame rate to exactly num/den frames per second (30000/1001
 * for NTSC), stored as given: the video stream's rate num and scale den, and
 * 1000000 x den / num microseconds per frame, truncated (at most 2^31 - 1).
 * A num or den below 1 changes nothing and is a failure (EINVAL), remembered
 * as in rivl_add_frame.
 */
void rivl_set_rate(rivl_writer *writer, int32_t num, int32_t den);

/*
 * Declares the kind of the audio samples: 1 for integer PCM or 3 for IEEE
 * float (of 32 bits). The audio stream's format then says so as readers
 * expect it: with tag 1 for integers of up to 16 bits in 1 or 2 channels,
 * otherwise as WAVE_FORMAT_EXTENSIBLE (0xFFFE) with that subformat and the
 * speakers of rivl_set_channel_mask. Without
 * this call the tag is 1 (PCM), as rivl_open sets it. Any other kind, float
 * of other than 32 bits, a writer without audio, or an extensible format
 * that leaves the header no room for the segments already begun changes
 * nothing and is a failure (EINVAL), remembered as in rivl_add_frame.
 */
void rivl_set_audio_tag(rivl_writer *writer, int32_t format_tag);

/*
 * Declares the speakers of the audio channels (WAVE_FORMAT_EXTENSIBLE's
 * dwChannelMask). 0, as rivl_open sets it, stands for the standard ones:
 * front center (0x4) for mono, front left and right (0x3) for stereo, none
 * beyond. Other speakers make the format extensible, as in
 * rivl_set_audio_tag. A mask of more speakers than channels, a writer
 * without audio, or an extensible format that leaves the header no room
 * changes nothing and is a failure (EINVAL), remembered as in rivl_add_frame.
 */
void rivl_set_channel_mask(rivl_writer *writer, uint32_t mask);

/*
 * Changes the codec code (the first four characters of codec). A null codec
 * or one of fewer than four characters changes nothing and is a failure
 * (EINVAL), remembered as in rivl_add_frame.
 */
void rivl_set_codec(rivl_writer *writer, const char *codec);

/*
 * Changes the frame size declared in the header. A width or height below 1
 * changes nothing and is a failure (EINVAL), remembered as in rivl_add_frame.
 */
void rivl_set_size(rivl_writer *writer, int32_t width, int32_t height);

/*
 * Releases the writer and closes its file without writing a byte, whatever
 * is buffered: for a process that holds a copy of a writer another process
 * opened (a child after fork()), whose writes would spoil that process's
 * movie. The file, and the lock on it, stay with the process that opened it.
 */
void rivl_abandon(rivl_writer *writer);

/*
 * The reason of the writer's first failure, as rivl_close would set errno
 * (see there); 0 while the writer is sound. A capture program learns of a
 * full disk at the next frame this way rather than at rivl_close. EINVAL
 * for a null writer.
 */
int rivl_error(const rivl_writer *writer);
#endif /* RIVLET_STATIC */

#ifdef __cplusplus
}
#endif

#endif /* RIVLET_H */
