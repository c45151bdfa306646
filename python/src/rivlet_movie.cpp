// The movie reader for Python: rivlet.Movie (a movie read back: its size,
// rate, frames and audio) and rivlet.repair, as the rivlet tool repairs.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "jpeg_frame.h"
#include "movie_reader.h"
#include "movie_repair.h"

// Turns AVI reading and repair into a Python type and a function, with failures raised as Python
// exceptions. Constructing a Movie reads the chunk list once, checks that the video is MJPG, opens
// the file again for frame data and sorts the chunks into a video and an audio list. Later calls
// look an index up in one of those lists and read that chunk's bytes from disk. Closing drops only
// the open file, so sizes, rates and lengths still answer from memory. repair runs the same check
// on its source before it looks at the target, and both give up the interpreter lock while the
// library does file work.
int add_movie(PyObject *module);

namespace {

// The object owns everything it points to, and release() frees it. The two lists are held by
// pointer because Python allocates the object as raw memory and runs no C++ constructors on it.
struct movie_object {
    PyObject_HEAD avi_movie *m;         // what the reader found
    movie_file *file;                   // open for the frames; null once closed
    PyObject *path;                     // as given
    std::vector<size_t> *video, *audio; // places in m->chunks of the frames and of the audio chunks
};

// Calling OSError with an errno lets Python pick the subclass, so ENOENT yields FileNotFoundError;
// that is why the type set below is taken from the new object. It returns null in every case, so a
// caller can return its result directly.
PyObject *raise_open_error(int error, PyObject *path)
{
    PyObject *e = PyObject_CallFunction(PyExc_OSError, "isO", error, std::strerror(error), path);
    if (e != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e)), e);
        Py_DECREF(e);
    }
    return nullptr;
}

// The path as UTF-8 bytes, as the library takes it.
PyObject *path_bytes(PyObject *path)
{
    // Gives a new reference to a str or bytes, also for os.PathLike objects. surrogateescape below
    // turns a name that Python decoded from odd bytes back into the same bytes, such as U+DCFF
    // into 0xFF.
    PyObject *p = PyOS_FSPath(path);
    if (p == nullptr)
        return nullptr;
    PyObject *b = nullptr;
    if (PyUnicode_Check(p))
        b = PyUnicode_AsEncodedString(p, "utf-8", "surrogateescape");
    else if (PyBytes_Check(p)) {
        b = p;
        Py_INCREF(b);
    } else
        PyErr_SetString(PyExc_TypeError, "path must be str, bytes or os.PathLike");
    Py_DECREF(p);
    return b;
}

// Reads the movie at path and checks that it is Motion-JPEG; raises OSError
// or ValueError (with the tool's words) otherwise.
bool read_checked(const char *name, PyObject *path, avi_movie *m)
{
    int error = 0;
    std::string reason;
    // Other Python threads run while the file is read, so no Python call may be made before the
    // restore. The caller must keep the bytes object behind name alive throughout.
    PyThreadState *state = PyEval_SaveThread();
    read_result r = read_movie(name, m, &error, &reason);
    PyEval_RestoreThread(state);
    if (r == read_result::cannot_open) {
        raise_open_error(error, path);
        return false;
    }
    if (r == read_result::not_avi) {
        PyErr_Format(PyExc_ValueError, "%s is not an AVI movie: %s", name, reason.c_str());
        return false;
    }
    // A negative index means that the reader found no video stream. This is tested before the
    // codec is asked for, so the message names the real reason.
    if (m->video < 0) {
        PyErr_Format(PyExc_ValueError, "%s has no video stream", name);
        return false;
    }
    std::string codec = video_codec(*m);
    if (codec != "MJPG") {
        PyErr_Format(PyExc_ValueError, "%s is %s video, not Motion-JPEG (MJPG)", name, codec.c_str());
        return false;
    }
    return true;
}

