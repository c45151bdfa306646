// The JPEG marker codes by name, and the classes of marker the walks tell
// apart. Every marker code of the project is spelled here.
#ifndef RIVLET_JPEG_MARKERS_H
#define RIVLET_JPEG_MARKERS_H

#include <cstdint>

namespace rivlet {

// The byte that begins every marker; more of it before a marker are fill.
constexpr uint8_t M_PREFIX = 0xFF;
// In entropy-coded data, FF 00 is a data byte FF (stuffed), not a marker.
constexpr uint8_t M_STUFFED = 0x00;

constexpr uint8_t M_TEM = 0x01;
constexpr uint8_t M_SOF0 = 0xC0; // baseline
constexpr uint8_t M_SOF1 = 0xC1; // extended sequential
constexpr uint8_t M_SOF2 = 0xC2; // progressive
constexpr uint8_t M_SOF3 = 0xC3; // lossless
constexpr uint8_t M_DHT = 0xC4;
constexpr uint8_t M_SOF5 = 0xC5;
constexpr uint8_t M_SOF7 = 0xC7;
constexpr uint8_t M_JPG = 0xC8;
constexpr uint8_t M_SOF9 = 0xC9; // arithmetic-coded from here on
constexpr uint8_t M_SOF11 = 0xCB;
constexpr uint8_t M_DAC = 0xCC;
constexpr uint8_t M_SOF13 = 0xCD;
constexpr uint8_t M_SOF15 = 0xCF;
constexpr uint8_t M_RST0 = 0xD0;
constexpr uint8_t M_RST7 = 0xD7;
constexpr uint8_t M_SOI = 0xD8;
constexpr uint8_t M_EOI = 0xD9;
constexpr uint8_t M_SOS = 0xDA;
constexpr uint8_t M_APP1 = 0xE1;

// RST0 to RST7: restart markers, which stand alone inside the entropy-coded data.
inline bool is_restart_marker(int marker)
{
    return marker >= M_RST0 && marker <= M_RST7;
}

// Markers that stand alone, without a length: TEM and RSTn.
inline bool is_standalone_marker(int marker)
{
    return marker == M_TEM || is_restart_marker(marker);
}

// The frame headers MJPEG players decode: baseline, extended, progressive.
inline bool is_frame_header(int marker)
{
    return marker == M_SOF0 || marker == M_SOF1 || marker == M_SOF2;
}

// Lossless and arithmetic-coded frame headers, which MJPEG players do not
// decode (C4, C8 and CC among them are DHT, JPG and DAC).
inline bool is_unsupported_frame_header(int marker)
{
    return marker == M_SOF3 || (marker >= M_SOF5 && marker <= M_SOF7) || (marker >= M_SOF9 && marker <= M_SOF11) ||
           (marker >= M_SOF13 && marker <= M_SOF15);
}

// Codes that no image holds in its marker structure: a stuffed zero and the
// reserved codes 02..BF.
inline bool is_reserved_marker(int marker)
{
    return marker == M_STUFFED || (marker > M_TEM && marker < M_SOF0);
}

} // namespace rivlet

#endif
