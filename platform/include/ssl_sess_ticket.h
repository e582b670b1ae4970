// Session-ticket keys toward clients. Keys are grouped by SNI (so that one
// leaked key exposes only the tickets of its group) and rotate on a timer at
// wall-clock multiples of the period: a key encrypts for one period and
// still decrypts for the next one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SESS_TICKET_KEY_NAME_LEN 16
#define SESS_TICKET_KEY_HMAC_LEN 32
#define SESS_TICKET_KEY_AES_LEN 32
#define SESS_TICKET_KEY_LEN (SESS_TICKET_KEY_NAME_LEN + SESS_TICKET_KEY_HMAC_LEN + SESS_TICKET_KEY_AES_LEN)

// size is always SESS_TICKET_KEY_LEN (80) once filled; the three parts
// follow each other without padding.
struct sess_ticket_key {
    uint64_t size;
    unsigned char name[SESS_TICKET_KEY_NAME_LEN];
    unsigned char hmac_secret[SESS_TICKET_KEY_HMAC_LEN]; // HMAC-SHA256
    unsigned char aes_key[SESS_TICKET_KEY_AES_LEN];      // AES-256-CBC
};

struct sess_ticket_box;
struct event_base;

// group_count groups of fresh keys, rotated every rotation_seconds by a
// timer on event_base (the main loop). With a null event_base no timer is
// armed and keys change only through sess_ticket_box_rotate. Null when a
// count is 0, the random source fails or memory runs out (logged on
// log_handle, a Vexo runtime-log handle, which may be null).
struct sess_ticket_box *sess_ticket_box_create(struct event_base *event_base, unsigned int group_count,
                                               unsigned int rotation_seconds, void *log_handle);
// Stops the timer and wipes the keys. Call on the thread of event_base.
void sess_ticket_box_destroy(struct sess_ticket_box *box);

// Every group's current key becomes its previous key and a fresh current key
// is drawn. What the timer does; callable directly. 0, or -1 when the random
// source failed (the keys are then left as they were).
int sess_ticket_box_rotate(struct sess_ticket_box *box);

// Copies the current key of the SNI's group (sni may be null). 0, or -22.
int sess_ticket_box_get_key_for_enc(struct sess_ticket_box *box, const char *sni, struct sess_ticket_key *key);
// Looks the 16-byte key name up in the SNI's group: 1 when it names the
// current key, 2 the previous one (the key is then copied), 0 neither.
int sess_ticket_box_get_key_for_dec(struct sess_ticket_box *box, const char *sni, const unsigned char *key_name,
                                    struct sess_ticket_key *key);

// The group an SNI uses: MurmurHash2 (seed 1021) of its bytes modulo the
// group count; group 0 without SNI.
unsigned int sess_ticket_box_group_of(const struct sess_ticket_box *box, const char *sni);

// MurmurHash2, 32-bit (Austin Appleby's reference algorithm; little-endian
// reads of 4-byte blocks, tail bytes unsigned).
uint32_t sess_ticket_murmurhash2(const void *key, size_t len, uint32_t seed);

#ifdef __cplusplus
}
#endif
