// The control-message sender: one non-blocking UDP socket shared by every
// worker; a datagram send needs no lock.
#include "sender_scm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "vexo_log.h"
#include "vexo_profile.h"

// A single instance is shared by every worker and only read after init. fd stays -1 when sending
// is switched off.
struct sender_scm {
    int fd = -1;
    struct sockaddr_in dest = {};
    int send_switch = 0;
    void *logger = nullptr;
};

struct sender_scm *sender_scm_init(const char *profile, const char *section, void *logger)
{
    auto *sender = new (std::nothrow) sender_scm{};
    if (sender == nullptr) {
        return nullptr;
    }
    sender->logger = logger;
    // send_switch defaults to 1. With 0, the sender is returned without a socket or address, and
    // every send becomes a no-op that returns 0.
    Vexo_prof_load_int(profile, section, "send_switch", &sender->send_switch, 1);
    if (sender->send_switch == 0) {
        return sender;
    }

    char ip[16];
    int port = 0;
    Vexo_prof_load_string(profile, section, "ip", ip, sizeof(ip), "127.0.0.1");
    Vexo_prof_load_int(profile, section, "cmsg_port", &port, 2475);
    Vexo_runtime_log(logger, VEXO_LOG_INFO, "sender_scm_init", "Vexo_prof_load, [%s]:\n dov_ip: %s\n dov_port: %d",
                     section, ip, port);
    // A malformed address, or a port outside 1 to 65535, fails init instead of leaving a sender
    // that could never deliver.
    if (inet_pton(AF_INET, ip, &sender->dest.sin_addr) != 1 || port <= 0 || port > 65535) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "sender_scm_init", "Invalid DOV address %s:%d for cmsg", ip, port);
        delete sender;
        return nullptr;
    }
    sender->dest.sin_family = AF_INET;
    sender->dest.sin_port = htons((uint16_t)port);

    // The socket is non-blocking: a full socket buffer makes sendto fail, so the message is logged
    // and dropped rather than stalling a worker.
    sender->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sender->fd < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "sender_scm_init", "Failed at create udp socket, errno is %d, %s",
                         errno, strerror(errno));
        delete sender;
        return nullptr;
    }
    return sender;
}

int sender_scm_cmsg_send(struct sender_scm *sender, struct vrx_cmsg *cmsg)
{
    if (sender == nullptr || sender->send_switch == 0) {
        return 0;
    }
    uint16_t size = vrx_cmsg_serialize_size_get(cmsg);
    // Messages of up to 1024 bytes are serialised on the stack; larger ones use a heap buffer that
    // is freed when heapbuf leaves scope.
    unsigned char stackbuf[1024];
    std::vector<unsigned char> heapbuf;
    unsigned char *buf = stackbuf;
    if (size > sizeof(stackbuf)) {
        heapbuf.resize(size);
        buf = heapbuf.data();
    }
    uint16_t written = 0;
    int ret = vrx_cmsg_serialize(cmsg, buf, size, &written);
    if (ret < 0) {
        Vexo_runtime_log(sender->logger, VEXO_LOG_FATAL, "sender_scm_cmsg_send", "Failed at serialize vrx cmsg, ret is %d",
                         ret);
        return -1;
    }
    // Only the bytes the serialiser reports as written are sent, as one datagram to the configured
    // destination.
    if (sendto(sender->fd, buf, written, MSG_CONFIRM, (const struct sockaddr *)&sender->dest, sizeof(sender->dest)) <
        0) {
        Vexo_runtime_log(sender->logger, VEXO_LOG_FATAL, "sender_scm_cmsg_send", "Failed at send udp data, errno is %d, %s",
                         errno, strerror(errno));
        return -1;
    }
    return 0;
}

void send_scm_destroy(struct sender_scm *sender)
{
    if (sender == nullptr) {
        return;
    }
    // fd is -1 when sending was switched off at init, and then nothing is closed.
    if (sender->fd >= 0) {
        close(sender->fd);
    }
    delete sender;
}
