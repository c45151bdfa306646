// Reads a command's arguments against its table of options.
#include "option_reader.h"

#include <cstring>

// Turns raw arguments into one ordered list of items and answers questions about it. read_options
// fills the list, marking an operand by a null option and a flag by a null text; value, has and
// operands then scan it afresh on each call. The items point into the option table and argv, so
// both must outlive the command_line.
bool command_line::has(const char *name) const
{
    return value(name) != nullptr;
}

const char *command_line::value(const char *name) const
{
    const char *found = nullptr;
    // The scan runs to the end, so the last of a repeated option wins. A flag's null text becomes
    // "", which keeps null to mean not given and lets has work for flags.
    for (const item &i : items)
        if (i.option != nullptr && std::strcmp(i.option->name, name) == 0)
            found = i.text != nullptr ? i.text : "";
    return found;
}

std::vector<const char *> command_line::operands() const
{
    std::vector<const char *> out;
    for (const item &i : items)
        if (i.option == nullptr)
            out.push_back(i.text);
    return out;
}

option_result read_options(const std::vector<tool_option> &options, int argc, char **argv, command_line *out,
                           std::string *why)
{
    bool names_only = false;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        // "-" alone is a name (standard input, where a command takes it).
        if (names_only || arg[0] != '-' || arg[1] == '\0') {
            out->items.push_back({nullptr, arg});
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            names_only = true;
            continue;
        }
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)
            return option_result::help;
        const char *equals = std::strchr(arg, '=');
        // Only an argument with two dashes is cut at its '=': --rate=25 gives length 6, so arg[6]
        // is '=' and the value starts at arg + 7.
        size_t length = arg[1] == '-' && equals != nullptr ? size_t(equals - arg) : std::strlen(arg);
        const tool_option *option = nullptr;
        for (const tool_option &o : options)
            if (std::strlen(o.name) == length && std::strncmp(o.name, arg, length) == 0)
                option = &o;
        if (option == nullptr) {
            *why = "Unknown option " + std::string(arg, length);
            return option_result::refused;
        }
        if (option->value == nullptr) {
            if (arg[length] == '=') {
                *why = std::string(option->name) + " takes no value";
                return option_result::refused;
            }
            out->items.push_back({option, nullptr});
        } else if (arg[length] == '=') {
            out->items.push_back({option, arg + length + 1});
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it looks like, even with a leading dash; ++i
            // keeps the loop from reading it again.
            out->items.push_back({option, argv[++i]});
        } else {
            *why = std::string(option->name) + " needs a value";
            return option_result::refused;
        }
    }
    return option_result::ok;
}
