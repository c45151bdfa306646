#include "test_util.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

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

bool file_exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

scratch_dir::scratch_dir()
{
    std::string templ = (fs::temp_directory_path() / "rivlet-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
        std::abort();
    path = templ;
}

scratch_dir::~scratch_dir()
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

run_result run(const std::string &command, bool merge_stderr)
{
    std::string full = command + (merge_stderr ? " 2>&1" : "");
    run_result r{-1, {}};
    std::FILE *p = ::popen(full.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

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

std::string md5_of(const std::string &path)
{
    std::string out = run("md5sum " + shell_quote(path)).out;
    return out.substr(0, out.find(' '));
}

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

bytes chunk_bytes(int i, int32_t length)
{
    bytes b(size_t(length < 0 ? 0 : length));
    for (size_t j = 0; j < b.size(); ++j)
        b[j] = uint8_t(1 + (i * 31 + j) % 251);
    return b;
}

bytes padded(const bytes &data)
{
    bytes out = data;
    out.resize((data.size() + 3) / 4 * 4, 0);
    return out;
}
