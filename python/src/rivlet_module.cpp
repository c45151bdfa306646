// The Python module rivlet._rivlet: the writer and the JPEG size probe,
// built together with the library's sources so that every function is there.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <climits>
#include <cstring>
#ifdef _WIN32
#  include <process.h>
#else
#  include <unistd.h>
#endif

#include "exact_rate.h"
#include "jpeg_header.h"
#include "movie_repair.h"
#include "rivlet.h"

// rivlet.Movie and rivlet.repair (rivlet_movie.cpp).
int add_movie(PyObject *module);

namespace {

// The largest chunk that readers take back, as the library refuses above it.
// A larger buffer is refused here, before the library sees its length, so
// that the writer stays sound.
constexpr Py_ssize_t MAX_CHUNK = RIVL_MAX_FRAME_SIZE;

// An owned reference, set once by PyInit__rivlet before a writer can exist and kept for the life
// of the process.
PyObject *fraction_type; // fractions.Fraction

// Both systems' process ids as one type, which raise_foreign prints with %ld.
long this_process()
{
#ifdef _WIN32
    return long(_getpid());
#else
    return long(getpid());
#endif
}

// The state behind one Writer. tp_alloc zeroes it, so a null or 0 field means that init has not
// set it yet. path, fps, audio and refused are owned references that writer_dealloc drops. Once
// the writer is open, w is used and closed under lock; only opened_here clears it without, in a
// forked child.
struct writer_object {
    PyObject_HEAD rivl_writer *w; // null once closed
    bool appended;                // append=True: w took the movie up (rivl_open_append)
    PyThread_type_lock lock;      // one thread at a time inside the library
    PyObject *path;               // as given, for error messages
    PyObject *fps;                // the Fraction stored
    PyObject *audio;              // (channels, bits, samples_per_second) or None
    PyObject *refused;            // the argument the library refused (EINVAL), as text
    long pid;                     // the process that opened it
    int32_t width, height;
    int32_t bits; // of an audio sample; 0 without audio
    // Four characters and a null. It follows what the library accepted, and frame_accepted decides
    // by it whether frames are checked.
    char codec[5];
};

// OSError(errno, reason, path), of the subclass that errno selects; for
// EINVAL, ValueError naming the argument refused.
PyObject *raise_error(int error, PyObject *path, PyObject *refused)
{
    if (error == EINVAL) {
        if (refused != nullptr)
            PyErr_Format(PyExc_ValueError, "%s: %U", std::strerror(error), refused);
        else
            PyErr_SetString(PyExc_ValueError, std::strerror(error));
        // Null in every case, so that a caller can return the result of this call directly.
        return nullptr;
    }
    // EBUSY gets its own words, since the system's text for it does not tell that a second writer
    // is the cause.
    const char *reason = error == EBUSY ? "another writer has it open" : std::strerror(error);
    PyObject *e = PyObject_CallFunction(PyExc_OSError, "isO", error, reason, path);
    if (e != nullptr) {
        // Calling OSError with an errno can give a subclass, such as FileNotFoundError for ENOENT,
        // so the type to raise is taken from the object made. Where the call itself failed, its
        // own exception stands.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e)), e);
        Py_DECREF(e);
    }
    return nullptr;
}

// The path as the library takes it: UTF-8 bytes (on POSIX, names that are no
// valid UTF-8 come back as they were through surrogateescape).
PyObject *encode_path(PyObject *path)
{
    // Gives a new reference to a str or bytes, also for an os.PathLike; anything else is a
    // TypeError.
    PyObject *p = PyOS_FSPath(path);
    if (p == nullptr)
        return nullptr;
    PyObject *bytes;
    if (PyUnicode_Check(p)) {
#ifdef _WIN32
        bytes = PyUnicode_AsUTF8String(p);
#else
        bytes = PyUnicode_AsEncodedString(p, "utf-8", "surrogateescape");
#endif
        Py_DECREF(p);
    } else {
        // Already bytes: the reference passes to the result, so p is not released on this branch.
        bytes = p;
    }
    // The library takes a C string and would stop at a NUL: "a\0b" has size 3 but strlen 1 and
    // would open the file "a". Py_CLEAR makes the result null to go with the exception.
    if (bytes != nullptr && std::strlen(PyBytes_AS_STRING(bytes)) != size_t(PyBytes_GET_SIZE(bytes))) {
        PyErr_SetString(PyExc_ValueError, "path holds a NUL character");
        Py_CLEAR(bytes);
    }
    return bytes;
}

// fps as the Fraction nearest to it with a denominator of at most 1001,
// its numerator at least 1 and below 2^31; a float written as a decimal with
// such a fraction is read as the tool reads that decimal.
PyObject *nearest_fps(PyObject *fps)
{
    // Fraction would parse a str such as "30/1" and take True as 1, so these types are refused
    // before it sees them.
    if (PyUnicode_Check(fps) || PyBytes_Check(fps) || PyBool_Check(fps)) {
        PyErr_Format(PyExc_TypeError, "fps must be an int, a float or a Fraction, not %s", Py_TYPE(fps)->tp_name);
        return nullptr;
    }
    if (PyFloat_Check(fps)) {
        double d = PyFloat_AS_DOUBLE(fps);
        // Written as negated comparisons so that NaN, for which every comparison is false, is
        // refused too. Infinity also ends here, as a ValueError, where Fraction would raise an
        // OverflowError.
        if (!(d > 0) || !(d < 2147483648.0)) {
            PyErr_Format(PyExc_ValueError, "fps must be above 0 and below 2**31, not %R", fps);
            return nullptr;
        }
    }
    if (PyFloat_Check(fps)) {
        // 29.97 is read as the tool reads it: the NTSC rate 30000/1001
        char *text = PyOS_double_to_string(PyFloat_AS_DOUBLE(fps), 'r', 0, 0, nullptr); // as repr() writes it
        rate_value r{0, 0};
        // The decimal's fraction is used only where it keeps the limits of this function: a
        // denominator of 1 to 1001 and a numerator of 1 to 2^31-1. Otherwise the float's exact
        // value goes the general way below.
        bool decimal = text != nullptr && parse_exact_rate(text, &r) && r.scale > 0 && r.scale <= 1001 && r.rate > 0 &&
                       r.rate <= uint32_t(INT32_MAX);
        PyMem_Free(text);
        if (decimal)
            return PyObject_CallFunction(fraction_type, "kk", (unsigned long)r.rate, (unsigned long)r.scale);
        PyErr_Clear(); // no memory for the text: the nearest fraction does
    }
    // The exact value of an int, a float or a Fraction; for a type it does not know, Fraction
    // raises the exception itself.
    PyObject *exact = PyObject_CallOneArg(fraction_type, fps);
    if (exact == nullptr)
        return nullptr;
    // Compared as Python objects, because an int can be of any size and would not fit a C type
    // yet. A comparison gives -1 on failure, which is told apart from false before the range is
    // judged.
    PyObject *zero = PyLong_FromLong(0), *limit = PyLong_FromLongLong(2147483648LL);
    int positive = zero ? PyObject_RichCompareBool(exact, zero, Py_GT) : -1;
    int below = limit ? PyObject_RichCompareBool(exact, limit, Py_LT) : -1;
    Py_XDECREF(zero);
    Py_XDECREF(limit);
    if (positive < 0 || below < 0) {
        Py_DECREF(exact);
        return nullptr;
    }
    if (!positive || !below) {
        PyErr_Format(PyExc_ValueError, "fps must be above 0 and below 2**31, not %R", fps);
        Py_DECREF(exact);
        return nullptr;
    }
    // Replaces the value by the closest fraction that keeps the denominator limit; one that keeps
    // it already, such as 30000/1001, comes back equal.
    PyObject *nearest = PyObject_CallMethod(exact, "limit_denominator", "i", 1001);
    Py_DECREF(exact);
    if (nearest == nullptr)
        return nullptr;
    PyObject *num = PyObject_GetAttrString(nearest, "numerator");
    long long n = num ? PyLong_AsLongLong(num) : -1;
    Py_XDECREF(num);
    // -1 alone could be a value; with an exception pending it means that the attribute or the
    // conversion failed.
    if (n == -1 && PyErr_Occurred()) {
        Py_DECREF(nearest);
        return nullptr;
    }
    if (n < 1 || n > INT32_MAX) { // a rate below 1/2002, or one close to 2**31
        Py_DECREF(nearest);
        // A tiny rate rounds to zero: Fraction(1, 5000) becomes 0/1 above, and 1/1001 is stored in
        // its place, the smallest rate with an allowed denominator.
        PyObject *clamped =
            PyObject_CallFunction(fraction_type, "LL", n < 1 ? 1LL : (long long)INT32_MAX, n < 1 ? 1001LL : 1LL);
        return clamped;
    }
    return nearest;
}

// Splits a Fraction made by nearest_fps, whose limits make both parts fit in 32 bits; no range is
// tested here. On false the exception is set and the outputs are untouched.
bool fraction_parts(PyObject *fraction, int32_t *num, int32_t *den)
{
    PyObject *n = PyObject_GetAttrString(fraction, "numerator");
    PyObject *d = PyObject_GetAttrString(fraction, "denominator");
    long a = n ? PyLong_AsLong(n) : -1, b = d ? PyLong_AsLong(d) : -1;
    Py_XDECREF(n);
    Py_XDECREF(d);
    // One test covers both attributes and both conversions, since each leaves its exception
    // pending.
    if (PyErr_Occurred())
        return false;
    *num = int32_t(a);
    *den = int32_t(b);
    return true;
}

// An int as the library's 32-bit argument; ValueError where it does not fit
// (2**64 too). What the library accepts of it is the library's to say.
bool parse_int32(PyObject *value, const char *name, int32_t *out)
{
    int overflow;
    // A value beyond long long sets overflow and returns -1 without an exception, so the test
    // below lets it through to the range check. An object that is no integer does set one, a
    // TypeError.
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred())
        return false;
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "%s must fit in 32 bits (-2**31 to 2**31-1), not %R", name, value);
        return false;
    }
    *out = int32_t(v);
    return true;
}

