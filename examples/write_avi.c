/*
 * write_avi: writes the JPEG files named on the command line into an AVI
 * movie, one file a frame, through the rivlet library.
 *
 *     write_avi out.avi WIDTH HEIGHT FPS frame0.jpg frame1.jpg ...
 */
#include <stdio.h>
#include <stdlib.h>

#include <rivlet.h>

/* Reads a whole file into a new buffer; returns its length, or -1. */
static long read_whole(const char *name, unsigned char **data)
{
    FILE *f = fopen(name, "rb");
    if (f == NULL)
        return -1;
    long length = -1;
    if (fseek(f, 0, SEEK_END) == 0 && (length = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        *data = malloc(length > 0 ? (size_t)length : 1);
        if (*data == NULL || fread(*data, 1, (size_t)length, f) != (size_t)length) {
            free(*data);
            length = -1;
        }
    }
    fclose(f);
    return length;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s out.avi WIDTH HEIGHT FPS [frame.jpg ...]\n", argv[0]);
        return 2;
    }
    printf("rivlet %d.%d.%d\n", RIVL_VERSION_MAJOR, RIVL_VERSION_MINOR, RIVL_VERSION_PATCH);

    rivl_writer *writer = rivl_open(argv[1], atoi(argv[2]), atoi(argv[3]), "MJPG", atoi(argv[4]), NULL);
    if (writer == NULL) {
        fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    int status = 0;
    for (int i = 5; i < argc; ++i) {
        unsigned char *data = NULL;
        long length = read_whole(argv[i], &data);
        if (length < 0 || length > INT32_MAX) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            status = 1;
            break;
        }
        rivl_add_frame(writer, data, (int32_t)length); /* copied before it returns */
        free(data);
    }
    if (rivl_close(writer) != 0) { /* always releases the writer */
        fprintf(stderr, "writing %s failed\n", argv[1]);
        status = 1;
    }
    return status;
}
