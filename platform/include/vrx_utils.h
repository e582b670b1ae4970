// Small helpers shared by the engine and its plugins.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum vrx_conn_dir {
    CONN_DIR_DOWNSTREAM = 0, // the socket toward the client
    CONN_DIR_UPSTREAM = 1,   // the socket toward the server
};

enum vrx_addr_type {
    VRX_ADDR_TUPLE4_V4 = 12,
    VRX_ADDR_TUPLE4_V6 = 13,
};

struct vrx_tuple4_v4 {
    uint32_t saddr; // client, network order
    uint32_t daddr; // server, network order
    uint16_t source;
    uint16_t dest;
} __attribute__((packed));

struct vrx_tuple4_v6 {
    unsigned char saddr[16];
    unsigned char daddr[16];
    uint16_t source;
    uint16_t dest;
} __attribute__((packed));

// The flow's address tuple, always from client to server.
struct vrx_stream_addr {
    int32_t addrtype;
    uint8_t addrlen;
    union {
        struct vrx_tuple4_v4 v4;
        struct vrx_tuple4_v6 v6;
    } tuple;
};

char *vrx_strdup(const char *s);
char *vrx_thread_safe_ctime(const time_t *t, char *buf, size_t size);
int vrx_scandir(const char *path, struct dirent ***list, int (*filter)(const struct dirent *),
                int (*compare)(const struct dirent **, const struct dirent **));
char *vrx_read_file(const char *path, size_t *size);
// Decodes base64url text up to the first '=' or the end. Writes at most
// strlen(in) * 3 / 4 bytes (the exact decoded size of the text before any
// '='), so out needs that much room; nothing is written when the text is
// rejected (returns 0).
size_t vrx_decode_base64url(unsigned char *out, const char *in);

const char *vrx_stream_conn_dir_to_str(enum vrx_conn_dir dir);
struct vrx_stream_addr *vrx_stream_addr_create_by_fd(int fd, enum vrx_conn_dir dir);
char *vrx_stream_addr_to_str(const struct vrx_stream_addr *addr);
char *vrx_string_addr_create_by_fd(int fd, enum vrx_conn_dir dir);
struct vrx_stream_addr *vrx_stream_addr_reverse(const struct vrx_stream_addr *addr);
void vrx_stream_addr_free(struct vrx_stream_addr *addr);
int vrx_stream_addr_str_split(char *text, const char **a, const char **b, const char **c, const char **d);

#ifdef __cplusplus
}
#endif
