"""Writes Motion-JPEG AVI movies from JPEG images held in memory.

Every frame is stored byte for byte: nothing is decoded or re-encoded.

    import rivlet

    with rivlet.Writer("out.avi", 640, 480, 25) as movie:
        for jpeg in frames:          # bytes, bytearray, memoryview, NumPy
            movie.add_frame(jpeg)

rivlet.jpeg_size(data) gives a JPEG image's (width, height).

Movies are read back, closed or cut short, and repaired:

    movie = rivlet.Movie("capture.avi")
    print(movie.width, movie.height, movie.rate, len(movie))   # rate: a Fraction
    for jpeg in movie.frames():
        ...
    print(rivlet.repair("broken.avi", "fixed.avi"))            # "Kept 5400 of 5401 frames ..."
"""
from rivlet._rivlet import MAX_FRAME_SIZE, Movie, Writer, __version__, jpeg_size, library_version, repair

__all__ = ["Movie", "Writer", "jpeg_size", "repair", "MAX_FRAME_SIZE", "library_version", "__version__"]
