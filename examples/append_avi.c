/*
 * append_avi: appends JPEG files to the end of a closed Motion-JPEG AVI
 * movie of any writer, where it lies, through rivl_open_append (the static
 * library's).
 *
 *   cc -o append_avi append_avi.c $(pkg-config --cflags --libs --static rivlet-static)
 *   ./append_avi movie.avi more001.jpg more002.jpg ...
 *
 * A movie cut short is repaired first: rivlet repair --in-place movie.avi.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <rivlet.h>

/* The whole file at path in a buffer of its own (freed by the caller), or
 * null. */
static unsigned char *read_jpeg(const char *path, long *size)
{
    FILE *f = fopen(path, "rb");
    unsigned char *data = NULL;
    if (f == NULL)
        return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (*size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        data = malloc(*size > 0 ? (size_t)*size : 1);
        if (data != NULL && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
            free(data);
            data = NULL;
        }
    }
    fclose(f);
    return data;
}

int main(int argc, char **argv)
{
    rivl_writer *w;
    int i;
    if (argc < 3) {
        fprintf(stderr, "usage: %s MOVIE.avi FRAME.jpg...\n", argv[0]);
        return 2;
    }
    w = rivl_open_append(argv[1]);
    if (w == NULL) {
        fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    for (i = 2; i < argc; ++i) {
        long size = 0;
        unsigned char *frame = read_jpeg(argv[i], &size);
        if (frame == NULL) {
            fprintf(stderr, "%s: cannot be read\n", argv[i]);
            break;
        }
        rivl_add_frame(w, frame, (int32_t)size);
        free(frame);
    }
    if (rivl_close(w) != 0) {
        fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    return i == argc ? 0 : 1;
}