PyObject *movie_new(PyTypeObject *type, PyObject *, PyObject *)
{
    auto *self = reinterpret_cast<movie_object *>(PyType_GenericAlloc(type, 0));
    if (self != nullptr) {
        // Nulls stand for "not read yet": Movie.__new__ can be called without __init__, and both
        // the methods and the deallocator must cope with such an object.
        self->m = nullptr;
        self->file = nullptr;
        self->path = nullptr;
        self->video = self->audio = nullptr;
    }
    return reinterpret_cast<PyObject *>(self);
}

// Serves both a repeated __init__ and the deallocator. Setting each pointer back to null makes a
// second call harmless, as deleting null does nothing.
void release(movie_object *self)
{
    delete self->m;
    delete self->file;
    delete self->video;
    delete self->audio;
    self->m = nullptr;
    self->file = nullptr;
    self->video = self->audio = nullptr;
    Py_CLEAR(self->path);
}

int movie_init(PyObject *op, PyObject *args, PyObject *kwargs)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    static const char *keywords[] = {"path", nullptr};
    PyObject *path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Movie", const_cast<char **>(keywords), &path))
        return -1;
    // Converted before release(), so an argument of the wrong type leaves a movie that was already
    // read untouched.
    PyObject *name = path_bytes(path);
    if (name == nullptr)
        return -1;
    release(self);
    // The nothrow forms give null instead of throwing, since a C++ exception must not pass through
    // Python's C frames. If just some of the four succeed, they stay in the object for release()
    // to free.
    self->m = new (std::nothrow) avi_movie;
    self->file = new (std::nothrow) movie_file;
    self->video = new (std::nothrow) std::vector<size_t>;
    self->audio = new (std::nothrow) std::vector<size_t>;
    if (self->m == nullptr || self->file == nullptr || self->video == nullptr || self->audio == nullptr) {
        Py_DECREF(name);
        PyErr_NoMemory();
        return -1;
    }
    const char *text = PyBytes_AS_STRING(name);
    if (!read_checked(text, path, self->m)) {
        Py_DECREF(name);
        return -1;
    }
    // The movie is opened here for the later frame reads, apart from the reading above. A nonzero
    // result is the error number to raise.
    if (int error = self->file->open(text)) {
        Py_DECREF(name);
        raise_open_error(error, path);
        return -1;
    }
    Py_DECREF(name);
    // Keeps positions in m->chunks, not copies, and only for the chosen video and audio streams.
    // With chunks video, audio, video the lists become {0, 2} and {1}, so frame 1 is chunk 2.
    for (size_t i = 0; i < self->m->chunks.size(); ++i) {
        const movie_chunk &c = self->m->chunks[i];
        if (c.kind == chunk_kind::video && c.stream == self->m->video)
            self->video->push_back(i);
        else if (c.kind == chunk_kind::audio && c.stream == self->m->audio)
            self->audio->push_back(i);
    }
    self->path = path;
    Py_INCREF(path);
    return 0;
}

void movie_dealloc(PyObject *op)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    // The type is fetched before the object's memory is freed. Each instance of a type made from a
    // spec holds a reference to that type, which is given back last.
    PyTypeObject *type = Py_TYPE(op);
    release(self);
    type->tp_free(op);
    Py_DECREF(type);
}

bool check_read(movie_object *self)
{
    if (self->m == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the movie was not read");
        return false;
    }
    return true;
}

