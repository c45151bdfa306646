// The table of rivlet's commands: the usage, the list of commands, each
// command's help and the spelling suggestion all come from it.
#ifndef RIVLET_COMMANDS_H
#define RIVLET_COMMANDS_H

#include <string>
#include <vector>

#include "option_reader.h"

// The statuses every command ends with.
constexpr int STATUS_DONE = 0, STATUS_FAILED = 1, STATUS_USAGE = 2;

struct command {
    const char *name;
    const char *synopsis; // what follows "rivlet NAME", one form a line
    const char *summary;  // one line, for the list of commands
    const char *details;  // the paragraph of its help
    std::vector<tool_option> options;
    int (*run)(const command_line &args);
    // What its statuses mean, where they are not those of every command.
    const char *statuses = nullptr;
};

const std::vector<command> &command_table();
const command *find_command(const char *name);
// The command a misspelled name most likely meant; null when none is close.
const command *closest_command(const char *name);

// "Usage: rivlet info MOVIE.avi\n       rivlet repair ...\n": every command's
// forms, or one command's.
std::string usage_text();
std::string usage_text(const command &c);
// rivlet --help: the usage, the commands with their summaries, the statuses.
std::string help_text();
// rivlet COMMAND --help: its usage, what it does, its options, the statuses.
std::string help_text(const command &c);

// A command line that cannot be read: why (when there is a reason) and the
// command's usage on standard error. The usage status.
int refuse_usage(const command &c, const std::string &why);

// The commands, each given its arguments as read.
int info_command(const command_line &args);
int repair_command(const command_line &args);
int extract_command(const command_line &args);
int make_command(const command_line &args);
int append_command(const command_line &args);
int check_command(const command_line &args);

#endif
