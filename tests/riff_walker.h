// An independent reader of the AVI files rivlet writes. It parses the RIFF
// structure, checks every size word, the chunk padding and every index entry
// against the chunk it names, and collects what the tests look at.
#ifndef RIVLET_RIFF_WALKER_H
#define RIVLET_RIFF_WALKER_H

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

// The words of the main header ("avih", AVIMAINHEADER), in file order.
enum avih_word {
    dwMicroSecPerFrame,
    dwMaxBytesPerSec,
    dwPaddingGranularity,
    dwFlags,
    dwTotalFrames,
    dwInitialFrames,
    dwStreams,
    dwSuggestedBufferSize,
    dwWidth,
    dwHeight,
};

struct avi_chunk {
    std::string fcc;       // chunk code, or "LIST"/"RIFF"
    std::string list_type; // for lists: "hdrl", "movi", ...
    int64_t offset;        // file offset of the code
    uint32_t size;         // the size word
    int segment;           // RIFF number, 0 for "AVI "
};

struct avi_stream {
    std::string type;    // fccType
    std::string handler; // fccHandler, raw four bytes
    int32_t strh[10];    // dwFlags .. dwSampleSize
    bytes strf;
    int64_t list_offset;
    uint32_t list_size;
    int64_t indx_offset = -1; // the OpenDML super index, when there is one
};

struct idx1_entry {
    std::string fcc;
    uint32_t flags;
    uint32_t offset;
    uint32_t size;
};

struct avi_file {
    bytes data;
    std::vector<std::string> errors;
    std::vector<avi_chunk> riffs; // one per RIFF segment
    std::vector<avi_chunk> top;   // the chunks directly inside the first RIFF
    int32_t avih[14] = {};
    std::vector<avi_stream> streams;
    std::vector<avi_chunk> chunks; // data chunks ("00dc", "01wb") of every movi list, in order
    std::vector<avi_chunk> movis;  // the movi lists, one per segment
    std::vector<idx1_entry> idx1;
    bool has_idx1 = false;
    std::vector<avi_chunk> std_indexes; // "ix00", "ix01" chunks of every movi list
    int64_t dmlh_frames = -1;           // from "LIST" "odml", when there is one

    uint32_t u32(int64_t offset) const;
    uint16_t u16(int64_t offset) const;
    std::string fcc(int64_t offset) const;
    bytes chunk_data(const avi_chunk &c) const;
    const avi_chunk *find_top(const std::string &fcc, const std::string &list_type = "") const;
    int count(const std::string &fcc) const;
};

// Parses the file at path. A closed file must give no errors; an unclosed
// one (open_file) is allowed zero sizes in RIFF and movi and no index.
avi_file walk_avi(const std::string &path, bool open_file = false);

#endif