// The bytes of chunk place, without the padding after a frame's EOI.
PyObject *chunk_bytes(movie_object *self, const std::vector<size_t> &places, Py_ssize_t i, bool frame)
{
    // Tested before the file, so an object that was never read is not reported as closed.
    if (!check_read(self))
        return nullptr;
    if (self->file == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the movie is closed");
        return nullptr;
    }
    // Counts from the end: with 10 frames, -1 becomes 9, while -11 becomes -1 and fails the range
    // test below.
    if (i < 0)
        i += Py_ssize_t(places.size());
    if (i < 0 || size_t(i) >= places.size()) {
        PyErr_SetString(PyExc_IndexError, frame ? "frame index out of range" : "audio chunk index out of range");
        return nullptr;
    }
    const movie_chunk &c = self->m->chunks[places[size_t(i)]];
    // Allocated unfilled and read into directly, which saves a copy. Writing into a bytes object
    // is allowed only while no other code can see it.
    PyObject *out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(c.size));
    if (out == nullptr)
        return nullptr;
    char *data = PyBytes_AS_STRING(out);
    // Cleared so that an old error number is not reported. A read that fails without setting
    // errno, such as one cut short, is then raised as EIO.
    errno = 0;
    PyThreadState *state = PyEval_SaveThread();
    // An empty chunk needs no read and comes back as b''.
    bool ok = c.size == 0 || self->file->read_all(c.offset, data, c.size);
    PyEval_RestoreThread(state);
    if (!ok) {
        Py_DECREF(out);
        return raise_open_error(errno != 0 ? errno : EIO, self->path);
    }
    // Only frames are trimmed; audio bytes are returned just as stored.
    if (frame && c.size > 0) {
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data);
        size_t length = without_padding(bytes, c.size, whole_jpeg(bytes, c.size));
        // When resizing fails, Python has already freed the object and set out to null, so it must
        // not be released again here.
        if (length < c.size && _PyBytes_Resize(&out, Py_ssize_t(length)) < 0)
            return nullptr;
    }
    return out;
}

PyObject *movie_frame(PyObject *op, PyObject *index)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    Py_ssize_t i = PyNumber_AsSsize_t(index, PyExc_IndexError);
    // -1 is also a valid index, so only a pending exception tells a failure apart. An integer too
    // large for Py_ssize_t raises IndexError, as any index out of range does.
    if (i == -1 && PyErr_Occurred())
        return nullptr;
    // The check must come before *self->video is evaluated, because the list is null until the
    // movie has been read; the same check inside chunk_bytes would come too late.
    return check_read(self) ? chunk_bytes(self, *self->video, i, true) : nullptr;
}

PyObject *movie_audio_chunk(PyObject *op, PyObject *index)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    Py_ssize_t i = PyNumber_AsSsize_t(index, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred())
        return nullptr;
    return check_read(self) ? chunk_bytes(self, *self->audio, i, false) : nullptr;
}

// map(self.<method>, range(count)): each item read as it is asked for.
PyObject *lazy_items(PyObject *op, const char *method, size_t count)
{
    // The bound method holds a reference to the movie, so the iterator keeps it alive by itself.
    // The count is fixed now, but each item goes through the normal method, so closing the movie
    // midway makes the next item raise ValueError.
    PyObject *bound = PyObject_GetAttrString(op, method);
    if (bound == nullptr)
        return nullptr;
    PyObject *range = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyRange_Type), "n", Py_ssize_t(count));
    PyObject *out = range == nullptr ? nullptr
                                     : PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PyMap_Type), bound,
                                                                    range, nullptr);
    // The map holds its own references to both, so these are dropped whether or not it was
    // created.
    Py_DECREF(bound);
    Py_XDECREF(range);
    return out;
}

PyObject *movie_frames(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    return check_read(self) ? lazy_items(op, "frame", self->video->size()) : nullptr;
}

PyObject *movie_audio_chunks(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    return check_read(self) ? lazy_items(op, "audio_chunk", self->audio->size()) : nullptr;
}

// m[i]: frame i. Python has added the length to a negative index already:
// one still below 0 is before the first frame.
PyObject *movie_item(PyObject *op, Py_ssize_t i)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    // With 10 frames, m[-11] arrives here as -1. Passed on, chunk_bytes would add the length again
    // and return frame 9 instead of raising.
    if (i < 0) {
        PyErr_SetString(PyExc_IndexError, "frame index out of range");
        return nullptr;
    }
    return check_read(self) ? chunk_bytes(self, *self->video, i, true) : nullptr;
}

// Lets go of the file; the header's facts stay readable.
PyObject *movie_close(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    // Only the file goes; the chunk lists and header remain, so len() and the properties still
    // work. Deleting null is harmless, which is what allows a second close.
    delete self->file;
    self->file = nullptr;
    Py_RETURN_NONE;
}

