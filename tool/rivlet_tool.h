// The rivlet tool's entry, for the systems' main functions and the tests.
#ifndef RIVLET_TOOL_H
#define RIVLET_TOOL_H

int rivlet_main(int argc, char **argv);

#endif
