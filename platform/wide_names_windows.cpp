// UTF-8 and UTF-16, through the system's conversions.
#include "wide_names.h"

#include <windows.h>

#include <cstdlib>

namespace rivlet::platform {

// Converts in two passes, one to count and one to write. The length -1 makes both include the
// terminating null.
wide_name::wide_name(const char *name)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (n <= 0)
        return;
    text = static_cast<wchar_t *>(std::malloc(size_t(n) * sizeof(wchar_t)));
    // A second pass that writes another count than the first leaves text null.
    if (text != nullptr && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, text, n) != n) {
        std::free(text);
        text = nullptr;
    }
}

wide_name::~wide_name()
{
    std::free(text);
}

std::string utf8_of(const wchar_t *text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // n counts the null: 1 is empty text, 0 a failure.
    if (n <= 1)
        return std::string();
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    // Drops the null that the conversion wrote.
    out.resize(size_t(n - 1));
    return out;
}

} // namespace rivlet::platform
