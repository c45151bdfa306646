// Interrupts: SIGINT, SIGTERM and SIGHUP (Ctrl-C and Ctrl-Break on Windows)
// only raise a flag. The conversion looks at it between frames and in every
// loop that retries or waits, closes the movie, and then ends the process
// the way the signal asks, so that a shell loop or make stops too.
#ifndef STILVAR_INTERRUPT_H
#define STILVAR_INTERRUPT_H

// Installs the handlers, and ignores SIGPIPE: a reader of the messages that
// goes away does not end the conversion.
void catch_interrupts();

// Whether an interrupt has come.
bool interrupted();

// Ends the process as the interrupt asked: the default action of the signal,
// raised again (on Windows, the console's own ending for Ctrl-C). Called
// only once interrupted() is true; does not return.
[[noreturn]] void end_by_interrupt();

#endif
