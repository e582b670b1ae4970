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

#ifdef __cplusplus
}
#endif
