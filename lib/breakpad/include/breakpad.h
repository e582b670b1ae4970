// Crash reporter: on a fatal signal, write a crash file and re-raise.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Reads its keys from the given profile section and installs the handlers.
// Returns an opaque handle, or null on failure.
void *breakpad_init(const char *profile, const char *section, void *logger, const char *version);

// Writes a crash file for the calling thread at once and returns.
void breakpad_segv_generate(void);

// Gives the calling thread an alternate signal stack of its own, so that a
// stack overflow on it still leaves a crash file (each thread needs one;
// breakpad_init gives one to the thread that calls it). Call it first thing
// in every long-lived thread; the stack stays for the life of the process.
// 0, or a negative errno.
int breakpad_thread_init(void);

#ifdef __cplusplus
}
#endif