PyObject *movie_enter(PyObject *op, PyObject *)
{
    Py_INCREF(op);
    return op;
}

PyObject *movie_exit(PyObject *op, PyObject *)
{
    PyObject *done = movie_close(op, nullptr);
    Py_XDECREF(done);
    // A false result tells Python not to swallow an exception raised inside the with block.
    Py_RETURN_FALSE;
}

PyObject *get_closed(PyObject *op, void *)
{
    // Also True for an object that was never read. It makes no check_read call, so asking never
    // raises.
    return PyBool_FromLong(reinterpret_cast<movie_object *>(op)->file == nullptr);
}

Py_ssize_t movie_length(PyObject *op)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    // -1 with an exception set is how a length slot reports failure to Python.
    return check_read(self) ? Py_ssize_t(self->video->size()) : -1;
}

// Returns null with ValueError already set when nothing was read. The pointer leads into
// m->streams, so it must not be kept past a release().
const movie_stream *video_stream(movie_object *self)
{
    return check_read(self) ? &self->m->streams[size_t(self->m->video)] : nullptr;
}

PyObject *get_width(PyObject *op, void *)
{
    const movie_stream *v = video_stream(reinterpret_cast<movie_object *>(op));
    return v == nullptr ? nullptr : PyLong_FromLong(v->width);
}

PyObject *get_height(PyObject *op, void *)
{
    const movie_stream *v = video_stream(reinterpret_cast<movie_object *>(op));
    // The header may store the height with a minus sign; -480 is reported as 480.
    return v == nullptr ? nullptr : PyLong_FromLong(v->height < 0 ? -long(v->height) : long(v->height));
}

PyObject *get_rate(PyObject *op, void *)
{
    const movie_stream *v = video_stream(reinterpret_cast<movie_object *>(op));
    if (v == nullptr)
        return nullptr;
    // A zero scale would make Fraction raise ZeroDivisionError, and a zero rate is no rate, so
    // either one gives None.
    if (v->rate == 0 || v->scale == 0)
        Py_RETURN_NONE;
    PyObject *fractions = PyImport_ImportModule("fractions");
    if (fractions == nullptr)
        return nullptr;
    // Fraction reduces the pair: 50 over 2 becomes 25, while 30000 over 1001 stays exact. The
    // casts match the "k" codes, as variadic arguments are not converted.
    PyObject *out = PyObject_CallMethod(fractions, "Fraction", "kk", (unsigned long)v->rate, (unsigned long)v->scale);
    Py_DECREF(fractions);
    return out;
}

PyObject *get_audio(PyObject *op, void *)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    if (!check_read(self))
        return nullptr;
    // A negative index means the movie has no audio stream, so it must not be used to look one up.
    if (self->m->audio < 0)
        Py_RETURN_NONE;
    const movie_stream &a = self->m->streams[size_t(self->m->audio)];
    return Py_BuildValue("(iik)", int(a.channels), int(a.bits), (unsigned long)a.samples_per_sec);
}

PyObject *get_audio_format(PyObject *op, void *)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    if (!check_read(self))
        return nullptr;
    if (self->m->audio < 0)
        Py_RETURN_NONE;
    return PyLong_FromLong(self->m->streams[size_t(self->m->audio)].format_tag);
}

PyObject *get_path(PyObject *op, void *)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    if (!check_read(self))
        return nullptr;
    Py_INCREF(self->path);
    return self->path;
}

PyObject *movie_repr(PyObject *op)
{
    auto *self = reinterpret_cast<movie_object *>(op);
    // Answers with a text instead of raising, so that an unread object can still be printed, for
    // example in a debugger.
    if (self->m == nullptr)
        return PyUnicode_FromString("<rivlet.Movie (not read)>");
    const movie_stream &v = self->m->streams[size_t(self->m->video)];
    return PyUnicode_FromFormat("<rivlet.Movie %R %dx%d, %zd frames>", self->path, int(v.width), int(v.height),
                                Py_ssize_t(self->video->size()));
}

