// The one reader of every command's arguments: flags, options with a value
// (--rate 25 or --rate=25), -- before names that begin with a dash, and the
// names (operands) in between, all in the order given.
#ifndef RIVLET_OPTION_READER_H
#define RIVLET_OPTION_READER_H

#include <string>
#include <vector>

// An option of a command: "--rate" taking a value shown as "R", or a flag
// (value null). help: what it does, for the command's help.
struct tool_option {
    const char *name;
    const char *value;
    const char *help;
};

// A command's arguments as read: options (with their values) and operands
// in the order given.
struct command_line {
    struct item {
        const tool_option *option; // null for an operand
        const char *text;          // the value, the operand, or null for a flag
    };
    std::vector<item> items;

    bool has(const char *name) const;
    // The value of the option given last under that name; null when it is not given.
    const char *value(const char *name) const;
    std::vector<const char *> operands() const;
};

enum class option_result { ok, help, refused };

// Reads args against the options. help: --help or -h was given (before --).
// refused: an unknown option, an option without its value, or a flag given
// one; *why says so (without the program's name).
option_result read_options(const std::vector<tool_option> &options, int argc, char **argv, command_line *out,
                           std::string *why);

#endif