// Width is judged first; when it is refused, height is not looked at and h stays unset, so callers
// must not use either on false.
bool parse_size(PyObject *width, PyObject *height, int32_t *w, int32_t *h)
{
    return parse_int32(width, "width", w) && parse_int32(height, "height", h);
}

// The text that raise_error puts after the reason, as in "width=0, height=480".
PyObject *describe_size(int32_t w, int32_t h)
{
    return PyUnicode_FromFormat("width=%d, height=%d", int(w), int(h));
}

// Four printable ASCII characters, such as "MJPG".
bool parse_codec(PyObject *codec, char out[5])
{
    if (!PyUnicode_Check(codec)) {
        PyErr_Format(PyExc_TypeError, "codec must be a str, not %s", Py_TYPE(codec)->tp_name);
        return false;
    }
    Py_ssize_t length;
    const char *text = PyUnicode_AsUTF8AndSize(codec, &length);
    if (text == nullptr)
        return false;
    // length counts UTF-8 bytes, not characters. Two accented letters of two bytes each also make
    // 4, but their bytes lie outside 0x20 to 0x7E and fail in the loop. The loop reads four bytes
    // only when there are four.
    bool printable = length == 4;
    for (Py_ssize_t i = 0; printable && i < 4; ++i)
        printable = text[i] >= 0x20 && text[i] <= 0x7E;
    if (!printable) {
        PyErr_Format(PyExc_ValueError, "codec must be four printable ASCII characters, not %R", codec);
        return false;
    }
    // The text belongs to the str object, so the code is copied out with its own null.
    std::memcpy(out, text, 4);
    out[4] = '\0';
    return true;
}

// (channels, bits, samples_per_second) as the library's rivl_audio, which
// rivl_open judges.
bool parse_audio(PyObject *audio, rivl_audio *out)
{
    // A tuple only: a list of three is refused as well. Each item then gets its own message from
    // parse_int32.
    if (!PyTuple_Check(audio) || PyTuple_GET_SIZE(audio) != 3) {
        PyErr_SetString(PyExc_TypeError, "audio must be a (channels, bits, samples_per_second) tuple");
        return false;
    }
    return parse_int32(PyTuple_GET_ITEM(audio, 0), "channels", &out->channels) &&
           parse_int32(PyTuple_GET_ITEM(audio, 1), "bits", &out->bits) &&
           parse_int32(PyTuple_GET_ITEM(audio, 2), "samples_per_second", &out->samples_per_second);
}

// Whether this process opened the writer. In a child after fork() it did
// not: the child abandons its copy without a write (the movie is the
// parent's), at the first use, under the GIL and without the writer's lock,
// which a thread the child does not have may hold.
bool opened_here(writer_object *self)
{
    // pid is 0 until init has opened a writer; such an object counts as this process's own, and
    // check_open reports it where it matters.
    if (self->pid == 0 || self->pid == this_process())
        return true;
    // Only the child's first use finds w set; later uses just return false, since pid still names
    // the parent.
    if (self->w != nullptr) {
        rivl_abandon(self->w);
        self->w = nullptr;
    }
    return false;
}

