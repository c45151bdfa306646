// Interrupts: SIGINT, SIGTERM and SIGHUP (Ctrl-C and Ctrl-Break on Windows)
// only raise a flag. The conversion looks at it between frames and in every
// loop that retries or waits, closes the movie, and then ends the process
// the way the signal asks, so that a shell loop or make stops too.
#ifndef INPUTS_INTERRUPT_H
#define INPUTS_INTERRUPT_H

// Installs the handlers, and ignores SIGPIPE: a reader of the messages that
// goes away does not end the conversion.
void catch_interrupts();

// Whether an interrupt has come.
bool interrupted();

// Whether the interrupt was SIGINT (Ctrl-C or Ctrl-Break on Windows), which
// ends a recording from standard input as the end of the stream does.
bool interrupted_by_ctrl_c();

// Ends the process as the interrupt asked: the default action of the signal,
// raised again (on Windows, the console's own ending for Ctrl-C). Called
// only once interrupted() is true; does not return.
[[noreturn]] void end_by_interrupt();

#endif
