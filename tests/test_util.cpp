/*
 * Supplies tests with scratch storage, two ways to run programs, and deterministic test data.
 * Shell commands are built from quoted words and go through run, which captures output from a
 * pipe. On systems other than Windows, run_child and run_in_child share one fork routine that
 * wires the standard streams, applies the options in the child, lets a callback act while the
 * child lives, then reaps it and reads the captured files. Those files live in a scratch directory
 * that goes away when the routine returns, so output is copied into the result first. The
 * remaining helpers find tools, hash files and generate byte patterns and small JPEGs.
 */
#include "test_util.h"

#include <sys/stat.h>
#ifndef _WIN32
#  include <fcntl.h>
#  include <signal.h>
#  include <sys/mount.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty vector, just as an empty file does.
bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

// Looks at the path itself without following a symbolic link, so a dangling link counts as
// existing. A failed lookup gives false instead of throwing.
bool file_exists(const std::string &path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Claims a fresh directory under the system's temporary folder. After 100 failed attempts the
// process aborts, so a constructed object always has a usable path.
scratch_dir::scratch_dir()
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "rivlet-test-" + std::to_string(random() % 1000000000000ull);
        std::error_code ec;
        fs::path candidate = fs::temp_directory_path(ec) / name;
        // create_directory returns false without an error when the name is already taken, so a
        // collision leads to another random name and never to sharing a directory.
        if (!ec && fs::create_directory(candidate, ec) && !ec) {
            path = candidate.generic_string();
            return;
        }
    }
    std::abort();
}

scratch_dir::~scratch_dir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
}

// Runs the command through the shell and collects its standard output. Status stays -1 when the
// pipe cannot be opened.
run_result run(const std::string &command, bool merge_stderr)
{
    std::string full = command + (merge_stderr ? " 2>&1" : "");
    run_result r{-1, {}};
#ifdef _WIN32
    std::FILE *p = ::_popen(full.c_str(), "rb");
#else
    std::FILE *p = ::popen(full.c_str(), "r");
#endif
    if (p == nullptr)
        return r;
    char buf[65536];
    size_t n;
    // Reads to end of file before closing, so a command that writes more than the pipe holds does
    // not block. Appending by count keeps zero bytes in the output.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
#ifdef _WIN32
    r.status = ::_pclose(p);
#else
    int status = ::pclose(p);
    // An exit with 3 gives 3; a shell ended by a signal has no exit code and gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return r;
}

// The program and its arguments are quoted, so the shell passes them on literally. The text in
// after is appended unquoted and can therefore hold redirections or a pipe.
run_result run_program(const std::string &program, const std::vector<std::string> &args, const std::string &after)
{
    std::string command = shell_quote(program);
    for (const std::string &a : args)
        command += " " + shell_quote(a);
    return run(command + after);
}

#ifndef _WIN32
// Replaces the current process and does not return, so it belongs in a forked child. The argument
// pointers refer to the caller's strings, and execv needs the closing null. Exit code 127 means
// that the program could not be started.
void exec_program(const std::string &program, const std::vector<std::string> &args)
{
    for (int other = 3; other < 1024; ++other) // only the standard streams are open
        ::close(other);
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

// Closing the write end gives the child end of file on its input. The -1 marker makes a second
// call harmless, so a callback may close early even though the runner closes again.
void child_process::close_input()
{
    if (input_ >= 0)
        ::close(input_);
    input_ = -1;
}

// A negative pid addresses the whole process group, so with own_group_ set the child's descendants
// in that group get the signal too.
void child_process::signal(int sig)
{
    ::kill(own_group_ ? -pid_ : pid_, sig);
}

// Polls without blocking. A successful waitpid reaps the child, so the result is remembered and
// the pid is not waited for again.
bool child_process::ended()
{
    if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_)
        ended_ = true;
    return ended_;
}

// Blocks until the child stops or ends. If it ended, this call has reaped it, so the status is
// kept for the later wait.
bool child_process::wait_stopped()
{
    if (ended_)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status))
        return true;
    ended_ = true;
    status_ = status;
    return false;
}

// Does nothing more than return if ended or wait_stopped has already reaped the child, leaving
// their stored status intact.
void child_process::wait()
{
    if (!ended_)
        ::waitpid(pid_, &status_, 0);
    ended_ = true;
}

namespace {

// In the child: a file opened onto descriptor target, or an exit with 126.
void open_onto(const std::string &path, int flags, int target)
{
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0 || ::dup2(fd, target) < 0)
        ::_exit(126);
    // If target was closed beforehand, open may return that very number; dup2 then changes
    // nothing, and closing fd would close the stream just set up.
    if (fd != target)
        ::close(fd);
}

