// riff_check FILE [--open]: checks a movie with the RIFF walker. Prints
// "frames=N audio_chunks=M" and exits 0 when the file is valid; prints each
// fault and exits 1 otherwise. --open accepts a movie whose writer was never
// closed.
#include <cstdio>
#include <cstring>

#include "riff_walker.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: riff_check FILE [--open]\n");
        return 2;
    }
    bool open_file = argc > 2 && std::strcmp(argv[2], "--open") == 0;
    avi_file avi = walk_avi(argv[1], open_file);
    for (const std::string &e : avi.errors)
        std::printf("%s\n", e.c_str());
    std::printf("frames=%d audio_chunks=%d\n", avi.count("00dc"), avi.count("01wb"));
    return avi.errors.empty() ? 0 : 1;
}