// Called without the writer's lock, as opened_here is. Returns null so that a method can return it
// directly.
PyObject *raise_foreign(writer_object *self)
{
    PyErr_Format(PyExc_ValueError,
                 "I/O operation on a rivlet.Writer of process %ld, which this forked process leaves "
                 "to it",
                 self->pid);
    return nullptr;
}

// Takes the writer's lock, letting other threads run while it waits.
void lock(writer_object *self)
{
    // Tries without waiting first, so an uncontended lock costs no release of the GIL. When the
    // lock is taken, the GIL must be let go during the wait: the holder may be writing without the
    // GIL and needs it back before it can unlock, so waiting with it held would stop both threads.
    if (!PyThread_acquire_lock(self->lock, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(self->lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
}

// The lock is not re-entrant. Functions that expect it held, such as close_locked, must not take
// it again.
void unlock(writer_object *self)
{
    PyThread_release_lock(self->lock);
}

// With the lock held: false, and ValueError, once the writer is closed.
bool check_open(writer_object *self)
{
    // w is also null on an object whose init never opened a movie, which is therefore reported as
    // closed.
    if (self->w != nullptr)
        return true;
    PyErr_SetString(PyExc_ValueError, "I/O operation on a closed rivlet.Writer");
    return false;
}

// With the lock held: false, and OSError (ValueError for a refused
// argument), once the writer has failed.
bool check_sound(writer_object *self)
{
    // Needs w to be set, so callers ask check_open first. The library's add and set calls are
    // followed by this test, as it is here that their failure is seen.
    int error = rivl_error(self->w);
    if (error == 0)
        return true;
    raise_error(error, self->path, self->refused);
    return false;
}

// Closes the writer with the lock held; false, and OSError, when the movie
// did not reach the file whole (it is then as valid as the library made it).
bool close_locked(writer_object *self)
{
    // A second close succeeds and does nothing, even when the first one raised.
    if (self->w == nullptr)
        return true;
    rivl_writer *w = self->w;
    // Cleared before the GIL is released and whatever the close gives, so that no other call can
    // reach a writer being closed.
    self->w = nullptr;
    // Read now, because w cannot be asked after rivl_close. An earlier failure is reported in
    // preference to one of the close itself.
    int error = rivl_error(w);
    int result;
    // errno is zeroed so that an old value is not taken for this failure; where the close fails
    // and sets none, EIO stands in.
    Py_BEGIN_ALLOW_THREADS errno = 0;
    result = rivl_close(w);
    if (result != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    // The GIL is taken back before either return, and errno was read before that, since taking it
    // may change errno.
    Py_END_ALLOW_THREADS if (result == 0) return true;
    raise_error(error, self->path, self->refused);
    return false;
}

// Writer(path, append=True): the movie at path read, repaired in place
// where it is cut short, and taken up; width, height and fps, where given,
// must be its own.
int append_init(writer_object *self, PyObject *path, PyObject *width, PyObject *height, PyObject *fps, PyObject *codec,
                PyObject *audio)
{
    // A null codec means that none was given; even codec='MJPG' is refused here.
    if (codec != nullptr || audio != Py_None) {
        PyErr_SetString(PyExc_ValueError, "an append keeps the movie's codec and adds no audio");
        return -1;
    }
    PyObject *encoded = encode_path(path);
    if (encoded == nullptr)
        return -1;
    // Points into encoded, which must therefore live until rivl_open_append has returned.
    const char *name = PyBytes_AS_STRING(encoded);
    avi_movie m;
    int error = 0;
    std::string reason, repaired;
    read_result read;
    // Reading and repairing can take long on a large movie and touch no Python object, so other
    // threads run meanwhile.
    Py_BEGIN_ALLOW_THREADS read = read_movie(name, &m, &error, &reason);
    if (read == read_result::ok && m.video >= 0 && video_codec(m) == "MJPG" && !structure_whole(m) &&
        repair_where_it_lies(name, m, &repaired) == 0) { // a movie cut short, repaired first, then read again
        // Emptied first, so that nothing of the first reading is left in what the second one
        // fills.
        m = avi_movie{};
        read = read_movie(name, &m, &error, &reason);
    }
    Py_END_ALLOW_THREADS;
    // What the repair did is a warning: the module prints nothing.
    while (!repaired.empty() && repaired.back() == '\n')
        repaired.pop_back();
    // Under a filter that turns warnings into errors this fails, and init ends with that
    // exception; the file has been repaired all the same.
    if (!repaired.empty() && PyErr_WarnEx(PyExc_UserWarning, repaired.c_str(), 1) < 0) {
        Py_DECREF(encoded);
        return -1;
    }
    bool ok = false;
    PyObject *stored = nullptr;
    if (read == read_result::cannot_open) {
        raise_error(error, path, nullptr);
    } else if (read == read_result::not_avi) {
        PyErr_Format(PyExc_ValueError, "%R is not an AVI movie: %s", path, reason.c_str());
    } else if (m.video < 0 || video_codec(m) != "MJPG") {
        PyErr_Format(PyExc_ValueError, "%R is %s video, not Motion-JPEG (MJPG)", path,
                     m.video < 0 ? "no" : video_codec(m).c_str());
    } else if (!structure_whole(m)) {
        PyErr_Format(PyExc_ValueError, "%R is cut short and could not be repaired in place", path);
    } else {
        const movie_stream &v = m.streams[size_t(m.video)];
        // A stored height below zero counts by its size: -480 is compared, and shown by the height
        // attribute, as 480.
        int32_t w = v.width, h = v.height < 0 ? -v.height : v.height, num = 0, den = 0;
        // A scale of 0 is read as 1, since Fraction would raise ZeroDivisionError. The fraction is
        // reduced, so 60/2 is stored as 30.
        stored = PyObject_CallFunction(fraction_type, "kk", (unsigned long)v.rate,
                                       (unsigned long)(v.scale == 0 ? 1 : v.scale));
        ok = stored != nullptr;
        if (ok && fps != nullptr) {
            PyObject *given = nearest_fps(fps);
            ok = given != nullptr && fraction_parts(given, &num, &den);
            // Compares the two rates by cross-multiplying, so nothing is rounded and a rate that
            // is not reduced still matches: fps=30 against a movie of 60/2 gives 30 * 2 == 60 * 1.
            // The first factor of each side is widened so that the product is not cut to 32 bits.
            if (ok && int64_t(num) * (v.scale == 0 ? 1 : v.scale) != int64_t(v.rate) * den) {
                PyErr_Format(PyExc_ValueError, "fps=%R is not the rate of %R, %S; an append keeps it", fps, path,
                             stored);
                ok = false;
            }
            Py_XDECREF(given);
        }
        // Start as the movie's own size; they change only when the caller gives one to compare.
        int32_t gw = w, gh = h;
        if (ok && (width != nullptr || height != nullptr)) {
            ok = width != nullptr && height != nullptr && parse_size(width, height, &gw, &gh);
            if (ok && (gw != w || gh != h)) {
                PyErr_Format(PyExc_ValueError, "%dx%d is not the size of %R, %dx%d; an append keeps it", int(gw),
                             int(gh), path, int(w), int(h));
                ok = false;
            } else if (!ok && !PyErr_Occurred()) {
                // Reached when only one of the two was given. A failed parse_size has set its own
                // exception, which must not be replaced.
                PyErr_SetString(PyExc_TypeError, "width and height are given together");
            }
        }
        rivl_writer *taken = nullptr;
        if (ok) {
            // Zeroed before and read straight after the call, while the GIL is still released, so
            // that the value belongs to rivl_open_append.
            Py_BEGIN_ALLOW_THREADS errno = 0;
            taken = rivl_open_append(name);
            error = errno;
            Py_END_ALLOW_THREADS;
            ok = taken != nullptr;
            if (!ok)
                raise_error(error != 0 ? error : EIO, path, nullptr);
        }
        if (ok) {
            // Set only after the movie was taken up; on every refusal above, w stays null and
            // there is nothing to close.
            self->w = taken;
            self->appended = true;
            self->width = w;
            self->height = h;
        }
    }
    Py_DECREF(encoded);
    Py_INCREF(path);
    // Kept on failure too: writer_init tests it and refuses a second init of the same object.
    self->path = path;
    if (!ok) {
        Py_XDECREF(stored);
        return -1;
    }
    self->pid = this_process();
    // The reference made above passes to the object, so it is not released here.
    self->fps = stored;
    Py_INCREF(Py_None);
    self->audio = Py_None;
    self->bits = 0;
    // Copies the null as well. With this code set, appended frames are checked as JPEG images like
    // those of a new movie.
    std::memcpy(self->codec, "MJPG", 5);
    return 0;
}

int writer_init(PyObject *op, PyObject *args, PyObject *kwargs)
{
    writer_object *self = reinterpret_cast<writer_object *>(op);
    static const char *keywords[] = {"path", "width", "height", "fps", "codec", "audio", "append", nullptr};
    PyObject *path, *width = nullptr, *height = nullptr, *fps = nullptr, *codec = nullptr, *audio = Py_None;
    int append = 0;
    // Only path is required by the format, because an append needs no size or rate; append itself
    // can be given by keyword only. What is not given stays null, or None for audio.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOO$p:Writer", const_cast<char **>(keywords), &path, &width,
                                     &height, &fps, &codec, &audio, &append))
        return -1;
    // Python code can call __init__ again on the same object; that would lose the open writer and
    // the references held.
    if (self->w != nullptr || self->path != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "a rivlet.Writer is initialised once");
        return -1;
    }
    if (append)
        return append_init(self, path, width, height, fps, codec, audio);
    // The parser lets these be left out for the sake of append, so a new movie has to ask for them
    // here.
    if (width == nullptr || height == nullptr || fps == nullptr) {
        PyErr_SetString(PyExc_TypeError, "Writer() takes path, width, height and fps (or append=True)");
        return -1;
    }
    char code[5] = "MJPG";
    rivl_audio sound{};
    int32_t w, h;
    // Everything that can be refused without the file is parsed before rivl_open, which creates or
    // empties it: a bad argument leaves an existing movie alone.
    if (!parse_size(width, height, &w, &h) || (codec != nullptr && !parse_codec(codec, code)) ||
        (audio != Py_None && !parse_audio(audio, &sound)))
        return -1;
    PyObject *stored = nearest_fps(fps);
    if (stored == nullptr)
        return -1;
    int32_t num, den;
    // Either step leaves its exception set, so one null test serves both.
    PyObject *encoded = fraction_parts(stored, &num, &den) ? encode_path(path) : nullptr;
    if (encoded == nullptr) {
        Py_DECREF(stored);
        return -1;
    }
    rivl_writer *writer;
    int error;
    const char *name = PyBytes_AS_STRING(encoded);
    Py_BEGIN_ALLOW_THREADS errno = 0;
    // rivl_open takes a whole rate only. 30 is passed as it is; for 30000/1001 the movie is opened
    // with 1 and rivl_set_rate gives the real fraction right after. errno is saved between the two
    // calls, before the second can change it.
    writer = rivl_open(name, w, h, code, den == 1 ? num : 1, audio == Py_None ? nullptr : &sound);
    error = errno;
    if (writer != nullptr && den != 1)
        rivl_set_rate(writer, num, den);
    Py_END_ALLOW_THREADS Py_DECREF(encoded);
    Py_INCREF(path);
    // Stored before the result is judged, so that an object whose open failed cannot be
    // initialised again.
    self->path = path;
    if (writer == nullptr) {
        Py_DECREF(stored);
        // The library refused an argument: of those it judges, a size below
        // 1 or else the audio layout (the codec and the rate were made here).
        PyObject *refused = nullptr;
        if (error == EINVAL)
            refused =
                w < 1 || h < 1 || audio == Py_None ? describe_size(w, h) : PyUnicode_FromFormat("audio=%R", audio);
        // Where building the description failed, that exception is already set and is left to
        // stand.
        if (error != EINVAL || refused != nullptr)
            raise_error(error != 0 ? error : EIO, path, refused);
        Py_XDECREF(refused);
        return -1;
    }
    self->w = writer;
    self->pid = this_process();
    // The object takes over the reference to the Fraction; audio, which belongs to the caller,
    // gets a new one.
    self->fps = stored;
    Py_INCREF(audio);
    self->audio = audio;
    self->width = w;
    self->height = h;
    self->bits = audio == Py_None ? 0 : sound.bits;
    std::memcpy(self->codec, code, 5);
    // The header reached the file at once; a device that takes nothing is
    // known here.
    if (rivl_error(writer) != 0) {
        // Saved first, since close_locked gives w up. Whatever exception the close raises is
        // cleared, and the first failure is raised with the path.
        error = rivl_error(writer);
        close_locked(self);
        PyErr_Clear();
        raise_error(error, path, nullptr);
        return -1;
    }
    return 0;
}

// Makes the zeroed object and its lock only; the movie is opened by writer_init. The lock thus
// exists before any method can be called.
PyObject *writer_new(PyTypeObject *type, PyObject *, PyObject *)
{
    writer_object *self = reinterpret_cast<writer_object *>(type->tp_alloc(type, 0));
    if (self == nullptr)
        return nullptr;
    self->lock = PyThread_allocate_lock();
    if (self->lock == nullptr) {
        // Runs writer_dealloc on an object without a lock, which is why the finalizer and the
        // dealloc test for one.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

// A writer collected while open is closed, with a ResourceWarning, as
// Python's own files are.
void writer_finalize(PyObject *op)
{
    writer_object *self = reinterpret_cast<writer_object *>(op);
    // Nothing to close and nothing to warn about: an object never opened, one closed already, or a
    // forked child's copy, which opened_here abandons.
    if (!opened_here(self) || self->w == nullptr || self->lock == nullptr)
        return;
    PyObject *type, *value, *traceback;
    // The object may be collected while an exception is on its way; it is put aside here and
    // restored at the end, so that the warning and the close neither replace it nor see it.
    PyErr_Fetch(&type, &value, &traceback);
    // As an error, the warning has no caller to go to, so it is reported as unraisable and the
    // close goes on. The same holds for a failed close.
    if (PyErr_ResourceWarning(op, 1, "unclosed rivlet.Writer %R", self->path) < 0)
        PyErr_WriteUnraisable(op);
    lock(self);
    if (!close_locked(self))
        PyErr_WriteUnraisable(op);
    unlock(self);
    PyErr_Restore(type, value, traceback);
}

void writer_dealloc(PyObject *op)
{
    writer_object *self = reinterpret_cast<writer_object *>(op);
    // Taken before the object is freed: an instance of a type made from a spec holds a reference
    // to it, which is dropped last.
    PyTypeObject *type = Py_TYPE(op);
    // Runs writer_finalize while path and lock still exist; the fields may be released only after
    // it.
    if (PyObject_CallFinalizerFromDealloc(op) < 0)
        return; // resurrected
    if (self->lock != nullptr)
        PyThread_free_lock(self->lock);
    Py_XDECREF(self->path);
    Py_XDECREF(self->fps);
    Py_XDECREF(self->audio);
    Py_XDECREF(self->refused);
    type->tp_free(op);
    Py_DECREF(type);
}

// What a frame for MJPG that probe_jpeg refused holds, for the message: a
// format known by its first bytes, or those bytes.
PyObject *describe_no_jpeg(const uint8_t *data, size_t size, jpeg_kind kind)
{
    if (kind == jpeg_kind::unsupported)
        return PyUnicode_FromString(jpeg_failure(kind));
    if (kind == jpeg_kind::no_frame_header)
        return PyUnicode_FromString("a JPEG without a frame header");
    // Tests the size before comparing, so a frame shorter than the signature is no match and is
    // not read past its end.
    auto starts = [&](const char *magic, size_t n, size_t at = 0) {
        return size >= at + n && std::memcmp(data + at, magic, n) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8))
        return PyUnicode_FromString("PNG data");
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return PyUnicode_FromString("GIF data");
    // RIFF is shared by other formats, AVI among them. The form name stands at byte 8, after the
    // four letters and a four-byte size.
    if (starts("RIFF", 4) && starts("WEBP", 4, 8))
        return PyUnicode_FromString("WebP data");
    // The two byte orders of TIFF. Both signatures hold a null, so they are compared by a given
    // length and not as C strings.
    if (starts("II*\0", 4) || starts("MM\0*", 4))
        return PyUnicode_FromString("TIFF data");
    static const char digits[] = "0123456789abcdef";
    // Three places for each of up to four bytes: two digits and a space, the last space being the
    // null. Four bytes fill all 12; the bytes 01 02 give "01 02".
    char hex[4 * 3] = "";
    size_t n = size < 4 ? size : 4;
    for (size_t i = 0; i < n; ++i) {
        hex[3 * i] = digits[data[i] >> 4];
        hex[3 * i + 1] = digits[data[i] & 15];
        hex[3 * i + 2] = i + 1 < n ? ' ' : '\0';
    }
    return PyUnicode_FromFormat("not JPEG: starts with %s", hex);
}

// With codec MJPG, a non-empty frame must be a JPEG image as stilvar checks
// its files: SOI, then a frame header that players decode.
bool frame_accepted(writer_object *self, const Py_buffer &view)
{
    // An empty frame passes with any codec, and with a codec other than MJPG the content is not
    // looked at.
    if (view.len == 0 || std::memcmp(self->codec, "MJPG", 4) != 0)
        return true;
    const uint8_t *data = static_cast<const uint8_t *>(view.buf);
    jpeg_kind kind = probe_jpeg(data, size_t(view.len)).kind;
    if (kind == jpeg_kind::ok)
        return true;
    PyObject *what = describe_no_jpeg(data, size_t(view.len), kind);
    if (what == nullptr)
        return false;
    // Only a refused array comes here: one of several dimensions whose bytes are a JPEG image was
    // accepted above.
    if (view.ndim > 1) { // a picture array, as video-writer APIs take
        // The tuple is there only for the message. PyTuple_SET_ITEM takes over each extent; a
        // failed one clears shape, which ends the loop and leaves its own exception as the one
        // raised.
        PyObject *shape = PyTuple_New(view.ndim);
        for (int i = 0; shape != nullptr && i < view.ndim; ++i) {
            PyObject *extent = PyLong_FromSsize_t(view.shape[i]);
            if (extent == nullptr)
                Py_CLEAR(shape);
            else
                PyTuple_SET_ITEM(shape, i, extent);
        }
        if (shape != nullptr)
            PyErr_Format(PyExc_ValueError,
                         "frame for MJPG is %U; an array of shape %R is a picture to encode first, as "
                         "cv2.imencode('.jpg', picture)[1] does",
                         what, shape);
        Py_XDECREF(shape);
    } else {
        PyErr_Format(PyExc_ValueError, "frame for MJPG is %U", what);
    }
    Py_DECREF(what);
    return false;
}

// Audio given with an item type is the writer's sample format: bytes ('B')
// always; otherwise signed little-endian items of the sample's size, 'h' for
// 16 bits and 'i' for 32 bits.
bool audio_accepted(writer_object *self, const Py_buffer &view)
{
    // In the buffer protocol a missing format means unsigned bytes.
    const char *format = view.format != nullptr ? view.format : "B";
    const char *code = format;
    bool little = PY_LITTLE_ENDIAN;
    // An optional first character gives the byte order; without one it is the machine's. '<h' is
    // little-endian everywhere, '>h' and '!h' never, '=h' and '@h' as the machine is.
    if (*code == '<' || *code == '>' || *code == '!' || *code == '=' || *code == '@') {
        little = *code == '<' || ((*code == '=' || *code == '@') && PY_LITTLE_ENDIAN);
        ++code;
    }
    // Exactly one type letter may remain: a repeat count or a record such as 'hh' is no single
    // sample.
    bool single = code[0] != '\0' && code[1] == '\0';
    // Without audio there is no sample size to compare with, so nothing is judged here.
    if (self->bits == 0 || (single && *code == 'B'))
        return true;
    bool is_signed = single && (*code == 'h' || *code == 'i' || *code == 'l'); // 'l': 32 bits on Windows
    // The item's size decides, not its letter: 'l' of 8 bytes is 64 bits and matches no sample
    // size, while 'l' of 4 bytes passes for 32-bit audio. For 8 and 24 bits no listed letter has a
    // fitting size, so those take bytes only.
    if (is_signed && little && view.itemsize * 8 == self->bits)
        return true;
    const char *expected = self->bits == 16   ? "bytes or items of type 'h' (int16)"
                           : self->bits == 32 ? "bytes or items of type 'i' (int32)"
                           : self->bits == 8  ? "bytes (items of type 'B', uint8)"
                                              : "bytes";
    PyErr_Format(PyExc_TypeError, "audio of %d bits takes %s, not items of type '%s'", int(self->bits), expected,
                 format);
    return false;
}

// Appends one chunk from any C-contiguous buffer, without copying it, with
// the GIL released while the library writes; accepted() may refuse it first.
PyObject *add_chunk(writer_object *self, PyObject *data, void (*add)(rivl_writer *, const void *, int32_t),
                    bool (*accepted)(writer_object *, const Py_buffer &))
{
    Py_buffer view;
    // Strides are asked for so that a buffer with gaps arrives here and gets the message below;
    // the format is for audio_accepted.
    if (PyObject_GetBuffer(data, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0)
        return nullptr;
    if (!PyBuffer_IsContiguous(&view, 'C')) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "data must be a C-contiguous buffer");
        return nullptr;
    }
    // Tested before the length is cast to int32_t for the library.
    if (view.len > MAX_CHUNK) {
        PyBuffer_Release(&view);
        PyErr_Format(PyExc_ValueError, "data of %zd bytes is larger than a chunk can be (%zd bytes)", view.len,
                     MAX_CHUNK);
        return nullptr;
    }
    // Comes before lock(): in a forked child the lock may never be released.
    if (!opened_here(self)) {
        PyBuffer_Release(&view);
        return raise_foreign(self);
    }
    lock(self);
    // In this order under the lock: closed, failed, then the data itself. No other thread can
    // close the writer or change its codec between these tests and the write.
    bool ok = check_open(self) && check_sound(self) && accepted(self, view);
    // The function pointer tells audio from frames. The refusal is made here, without calling the
    // library, so the writer stays usable.
    if (ok && self->appended && add != rivl_add_frame) {
        PyErr_SetString(PyExc_ValueError, "an append adds frames only");
        ok = false;
    } else if (ok) {
        rivl_writer *w = self->w;
        // While the GIL is released, the lock keeps w open and view keeps the caller's memory in
        // place.
        Py_BEGIN_ALLOW_THREADS add(w, view.buf, int32_t(view.len));
        // add returns nothing; whether the chunk was written is read from the writer's error.
        Py_END_ALLOW_THREADS ok = check_sound(self);
    }
    unlock(self);
    PyBuffer_Release(&view);
    if (!ok)
        return nullptr;
    Py_RETURN_NONE;
}

// Frames and audio share add_chunk; they differ in the library call and in the test that can
// refuse the data first.
PyObject *writer_add_frame(PyObject *op, PyObject *data)
{
    return add_chunk(reinterpret_cast<writer_object *>(op), data, rivl_add_frame, frame_accepted);
}

PyObject *writer_add_audio(PyObject *op, PyObject *data)
{
    return add_chunk(reinterpret_cast<writer_object *>(op), data, rivl_add_audio, audio_accepted);
}

// Changes a setting of an open, sound writer under its lock: None, or null
// with the exception set. change() calls the library and returns true when
// it took the setting; describe() names the argument it refused, which fails
// the writer (EINVAL), as every refusal of the library does.
template <typename Change, typename Describe>
PyObject *change_setting(writer_object *self, Change change, Describe describe)
{
    if (!opened_here(self))
        return raise_foreign(self);
    lock(self);
    bool ok = check_open(self) && check_sound(self);
    if (ok && self->appended) {
        // Refused before change() runs, so unlike a refusal by the library it does not fail the
        // writer.
        PyErr_SetString(PyExc_ValueError, "an append keeps the movie's rate, codec and size");
        ok = false;
    } else if (ok && !change()) {
        // The writer was sound a moment ago, so the error is from this change. Its argument is
        // kept because each later call raises the error again and names it.
        if (rivl_error(self->w) == EINVAL && self->refused == nullptr)
            self->refused = describe();
        ok = check_sound(self);
    }
    unlock(self);
    if (!ok)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *writer_set_fps(PyObject *op, PyObject *fps)
{
    writer_object *self = reinterpret_cast<writer_object *>(op);
    PyObject *stored = nearest_fps(fps);
    int32_t num, den;
    if (stored == nullptr || !fraction_parts(stored, &num, &den)) {
        Py_XDECREF(stored);
        return nullptr;
    }
    PyObject *result = change_setting(
        self,
        [&] {
            rivl_set_rate(self->w, num, den);
            if (rivl_error(self->w) != 0)
                return false;
            // Swapped only after the library took the rate. The object now owns the Fraction, and
            // stored is cleared so that the release at the end does nothing.
            Py_SETREF(self->fps, stored);
            stored = nullptr;
            return true;
        },
        [&] { return PyUnicode_FromFormat("fps=%R", stored); });
    // On a refusal stored is still needed by the description, so it is released only after
    // change_setting has returned.
    Py_XDECREF(stored);
    return result;
}

PyObject *writer_set_codec(PyObject *op, PyObject *codec)
{
    writer_object *self = reinterpret_cast<writer_object *>(op);
    char code[5];
    if (!parse_codec(codec, code))
        return nullptr;
    return change_setting(
        self,
        [&] {
            rivl_set_codec(self->w, code);
            if (rivl_error(self->w) != 0)
                return false;
            // Updated only on success. From here on frame_accepted goes by the new code: after a
            // change away from MJPG, frames are no longer checked.
            std::memcpy(self->codec, code, 5);
            return true;
        },
        [&] { return PyUnicode_FromFormat("codec=%R", codec); });
}

PyObject *writer_set_size(PyObject *op, PyObject *const *args, Py_ssize_t nargs)
{
    writer_object *self = reinterpret_cast<writer_object *>(op);
    // With METH_FASTCALL the arguments come as a plain array, so their number has to be tested
    // before args[1] is read.
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "set_size() takes width and height (%zd given)", nargs);
        return nullptr;
    }
    int32_t w, h;
    if (!parse_size(args[0], args[1], &w, &h))
        return nullptr;
    return change_setting(
        self,
        [&] {
            rivl_set_size(self->w, w, h);
            if (rivl_error(self->w) != 0)
                return false;
            // The attributes follow the header: after a refusal they still show the size before.
            self->width = w;
            self->height = h;
            return true;
        },
        [&] { return describe_size(w, h); });
}

