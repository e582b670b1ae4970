// Vexo profile loader: INI files of sections and keys, read with typed calls
// that take the default at the call site.
//
// Every call returns VEXO_PROF_PRESENT when the key was found and parsed,
// VEXO_PROF_ABSENT when it was not there (the default is stored), and a
// negative value when the file cannot be read (VEXO_PROF_NO_FILE) or the value
// cannot be parsed (VEXO_PROF_BAD_VALUE); in both the default is stored.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum vexo_prof_result {
    VEXO_PROF_PRESENT = 0,
    VEXO_PROF_ABSENT = 1,
    VEXO_PROF_NO_FILE = -1,
    VEXO_PROF_BAD_VALUE = -2,
};

int Vexo_prof_load_int(const char *file, const char *section, const char *key, int *out, int def);
int Vexo_prof_load_uint(const char *file, const char *section, const char *key, unsigned *out, unsigned def);
int Vexo_prof_load_int64(const char *file, const char *section, const char *key, long long *out, long long def);
int Vexo_prof_load_double(const char *file, const char *section, const char *key, double *out, double def);

// Copies the value (or def, or "" when def is null) into buf, cut to size - 1
// bytes and always terminated.
int Vexo_prof_load_string(const char *file, const char *section, const char *key, char *buf, size_t size,
                          const char *def);

// Reads a list of unsigned numbers separated by commas or spaces, at most max
// values. Returns the count read (0 when absent), or a negative result as above.
int Vexo_prof_load_uint_array(const char *file, const char *section, const char *key, unsigned *out, int max);

#ifdef __cplusplus
}
#endif