// lazy_items finds "frame" and "audio_chunk" by these names, so renaming an entry here means
// changing movie_frames or movie_audio_chunks too.
PyMethodDef movie_methods[] = {
    {"frame", movie_frame, METH_O, "frame(i) -> bytes: frame i's bytes (b'' for a held frame)."},
    {"frames", movie_frames, METH_NOARGS, "frames() -> iterator of each frame's bytes, in order, read as asked for."},
    {"audio_chunk", movie_audio_chunk, METH_O, "audio_chunk(i) -> bytes: audio chunk i's bytes."},
    {"audio_chunks", movie_audio_chunks, METH_NOARGS, "audio_chunks() -> iterator of each audio chunk's bytes."},
    {"close", movie_close, METH_NOARGS, "close(): closes the file; a second close does nothing."},
    {"__enter__", movie_enter, METH_NOARGS, "__enter__() -> the movie."},
    {"__exit__", movie_exit, METH_VARARGS, "__exit__(*exc_info): closes the movie."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make every property read-only.
PyGetSetDef movie_getset[] = {
    {"path", get_path, nullptr, "the path as given", nullptr},
    {"width", get_width, nullptr, "the picture width of the header", nullptr},
    {"height", get_height, nullptr, "the picture height of the header", nullptr},
    {"rate", get_rate, nullptr, "the exact frame rate (a Fraction), or None where the header gives none", nullptr},
    {"audio", get_audio, nullptr, "(channels, bits, samples_per_second) of the audio stream, or None", nullptr},
    {"audio_format", get_audio_format, nullptr, "the audio's format tag (1: PCM), or None", nullptr},
    {"closed", get_closed, nullptr, "True once close() has let go of the file", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char movie_doc[] =
    "Movie(path)\n"
    "\n"
    "A Motion-JPEG AVI movie read back, closed or cut short (as rivlet info\n"
    "reads it: a missing or short index, torn or damaged chunks are passed by).\n"
    "len() is the number of video chunks found whole in the file; frames()\n"
    "gives each one's bytes in order, without the chunk's padding after its EOI\n"
    "(b'' for a held frame). It is a sequence of those: m[i] (negative from\n"
    "the end, IndexError past it), iteration. close(), or the end of a with\n"
    "block, lets go of the file; the header's facts stay. Raises OSError when the file cannot be read and\n"
    "ValueError when it is no AVI movie or not Motion-JPEG.";

// There is no iterator slot: Python iterates by calling the item slot with 0, 1, 2 and so on until
// IndexError, so that exception type matters. The length slot is what makes Python adjust negative
// indexes before movie_item sees them.
PyType_Slot movie_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(movie_new)},
    {Py_tp_init, reinterpret_cast<void *>(movie_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(movie_dealloc)},
    {Py_tp_methods, movie_methods},
    {Py_tp_getset, movie_getset},
    {Py_tp_repr, reinterpret_cast<void *>(movie_repr)},
    {Py_sq_length, reinterpret_cast<void *>(movie_length)},
    {Py_sq_item, reinterpret_cast<void *>(movie_item)},
    {Py_tp_doc, const_cast<char *>(movie_doc)},
    {0, nullptr},
};

// Without the base-type flag, Python code cannot subclass Movie.
PyType_Spec movie_spec = {"rivlet.Movie", sizeof(movie_object), 0, Py_TPFLAGS_DEFAULT, movie_slots};

// repair(src, dst, rate=None, force=False) -> str
PyObject *repair(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"src", "dst", "rate", "force", nullptr};
    PyObject *src = nullptr, *dst = nullptr, *rate = Py_None;
    int force = 0;
    // The $ makes force keyword-only, and p accepts any object by its truth value.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O$p:repair", const_cast<char **>(keywords), &src, &dst, &rate,
                                     &force))
        return nullptr;
    // Zero over zero stands for "no rate given".
    rate_value given{0, 0};
    if (rate != Py_None) {
        // Going through str() lets one parser serve several types: 25 gives "25" and
        // Fraction(30000, 1001) gives "30000/1001".
        PyObject *text = PyObject_Str(rate);
        const char *t = text == nullptr ? nullptr : PyUnicode_AsUTF8(text);
        bool ok = t != nullptr && parse_exact_rate(t, &given);
        // t points into text's own buffer, so text is released only after the parsing.
        Py_XDECREF(text);
        if (!ok) {
            // An exception raised by str() itself is kept; the general message is set only when
            // the text was no valid rate.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_ValueError, "the rate must be a whole number, P/Q or a decimal, such as 25");
            return nullptr;
        }
    }
    PyObject *from = path_bytes(src);
    if (from == nullptr)
        return nullptr;
    PyObject *to = path_bytes(dst);
    if (to == nullptr) {
        Py_DECREF(from);
        return nullptr;
    }
    const char *broken = PyBytes_AS_STRING(from), *fixed = PyBytes_AS_STRING(to);
    PyObject *result = nullptr;
    avi_movie m;
    if (read_checked(broken, src, &m)) {
        // Tested before force is considered, so force=True cannot make the movie overwrite itself.
        if (names_one_file(broken, fixed)) {
            PyErr_Format(PyExc_ValueError, "%s is the movie being repaired", fixed);
        } else if (!force && name_exists(fixed)) {
            PyObject *e =
                PyObject_CallFunction(PyExc_FileExistsError, "isO", EEXIST, "exists; force=True replaces it", dst);
            if (e != nullptr) {
                PyErr_SetObject(PyExc_FileExistsError, e);
                Py_DECREF(e);
            }
        } else {
            std::string out;
            // from and to are held until the end of the function, so both names stay valid while
            // other threads run.
            PyThreadState *state = PyEval_SaveThread();
            int status = repair_into(broken, m, fixed, given, &out);
            PyEval_RestoreThread(state);
            // The text is written for a terminal; "Kept 5 of 6 frames\n" is returned without its
            // line end.
            while (!out.empty() && out.back() == '\n')
                out.pop_back();
            // The same text serves as the result on success and as the ValueError message
            // otherwise. Decoding with surrogateescape keeps a file name that is not valid UTF-8
            // from failing a finished repair.
            if (status == 0)
                result = PyUnicode_DecodeUTF8(out.data(), Py_ssize_t(out.size()), "surrogateescape");
            else
                PyErr_SetString(PyExc_ValueError, out.c_str());
        }
    }
    Py_DECREF(from);
    Py_DECREF(to);
    return result;
}