PyObject *writer_close(PyObject *op, PyObject *)
{
    writer_object *self = reinterpret_cast<writer_object *>(op);
    // No error in a forked child, so that leaving a with block there does not raise.
    if (!opened_here(self))
        Py_RETURN_NONE; // closed for this process
    lock(self);
    bool ok = close_locked(self);
    unlock(self);
    if (!ok)
        return nullptr;
    Py_RETURN_NONE;
}

// Refuses a closed writer at the start of the with block instead of at its first frame. Returns a
// new reference to the same object.
PyObject *writer_enter(PyObject *op, PyObject *)
{
    writer_object *self = reinterpret_cast<writer_object *>(op);
    if (!opened_here(self))
        return raise_foreign(self);
    lock(self);
    bool ok = check_open(self);
    unlock(self);
    if (!ok)
        return nullptr;
    Py_INCREF(op);
    return op;
}

// Gives None, which is false, so an exception from the block goes on; a failed close raises its
// own.
PyObject *writer_exit(PyObject *op, PyObject *)
{
    return writer_close(op, nullptr);
}

// Takes no lock, so showing a writer does not wait for a chunk that another thread is writing. In
// a forked child it reads as closed.
PyObject *writer_repr(PyObject *op)
{
    writer_object *self = reinterpret_cast<writer_object *>(op);
    if (self->path == nullptr)
        return PyUnicode_FromString("<rivlet.Writer (not initialised)>");
    return PyUnicode_FromFormat("<rivlet.Writer %R %dx%d %s at %S fps%s>", self->path, int(self->width),
                                int(self->height), self->codec, self->fps,
                                self->w == nullptr || !opened_here(self) ? " (closed)" : "");
}

