// Facts of the JPEG marker codes that the parser and the stream splitter
// share.
#ifndef STILVAR_JPEG_MARKERS_H
#define STILVAR_JPEG_MARKERS_H

// RST0 to RST7: restart markers, which stand alone inside the entropy-coded data.
inline bool is_restart_marker(int marker)
{
    return marker >= 0xD0 && marker <= 0xD7;
}

// Markers that stand alone, without a length: TEM and RSTn.
inline bool is_standalone_marker(int marker)
{
    return marker == 0x01 || is_restart_marker(marker);
}

#endif