// The function takes three arguments, unlike PyCFunction, hence the cast through a plain function
// pointer. METH_KEYWORDS makes Python call it with the third one.
PyMethodDef functions[] = {
    {"repair", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(repair)), METH_VARARGS | METH_KEYWORDS,
     "repair(src, dst, rate=None, force=False) -> str\n"
     "\n"
     "Repairs src into a new, closed movie at dst, as rivlet repair does: every\n"
     "whole frame and every whole PCM audio chunk, in order, at the exact rate\n"
     "and size of src's header (rate, such as 25 or '30000/1001', only where it\n"
     "gives none). Returns what it kept ('Kept 5400 of 5401 frames ...'), or\n"
     "'... is whole ...' when src needs no repair (dst is then not written).\n"
     "src is never written. Raises FileExistsError for an existing dst unless\n"
     "force, OSError when src cannot be read, ValueError for a refusal."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

// Returns 0, or -1 with a Python exception set, for the module's setup to pass on.
int add_movie(PyObject *module)
{
    PyObject *type = PyType_FromSpec(&movie_spec);
    // PyModule_AddObject takes over the reference only when it succeeds, so the type is released
    // here on failure alone.
    if (type == nullptr || PyModule_AddObject(module, "Movie", type) < 0) {
        Py_XDECREF(type);
        return -1;
    }
    return PyModule_AddFunctions(module, functions);
}