// A getter must return a new reference; before init the field is null and None is given. get_fps
// and get_audio do the same.
PyObject *get_path(PyObject *op, void *)
{
    PyObject *v = reinterpret_cast<writer_object *>(op)->path;
    return Py_NewRef(v != nullptr ? v : Py_None);
}

PyObject *get_fps(PyObject *op, void *)
{
    PyObject *v = reinterpret_cast<writer_object *>(op)->fps;
    return Py_NewRef(v != nullptr ? v : Py_None);
}

PyObject *get_audio(PyObject *op, void *)
{
    PyObject *v = reinterpret_cast<writer_object *>(op)->audio;
    return Py_NewRef(v != nullptr ? v : Py_None);
}

PyObject *get_width(PyObject *op, void *)
{
    return PyLong_FromLong(reinterpret_cast<writer_object *>(op)->width);
}

PyObject *get_height(PyObject *op, void *)
{
    return PyLong_FromLong(reinterpret_cast<writer_object *>(op)->height);
}

PyObject *get_codec(PyObject *op, void *)
{
    return PyUnicode_FromString(reinterpret_cast<writer_object *>(op)->codec);
}

// Waits for the lock, so during another thread's write or close the answer comes after it. A
// forked child gets True without touching the lock.
PyObject *get_closed(PyObject *op, void *)
{
    writer_object *self = reinterpret_cast<writer_object *>(op);
    if (!opened_here(self))
        Py_RETURN_TRUE;
    lock(self);
    bool closed = self->w == nullptr;
    unlock(self);
    return PyBool_FromLong(closed);
}