std::string text_of(const std::string &path)
{
    bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

} // namespace

// Holds the fork, stream setup and reaping shared by run_child and run_in_child. The callback runs
// last in the child and is expected not to return; if it does, the child exits with 127.
struct child_runner {
    static child_result run(const std::function<void()> &in_child, const child_options &o)
    {
        // Must outlive the reads of the captured output at the end, since its destructor deletes
        // the files.
        scratch_dir kept; // the streams kept, and the bytes of standard input
        const std::string input_file = o.input_bytes != nullptr ? kept / "in" : o.input_file;
        if (o.input_bytes != nullptr)
            write_file(input_file, *o.input_bytes);
        const std::string out_file = o.out_file.empty() ? kept / "out" : o.out_file;
        const std::string err_file = o.err_file.empty() ? kept / "err" : o.err_file;
        int pipe_fds[2] = {-1, -1};
        if (o.input_pipe && ::pipe(pipe_fds) != 0)
            return {};
        child_process c;
        c.own_group_ = o.own_group;
        c.pid_ = ::fork();
        if (c.pid_ == 0) {
            // Both parent and child call setpgid, so the group exists before either goes on,
            // whichever is scheduled first. Signals to the negative pid depend on it.
            if (o.own_group)
                ::setpgid(0, 0);
            // Input comes from the pipe, else a given descriptor, else a file; with none of these
            // the child inherits the parent's. The child must close its copy of the write end, or
            // it would never see end of file.
            if (o.input_pipe) {
                ::dup2(pipe_fds[0], 0);
                ::close(pipe_fds[0]);
                ::close(pipe_fds[1]);
            } else if (o.input_fd >= 0) {
                ::dup2(o.input_fd, 0);
            } else if (!input_file.empty()) {
                open_onto(input_file, O_RDONLY, 0);
            }
            // The flag belongs to the open file description, so other holders of the same
            // description see it as well.
            if (o.input_nonblocking)
                ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
            if (o.out_fd >= 0)
                ::dup2(o.out_fd, 1);
            else
                open_onto(out_file, O_WRONLY | O_CREAT | O_TRUNC, 1);
            // Duplicates descriptor 1 after it has been redirected; done earlier, errors would go
            // to the parent's output.
            if (o.merge_stderr)
                ::dup2(1, 2);
            else
                open_onto(err_file, O_WRONLY | O_CREAT | O_TRUNC, 2);
            // Comes after the files are opened, so relative stream paths resolve against the
            // parent's working directory.
            if (!o.folder.empty() && ::chdir(o.folder.c_str()) != 0)
                ::_exit(126);
            // Ignored signals are set second, so a signal in both lists ends up ignored. Both
            // settings survive exec.
            for (int sig : o.default_signals)
                ::signal(sig, SIG_DFL);
            for (int sig : o.ignored_signals)
                ::signal(sig, SIG_IGN);
            for (const auto &[resource, value] : o.limits) {
                struct rlimit limit = {value, value};
                ::setrlimit(resource, &limit);
            }
            for (const auto &[name, value] : o.env)
                ::setenv(name.c_str(), value.c_str(), 1);
            // The pending alarm survives exec and by default kills the child with SIGALRM, which
            // bounds a program that hangs.
            if (o.time_bound > 0)
                ::alarm(o.time_bound);
            in_child();
            ::_exit(127);
        }
        if (o.own_group)
            ::setpgid(c.pid_, c.pid_);
        if (o.input_pipe) {
            ::close(pipe_fds[0]);
            c.input_ = pipe_fds[1];
        }
        // The runner takes over input_fd and out_fd and closes the parent's copies, so a pipe's
        // other end can see end of file once the child is done.
        if (o.input_fd >= 0)
            ::close(o.input_fd);
        if (o.out_fd >= 0)
            ::close(o.out_fd);
        // Runs in the parent before the final wait, while the pipe's write end is still open.
        if (c.pid_ > 0 && o.while_running)
            o.while_running(c);
        c.close_input();
        child_result r;
        if (c.pid_ < 0)
            return r;
        c.wait();
        r.wait_status = c.status_;
        // Exit code 3 gives status 3 and signal 0; death by signal 9 gives status -1 and signal 9.
        r.status = WIFEXITED(c.status_) ? WEXITSTATUS(c.status_) : -1;
        r.signal = WIFSIGNALED(c.status_) ? WTERMSIG(c.status_) : 0;
        // Output sent to a caller's descriptor is not captured here, and merged errors appear in
        // out with err left empty.
        if (o.out_fd < 0)
            r.out = text_of(out_file);
        if (!o.merge_stderr)
            r.err = text_of(err_file);
        return r;
    }
};

