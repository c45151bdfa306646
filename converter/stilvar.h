// The converter: its main, and what the tests call of it.
#ifndef STILVAR_H
#define STILVAR_H

#include "jpeg_header.h"
#include "options.h"

// The converter's main, with its arguments in UTF-8.
int stilvar_main(int argc, char **argv);

#endif
