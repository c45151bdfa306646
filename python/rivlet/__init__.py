"""Writes Motion-JPEG AVI movies from JPEG images held in memory.

Every frame is stored byte for byte: nothing is decoded or re-encoded.

    import rivlet

    with rivlet.Writer("out.avi", 640, 480, 25) as movie:
        for jpeg in frames:          # bytes, bytearray, memoryview, NumPy
            movie.add_frame(jpeg)

rivlet.jpeg_size(data) gives a JPEG image's (width, height).
"""
from rivlet._rivlet import MAX_FRAME_SIZE, Writer, __version__, jpeg_size, library_version

__all__ = ["Writer", "jpeg_size", "MAX_FRAME_SIZE", "library_version", "__version__"]
