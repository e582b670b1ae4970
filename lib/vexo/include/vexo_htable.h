// Vexo htable: byte-string keys, opaque values owned by the table, optional
// locking, element limit with oldest-first eviction and expiry in seconds.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Vexo_htable Vexo_htable_t;

// Options, set between born and mature. Integers are passed as 4 bytes,
// callbacks as 8-byte function pointers.
enum vexo_htable_opt {
    VEXO_HTABLE_OPT_THREAD_SAFE = 0,   // int: 1 locks the table (striped by option 1)
    VEXO_HTABLE_OPT_MUTEX_NUM = 1,     // int: number of locks, at least 1
    VEXO_HTABLE_OPT_SLOT_SIZE = 2,     // int: hash slots
    VEXO_HTABLE_OPT_MAX_ELEM_NUM = 3,  // int: element limit, 0 none; full tables evict the oldest
    VEXO_HTABLE_OPT_EXPIRE_TIME = 4,   // int: seconds, 0 never
    VEXO_HTABLE_OPT_ELIMIN_TYPE = 5,   // int: 0 oldest-first eviction (the only order kept)
    VEXO_HTABLE_OPT_DATA_FREE = 8,     // Vexo_htable_data_free_t
    VEXO_HTABLE_OPT_DATA_EXPIRE = 9,   // Vexo_htable_data_expire_t
    VEXO_HTABLE_OPT_AUTO_UPDATE = 13,  // int: 0 (accepted, no other value used)
};

// Reasons given to the expiry callback.
enum vexo_htable_eliminate {
    VEXO_HTABLE_ELIMINATE_EXPIRED = 0, // lifetime passed; the callback may keep the element
    VEXO_HTABLE_ELIMINATE_FORCED = 1,  // the table must make room; the element goes
};

typedef void Vexo_htable_data_free_t(void *data);
// Returns 1 to remove the element, 0 to keep it (its lifetime then restarts).
typedef int Vexo_htable_data_expire_t(void *data, int reason);
// Runs under the table's lock with the found value, or data null when absent.
typedef long Vexo_htable_cb_t(void *data, const unsigned char *key, unsigned int size, void *arg);
typedef void Vexo_htable_iter_cb_t(const unsigned char *key, unsigned int size, void *data, void *arg);

Vexo_htable_t *Vexo_htable_born(void);
int Vexo_htable_set_opt(Vexo_htable_t *t, int option, void *value, int size);
int Vexo_htable_mature(Vexo_htable_t *t);

// Returns 0 when added; negative when not (key present, bad arguments), and
// the caller keeps the value.
int Vexo_htable_add(Vexo_htable_t *t, const unsigned char *key, unsigned int key_len, void *value);
void *Vexo_htable_search(Vexo_htable_t *t, const unsigned char *key, unsigned int key_len);
void *Vexo_htable_search_cb(Vexo_htable_t *t, const unsigned char *key, unsigned int key_len, Vexo_htable_cb_t *cb,
                            void *arg, long *cb_result);
// free_cb, when not null, replaces the table's value-free callback for this call.
int Vexo_htable_del(Vexo_htable_t *t, const unsigned char *key, unsigned int key_len, Vexo_htable_data_free_t *free_cb);
// Removes up to n oldest elements; returns how many went.
int Vexo_htable_del_oldest_manual(Vexo_htable_t *t, Vexo_htable_data_free_t *free_cb, int n);
int Vexo_htable_get_elem_num(Vexo_htable_t *t);
int Vexo_htable_iterate(Vexo_htable_t *t, Vexo_htable_iter_cb_t *cb, void *arg);
int Vexo_htable_destroy(Vexo_htable_t *t, Vexo_htable_data_free_t *free_cb);

#ifdef __cplusplus
}
#endif