// In each text, the part before "--" is the signature that inspect and help() show. set_size is
// cast by way of a plain function pointer, because METH_FASTCALL functions have another type than
// the table's field.
PyMethodDef writer_methods[] = {
    {"add_frame", writer_add_frame, METH_O,
     "add_frame(data, /)\n--\n\n"
     "Appends one video frame, stored unchanged (a JPEG image for MJPG).\n\n"
     "data is any C-contiguous object with the buffer protocol (bytes,\n"
     "bytearray, memoryview, a NumPy array); its bytes are written without a\n"
     "copy, with the GIL released, and it can be reused when the call returns.\n"
     "With codec MJPG a frame that is not empty must be a JPEG image (SOI,\n"
     "then a frame header players decode), as stilvar checks its files; else\n"
     "ValueError names what it is ('PNG data', 'not JPEG: starts with 6e 6f\n"
     "74 20'), and for an array of more than one dimension, a picture, says\n"
     "to encode it first (the (N, 1) array of cv2.imencode is taken). Other\n"
     "codecs are not checked.\n"
     "Raises ValueError for a closed writer, a non-contiguous buffer or one\n"
     "larger than MAX_FRAME_SIZE (2147483580 bytes), and OSError (errno,\n"
     "path) when this or an earlier write failed: that chunk and every later\n"
     "one are left out."},
    {"add_audio", writer_add_audio, METH_O,
     "add_audio(data, /)\n--\n\n"
     "Appends one chunk of PCM audio, interleaved with the frames in the\n"
     "order of the calls. data as for add_frame. Its items are the samples:\n"
     "bytes (item type 'B') are taken as they are; otherwise 16-bit audio\n"
     "takes 'h' (int16) and 32-bit audio 'i' (int32) items, little-endian.\n"
     "Any other item type (float, unsigned 16-bit, signed 8-bit) raises\n"
     "TypeError. Raises as add_frame does otherwise."},
    {"set_fps", writer_set_fps, METH_O,
     "set_fps(fps, /)\n--\n\n"
     "Changes the frame rate: an int, a float or a Fraction, stored as the\n"
     "nearest fraction with a denominator of at most 1001, a float's decimal\n"
     "as rivlet make --rate reads it (Writer.fps)."},
    {"set_codec", writer_set_codec, METH_O,
     "set_codec(codec, /)\n--\n\n"
     "Changes the four-character codec code declared in the header."},
    {"set_size", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(writer_set_size)), METH_FASTCALL,
     "set_size(width, height, /)\n--\n\n"
     "Changes the frame size declared in the header. A size the library\n"
     "refuses (below 1) raises ValueError and fails the writer, as a failed\n"
     "write does: later calls raise it again, and close() keeps the movie of\n"
     "the chunks before it."},
    {"close", writer_close, METH_NOARGS,
     "close()\n--\n\n"
     "Completes the index and the header and closes the file; a second close\n"
     "does nothing. Raises OSError (errno, path) when the movie did not reach\n"
     "the file whole; the file then holds a valid movie of the chunks written\n"
     "before the failure."},
    {"__enter__", writer_enter, METH_NOARGS, "__enter__()\n--\n\nReturns the writer."},
    {"__exit__", writer_exit, METH_VARARGS,
     "__exit__(*exc_info)\n--\n\nCloses the writer, also when the block raised."},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so assigning to an attribute raises AttributeError; changes go through
