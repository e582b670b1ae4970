// Quarn: Ethernet frame output through AF_PACKET sockets. An instance opens
// devices; a device hands out frame buffers sized for its interface; a send
// path writes buffers to the wire, one socket per sending thread so that
// threads never share a socket or take a lock.
//
// Frames are sent as they are built: the kernel adds nothing (no checksum,
// no padding), so callers write complete frames.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct quarn_instance;
struct quarn_device;
struct quarn_sendpath;
struct quarn_buff;

// Options of quarn_send_burst_with_options.
enum quarn_send_option {
    QUARN_SEND_OPT_NONE = 0,
    // Never wait for room in the socket: a frame the device cannot take at
    // once is refused (the caller counts it as lost).
    QUARN_SEND_OPT_NONBLOCK = 2,
};

// Room an Ethernet header takes in front of the IP packet, with one VLAN tag.
#define QUARN_L2_ROOM 18

struct quarn_instance *quarn_create(void);
// 0, or -22 for a null instance or an empty application name.
int quarn_init(struct quarn_instance *instance, const char *app_name);
// Frees the instance; its devices must have been closed.
void quarn_destory(struct quarn_instance *instance);

// Opens the interface for sending from nr_threads threads (thread ids 0 to
// nr_threads - 1). flags is reserved (0). Reads the interface's index, MTU
// and hardware address. Null when the instance is not initialised, the name
// does not fit an interface name, the interface does not exist, the thread
// count is 0 or above 4096, or a socket cannot be made (errno tells).
struct quarn_device *quarn_open_device(struct quarn_instance *instance, const char *ifname, int flags,
                                       unsigned nr_threads);
void quarn_close_device(struct quarn_device *device);
unsigned quarn_device_mtu(const struct quarn_device *device);
void quarn_device_mac(const struct quarn_device *device, unsigned char mac[6]);
// Bytes a buffer of the device holds: the MTU plus QUARN_L2_ROOM.
size_t quarn_device_frame_room(const struct quarn_device *device);

struct quarn_sendpath *quarn_sendpath_create_by_vdev(struct quarn_device *device);
void quarn_sendpath_destory(struct quarn_sendpath *sendpath);

// Allocates count empty buffers of the device into bufs. numa and thread are
// placement hints (-1: any). Returns the count allocated (all or none), or
// negative (-22 bad argument, -12 out of memory).
int quarn_buff_malloc_device(struct quarn_device *device, struct quarn_buff **bufs, int count, int numa, int thread);
// Start of the buffer's frame.
unsigned char *quarn_buff_mtod(struct quarn_buff *buff);
// Extends the frame by length bytes; returns where they start, or null when
// the buffer has not that much room left (the frame is unchanged).
unsigned char *quarn_buff_append(struct quarn_buff *buff, size_t length);
size_t quarn_buff_length(const struct quarn_buff *buff);
// Frees count buffers and sets each pointer to null (null entries are fine).
void quarn_buff_free(struct quarn_instance *instance, struct quarn_buff **bufs, int count, int numa, int thread);

// Sends bufs[0..count) in order through the thread's socket. A sent buffer
// is freed and its pointer set to null; sending stops at the first frame the
// device refuses, which stays with the caller with those after it. Returns
// the number sent, or -22 for a bad argument or thread id.
int quarn_send_burst_with_options(struct quarn_sendpath *sendpath, unsigned thread, struct quarn_buff **bufs,
                                  int count, int options);

#ifdef __cplusplus
}
#endif
