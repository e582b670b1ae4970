// Regular-expression substitution of replace rules over one text (a request
// target, a header value, a whole body). Patterns are compiled once per
// distinct pattern text and shared by every worker; each worker runs them
// with its own match data and JIT stack under match and depth limits, so a
// hostile body cannot hold a worker for long.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

// The zones a replace rule searches in; any other value never matches.
enum replace_engine_zone {
    REPLACE_ENGINE_REQ_URI = 0,
    REPLACE_ENGINE_REQ_HEADER = 1,
    REPLACE_ENGINE_REQ_BODY = 2,
    REPLACE_ENGINE_RESP_HEADER = 3,
    REPLACE_ENGINE_RESP_BODY = 4,
};

// One rule as the engine sees it.
struct replace_engine_rule {
    int zone;
    const char *find;
    const char *replace_with;
};

struct replace_engine_limits {
    uint32_t match_limit; // pcre2 match limit of one match call
    uint32_t depth_limit; // pcre2 depth limit (the interpreter; JIT is bounded by its stack)
};

// Applies the rules of `zone`, in list order, to `text`: each rule works on
// the output of the rules before it. Returns true and sets *out when at least
// one rule changed the text; false (and leaves *out alone) otherwise. A rule
// whose pattern does not compile, or whose run fails (limits reached, invalid
// UTF-8 in Unicode mode, a bad replacement), is skipped.
bool replace_engine_run(const replace_engine_rule *rules, size_t count, int zone, bool unicode, std::string_view text,
                        std::string *out);

// Limits used by every later run (process-wide; set once at start-up).
void replace_engine_set_limits(const replace_engine_limits &limits);
replace_engine_limits replace_engine_get_limits(void);

// Runs that stopped at a limit since start (for statistics and tests).
uint64_t replace_engine_limit_hits(void);