// the set_ methods, which ask the library first.
PyGetSetDef writer_getset[] = {
    {"path", get_path, nullptr, "The path as given.", nullptr},
    {"width", get_width, nullptr, "The frame width declared in the header.", nullptr},
    {"height", get_height, nullptr, "The frame height declared in the header.", nullptr},
    {"fps", get_fps, nullptr, "The frame rate stored, a fractions.Fraction.", nullptr},
    {"codec", get_codec, nullptr, "The four-character codec code.", nullptr},
    {"audio", get_audio, nullptr, "(channels, bits, samples_per_second), or None for video only.", nullptr},
    {"closed", get_closed, nullptr, "True once the writer is closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char writer_doc[] = "Writer(path, width, height, fps, codec='MJPG', audio=None, *, append=False)\n"
                          "--\n\n"
                          "Writes a Motion-JPEG (or other pre-compressed) AVI movie.\n\n"
                          "path: a str or os.PathLike, UTF-8 on every system; the file is created\n"
                          "or emptied. width, height: the frame size. fps: an int, a float or a\n"
                          "fractions.Fraction, stored as the nearest fraction with a denominator of\n"
                          "at most 1001 (30000/1001 exactly), a float's decimal as rivlet make\n"
                          "--rate reads it (29.97: 30000/1001). codec: four characters. audio:\n"
                          "None, or (channels, bits, samples_per_second) for a PCM stream that the\n"
                          "library takes: 1 to 65535 channels of 8, 16, 24 or 32 bits, a sample\n"
                          "block of at most 65535 bytes and a byte rate below 2**32.\n\n"
                          "Every frame is stored byte for byte; nothing is decoded. Use it as a\n"
                          "context manager, or call close(): the counts, the index and the final\n"
                          "header reach the file there. A writer collected without close() is\n"
                          "closed then, with a ResourceWarning.\n\n"
                          "Raises ValueError for a bad argument ('Invalid argument: audio=...'\n"
                          "where the library refuses it), and OSError with errno and the path\n"
                          "when the file cannot be created (EBUSY: another writer has it open).\n"
                          "One thread at a time uses a writer; others wait for it. A writer\n"
                          "belongs to the process that opened it: in a child after fork() it is\n"
                          "closed, left to its process without a write.\n\n"
                          "append=True takes up the Motion-JPEG movie at path where it lies (one\n"
                          "cut short is repaired in place first) and adds frames after its own;\n"
                          "width, height and fps are then the movie's, and given must be.";

// The entry with slot 0 ends the list. Py_tp_finalize is not called by itself on a last release;
// writer_dealloc calls it.
PyType_Slot writer_slots[] = {
    {Py_tp_doc, const_cast<char *>(writer_doc)},
    {Py_tp_new, reinterpret_cast<void *>(writer_new)},
    {Py_tp_init, reinterpret_cast<void *>(writer_init)},
    {Py_tp_finalize, reinterpret_cast<void *>(writer_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void *>(writer_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(writer_repr)},
    {Py_tp_methods, writer_methods},
    {Py_tp_getset, writer_getset},
    {0, nullptr},
};

// The default flags leave out the one for base types, so Writer cannot be subclassed, and the one
// for the garbage collector, so instances are freed by reference count alone.
PyType_Spec writer_spec = {"rivlet.Writer", sizeof(writer_object), 0, Py_TPFLAGS_DEFAULT, writer_slots};

// Asks for no item format, as the bytes are probed whatever their type. The size probe runs with
// the GIL held.
PyObject *jpeg_size(PyObject *, PyObject *data)
{
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_STRIDES) < 0)
        return nullptr;
    if (!PyBuffer_IsContiguous(&view, 'C')) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "data must be a C-contiguous buffer");
        return nullptr;
    }
    jpeg_header h = probe_jpeg(static_cast<const uint8_t *>(view.buf), size_t(view.len));
    // The header is a value of its own, so the buffer can be released before the result is built.
    PyBuffer_Release(&view);
    if (h.kind == jpeg_kind::ok)
        return Py_BuildValue("(ii)", int(h.width), int(h.height));
    PyErr_SetString(PyExc_ValueError, jpeg_failure(h.kind));
    return nullptr;
}