// Mounts a tmpfs limited to size over the scratch directory. A refused mount, for instance for
// lack of privilege, only leaves mounted false.
scratch_tmpfs::scratch_tmpfs(const char *size)
{
    std::string options = std::string("size=") + size;
    mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Unmounts in the destructor body, before the members are destroyed. MNT_DETACH lets this succeed
// even while files there are still in use.
scratch_tmpfs::~scratch_tmpfs()
{
    if (mounted)
        ::umount2(dir.path.c_str(), MNT_DETACH);
}

child_result run_child(const std::string &program, const std::vector<std::string> &args, const child_options &options)
{
    return child_runner::run([&] { exec_program(program, args); }, options);
}

// The body's return value becomes the exit code. Using _exit keeps the child from flushing stdio
// buffers copied from the parent or running its exit handlers.
child_result run_in_child(const std::function<int()> &body, const child_options &options)
{
    return child_runner::run([&] { ::_exit(body()); }, options);
}
#endif

// The fallback is a bare name, which relies on a search of PATH such as the shell makes in
// run_program.
std::string python_program()
{
    return file_exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Makes one literal word for a POSIX shell. A quote inside closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'. Empty text becomes '', which still counts as an
// argument.
std::string shell_quote(const std::string &text)
{
    std::string q = "'";
    for (char c : text)
        q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool have_tool(const std::string &name)
{
    return run("command -v " + shell_quote(name) + " >/dev/null 2>&1").status == 0;
}

bool under_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// MD5 (RFC 1321), so that golden files need no program of the system's.
std::string md5_of(const std::string &path)
{
    static const uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int r[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                              14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                              4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
    bytes data = read_file(path);
    // The length must be taken before padding changes it. Three bytes get 0x80, 52 zeros and the
    // 8-byte length, 64 in all; 56 bytes no longer leave room and grow to 128.
    uint64_t bits = uint64_t(data.size()) * 8;
    data.push_back(0x80);
    while (data.size() % 64 != 56)
        data.push_back(0);
    for (int i = 0; i < 8; ++i)
        data.push_back(uint8_t(bits >> (8 * i)));
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t block = 0; block < data.size(); block += 64) {
        uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = uint32_t(data[block + 4 * i]) | uint32_t(data[block + 4 * i + 1]) << 8 |
                   uint32_t(data[block + 4 * i + 2]) << 16 | uint32_t(data[block + 4 * i + 3]) << 24;
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        // Each group of 16 steps has its own mixing function and its own order g of visiting the
        // message words.
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16)
                f = (b & c) | (~b & d), g = i;
            else if (i < 32)
                f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
            else if (i < 48)
                f = b ^ c ^ d, g = (3 * i + 5) % 16;
            else
                f = c ^ (b | ~d), g = (7 * i) % 16;
            uint32_t t = d;
            d = c;
            c = b;
            uint32_t x = a + f + k[i] + m[g];
            // The shift counts lie between 4 and 23, so neither side of this left rotation shifts
            // by 0 or 32. x was computed from the old a and b.
            b = b + (x << r[i] | x >> (32 - r[i]));
            a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d;
    }
    std::string hex;
    for (uint32_t word : h)
        for (int i = 0; i < 4; ++i) {
            char two[3];
            // Words are printed low byte first, so 0x67452301 would read 01234567.
            std::snprintf(two, sizeof two, "%02x", unsigned(word >> (8 * i)) & 0xff);
            hex += two;
        }
    return hex;
}

// Collects numbered frames from 000 upwards and stops at the first missing number, so frames after
// a gap are not listed.
std::vector<std::string> sample_frames()
{
    std::vector<std::string> names;
    for (int i = 0;; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/frame%03d.jpg", i);
        std::string path = std::string(RIVLET_SAMPLE_FRAMES) + name;
        if (!file_exists(path))
            break;
        names.push_back(path);
    }
    return names;
}

// Gives a repeatable pattern that differs between neighbouring values of i. Bytes run from 1 to
// 251: i = 2 starts at 63. A negative length gives an empty result.
bytes chunk_bytes(int i, int32_t length)
{
    bytes b(size_t(length < 0 ? 0 : length));
    for (size_t j = 0; j < b.size(); ++j)
        b[j] = uint8_t(1 + (i * 31 + j) % 251);
    return b;
}

// Builds a JPEG whose size and content vary through a comment segment placed ahead of the fixed
// image data. The pattern never contains 0xFF, so the comment holds nothing that resembles a
// marker.
bytes tiny_jpeg(int i, int32_t comment_length)
{
    // A 16x16 colour baseline JPEG as FFmpeg writes it, from its quantisation
    // table on (the part after SOI and its own segments).
    static const uint8_t rest[] = {
        0xFF, 0xDB, 0x00, 0x43, 0x00, 0x08, 0x3E, 0x3E, 0x49, 0x3E, 0x49, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x64,
        0x5D, 0x64, 0x68, 0x68, 0x68, 0x64, 0x64, 0x64, 0x64, 0x68, 0x68, 0x68, 0x70, 0x70, 0x70, 0x83, 0x83, 0x83,
        0x70, 0x70, 0x70, 0x68, 0x68, 0x70, 0x70, 0x7C, 0x7C, 0x83, 0x83, 0x8F, 0x93, 0x8F, 0x87, 0x87, 0x83, 0x87,
        0x93, 0x93, 0x9B, 0x9B, 0x9B, 0xBA, 0xBA, 0xB2, 0xB2, 0xD9, 0xD9, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xC4, 0x00,
        0x6C, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x05, 0x06, 0x01, 0x01, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x06, 0x02, 0x03, 0x01, 0x04, 0x10, 0x01, 0x00, 0x02, 0x02, 0x01, 0x03, 0x05, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x11, 0x03, 0x00, 0x91, 0x13, 0x21, 0x12, 0x22, 0xA1, 0x61, 0xD1,
        0x41, 0x31, 0x11, 0x00, 0x01, 0x03, 0x04, 0x02, 0x02, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x12, 0x03, 0x02, 0x31, 0x21, 0x00, 0x11, 0x71, 0x91, 0x42, 0xD1, 0x22, 0xF0, 0x62, 0x61, 0xFF,
        0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03, 0x01, 0x12, 0x00, 0x02, 0x12, 0x00, 0x03, 0x12, 0x00,
        0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00, 0x99, 0xA7, 0x1E, 0x38,
        0xD3, 0x4A, 0x5D, 0x9F, 0x3F, 0xCF, 0x67, 0x68, 0x52, 0x33, 0xC7, 0x1F, 0x50, 0x50, 0x1C, 0x57, 0xD6, 0xA9,
        0x69, 0xB8, 0xC8, 0xEC, 0x80, 0x79, 0xBE, 0x1C, 0x6D, 0xE9, 0x09, 0x25, 0x04, 0xFD, 0xE3, 0x34, 0x15, 0x2F,
        0x7E, 0x09, 0x4F, 0xF1, 0x46, 0xF9, 0xCF, 0x30, 0x5A, 0x5E, 0xBE, 0x6B, 0xD5, 0x3F, 0x3D, 0xE2, 0xB9, 0x27,
        0xD1, 0x90, 0x80, 0x17, 0xDC, 0x0F, 0xCD, 0x13, 0x31, 0x2C, 0x92, 0x4F, 0x17, 0x8B, 0xD1, 0x8D, 0x4E, 0x52,
        0xAC, 0x89, 0xE4, 0xEF, 0x12, 0x41, 0xA8, 0xC6, 0x3B, 0x0E, 0x09, 0x71, 0xAF, 0x79, 0x7C, 0x62, 0x24, 0x5C,
        0x27, 0xC1, 0x29, 0xB9, 0xB6, 0xEB, 0x6A, 0x5F, 0x26, 0xC9, 0x05, 0x60, 0x91, 0x13, 0x34, 0xD8, 0xD4, 0x6B,
        0xAC, 0xFF, 0xD9,
    };
    // The segment length is big-endian and counts its own two bytes: a comment of 300 stores 302,
    // as 0x01 0x2E. It has 16 bits, so comment_length must lie between 0 and 65533.
    bytes out = {0xFF, 0xD8, 0xFF, 0xFE, uint8_t((comment_length + 2) >> 8), uint8_t(comment_length + 2)};
    bytes comment = chunk_bytes(i, comment_length);
    out.insert(out.end(), comment.begin(), comment.end());
    out.insert(out.end(), rest, rest + sizeof rest);
    return out;
}

// Rounds the size up to a multiple of 4 with zero bytes: 5 becomes 8, while 4 and 0 stay as they
// are.
bytes padded(const bytes &data)
{
    bytes out = data;
    out.resize((data.size() + 3) / 4 * 4, 0);
    return out;
}
