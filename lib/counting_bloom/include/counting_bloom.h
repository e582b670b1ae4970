// A counting bloom filter: how many times has a key been added? Answers are
// never too low; they are too high for a share of keys near the error rate
// the filter was sized for, once it holds its capacity.
//
// Counters are 4 bits wide and stop at 15 (a full counter is never lowered
// again, so removing keys cannot make another key's count too low). A filter
// for n keys at error rate p holds m = -n ln p / (ln 2)^2 counters and uses
// k = round(m / n * ln 2) positions per key: for 16,000,000 keys at 0.01 that
// is 153.4 million counters, 73 MiB, and 7 positions.
//
// The counters live in a backing file mapped into memory when a path is
// given (in anonymous memory otherwise). Two filters made on the same path
// share the file: the second empties the first, which must then be freed. The file is created with mode 0600,
// never through a symbolic link, and emptied at creation; it must be a plain
// file with a single name. One filter belongs to one thread: calls on the
// same filter are not locked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct counting_bloom;

#define COUNTING_BLOOM_COUNT_MAX 15

// A filter sized for capacity keys at error_rate (0 < error_rate < 1), its
// counters in the file at path (or in memory when path is null). Null on a
// bad size or when the file cannot be made safely (errno tells why: ELOOP
// for a symbolic link, EEXIST for a file that is not plain or has several
// names).
struct counting_bloom *counting_bloom_new(uint64_t capacity, double error_rate, const char *path);
// Unmaps the counters and closes the file (which stays). Null is ignored.
void counting_bloom_free(struct counting_bloom *bloom);

// Empties every counter (how a filter is started afresh each period, without
// making a new one: the pages are given back, not overwritten). 0, or a
// negated errno.
int counting_bloom_clear(struct counting_bloom *bloom);

// Counts one more use of the key; returns its count afterwards.
int counting_bloom_add(struct counting_bloom *bloom, const void *key, size_t len);
// The key's count (0: never added; up to COUNTING_BLOOM_COUNT_MAX).
int counting_bloom_count(const struct counting_bloom *bloom, const void *key, size_t len);
// Takes one use of the key back; returns its count afterwards. A key whose
// count is 0 is left alone.
int counting_bloom_remove(struct counting_bloom *bloom, const void *key, size_t len);

// Sizes chosen for the filter, for reports and tests.
uint64_t counting_bloom_counters(const struct counting_bloom *bloom);
int counting_bloom_hashes(const struct counting_bloom *bloom);
// Bytes of counters (plus the file's header when there is a file).
size_t counting_bloom_bytes(const struct counting_bloom *bloom);

#ifdef __cplusplus
}
#endif
