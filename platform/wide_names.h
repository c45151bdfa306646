// Windows: names in UTF-8 for the programs and the library, in UTF-16 for the
// system's wide calls. A name that is no valid UTF-8 is refused, never
// replaced, so that it cannot stand for another file.
#ifndef RIVLET_PLATFORM_WIDE_NAMES_H
#define RIVLET_PLATFORM_WIDE_NAMES_H

#ifdef _WIN32
#  include <string>

namespace rivlet::platform {

// The UTF-16 form of a UTF-8 name, freed with the object; text is null for
// invalid UTF-8 or a lack of memory. No exception: the library uses it too.
struct wide_name {
    wchar_t *text = nullptr;
    explicit wide_name(const char *name);
    ~wide_name();
    wide_name(const wide_name &) = delete;
    wide_name &operator=(const wide_name &) = delete;
};

// The UTF-8 form of UTF-16 text from the system (an argument, a folder's
// entry); a lone surrogate becomes U+FFFD.
std::string utf8_of(const wchar_t *text);

} // namespace rivlet::platform
#endif

#endif
