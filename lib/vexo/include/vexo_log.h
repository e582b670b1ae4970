// Vexo runtime log: named handles writing one file each under the configured
// directory, filtered by level, safe from every thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum vexo_log_level {
    VEXO_LOG_DEBUG = 10,
    VEXO_LOG_INFO = 20,
    VEXO_LOG_FATAL = 30,
};

// Reads the log configuration (minimum level, output directory, optional
// rotation size). Returns 0 on success, negative when the file cannot be read
// or holds an invalid value.
int Vexo_handle_runtime_log_creation(const char *conf_path);

// Re-reads the configuration given at creation (or conf_path when not null)
// and applies it to every existing handle. Returns 0 or negative.
int Vexo_handle_runtime_log_reconstruction(const char *conf_path);

// Returns a handle that writes "<dir>/<name>.log"; the same name returns the
// same handle. Null on failure (creation not done, file cannot be opened).
void *Vexo_create_runtime_log_handle(const char *name, int level);

// True when a message of this level on this handle would be written.
int Vexo_runtime_log_enabled(void *handle, int level);

// printf-style message; module names the function or area that logs.
void Vexo_runtime_log(void *handle, int level, const char *module, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Process-wide echo of every written message to standard error (with a
// trailing newline). On at start; start-up switches it off once ready.
void Vexo_set_verbose(int on);
int Vexo_get_verbose(void);

// Flushes every handle's file (tests and orderly exits).
void Vexo_runtime_log_flush(void);

#ifdef __cplusplus
}
#endif
