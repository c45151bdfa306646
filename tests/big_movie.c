/*
 * big_movie: writes a movie of COUNT frames of one MiB each through the
 * shared library, every frame different, and reports rivl_close's result.
 * Built for Linux and for Windows, the two outputs must be the same bytes.
 *
 *     big_movie OUT.avi COUNT
 */
#include <rivlet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    enum { FRAME = 1 << 20 };
    static unsigned char frame[FRAME];
    int count = argc == 3 ? atoi(argv[2]) : 0;
    rivl_writer *w = count > 0 ? rivl_open(argv[1], 640, 480, "MJPG", 25, NULL) : NULL;
    if (w == NULL) {
        fprintf(stderr, "usage: big_movie OUT.avi COUNT (or the file cannot be created)\n");
        return 2;
    }
    for (size_t i = 0; i < sizeof frame; ++i)
        frame[i] = (unsigned char)(i * 7 + 3);
    frame[0] = 0xFF;
    frame[1] = 0xD8;
    for (int i = 0; i < count; ++i) {
        memcpy(frame + 2, &i, sizeof i); /* each frame its own */
        rivl_add_frame(w, frame, FRAME - (i % 4));
    }
    return rivl_close(w) == 0 ? 0 : 1;
}