PyMethodDef module_methods[] = {
    {"jpeg_size", jpeg_size, METH_O,
     "jpeg_size(data, /)\n--\n\n"
     "Returns (width, height) of a JPEG image held in a buffer, read from its\n"
     "first frame header (baseline, extended or progressive) as stilvar reads\n"
     "it. Raises ValueError with the reason: 'not a JPEG file', 'no frame\n"
     "header' or 'a lossless or arithmetic-coded JPEG'."},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says that the module keeps its state in globals, here fraction_type, and does not
// support being set up anew in sub-interpreters.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "rivlet._rivlet",
    "The compiled part of rivlet: Writer and jpeg_size.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__rivlet(void)
{
    PyObject *fractions = PyImport_ImportModule("fractions");
    if (fractions == nullptr)
        return nullptr;
    // Must be set before the module is handed out, since nearest_fps and append_init call it
    // without a test.
    fraction_type = PyObject_GetAttrString(fractions, "Fraction");
    Py_DECREF(fractions);
    if (fraction_type == nullptr)
        return nullptr;
    PyObject *m = PyModule_Create(&module_def);
    if (m == nullptr)
        return nullptr;
    PyObject *type = PyType_FromSpec(&writer_spec);
    // PyModule_AddObject takes over the reference only on success; after a failure it is still
    // held here and has to be dropped.
    if (type == nullptr || PyModule_AddObject(m, "Writer", type) < 0) {
        Py_XDECREF(type);
        Py_DECREF(m);
        return nullptr;
    }
    if (PyModule_AddIntConstant(m, "MAX_FRAME_SIZE", RIVL_MAX_FRAME_SIZE) < 0 || add_movie(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    // The same three numbers twice: as a tuple, which compares in order, and as dotted text joined
    // at compile time.
    PyObject *version = Py_BuildValue("(iii)", RIVL_VERSION_MAJOR, RIVL_VERSION_MINOR, RIVL_VERSION_PATCH);
    if (version == nullptr || PyModule_AddObject(m, "library_version", version) < 0 ||
        PyModule_AddStringConstant(m, "__version__",
                                   Py_STRINGIFY(RIVL_VERSION_MAJOR) "." Py_STRINGIFY(
                                       RIVL_VERSION_MINOR) "." Py_STRINGIFY(RIVL_VERSION_PATCH)) < 0) {
        Py_XDECREF(version);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
