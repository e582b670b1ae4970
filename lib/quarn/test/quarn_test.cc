// Frames go out on the loopback interface and come back to a packet socket
// listening for an experimental EtherType, so the test needs no device of
// its own (but, like any AF_PACKET user, CAP_NET_RAW).
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn.h"

namespace {

// Only frames of this EtherType reach LoopbackTap's socket, so unrelated loopback traffic is
// filtered by the kernel.
constexpr uint16_t kTestEtherType = 0x88B5; // IEEE local experimental

// Owns a created and initialised instance for one test. The result of quarn_init is not checked
// here.
struct Instance {
    quarn_instance *q = quarn_create();
    Instance() { quarn_init(q, "quarn-test"); }
    ~Instance() { quarn_destory(q); }
};

// Receives frames of the test EtherType on lo.
class LoopbackTap {
  public:
    LoopbackTap()
    {
        // Without CAP_NET_RAW this fails with EPERM or EACCES, which
        // BurstSendsInOrderAndStopsAtARefusedFrame reads from errno to decide whether to skip.
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kTestEtherType));
        if (fd_ < 0) {
            return;
        }
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(kTestEtherType);
        sll.sll_ifindex = (int)if_nametoindex("lo");
        bind(fd_, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll));
    }
    ~LoopbackTap()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    // The next frame whose payload starts with marker; empty after 10 s.
    std::string next(const std::string &marker)
    {
        // Skips frames without the marker, such as those of other runs. It gives up after 1000
        // frames or a 10-second wait for any single frame.
        for (int i = 0; i < 1000; i++) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) {
                return "";
            }
            char buf[70000];
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            // Drops the 14-byte Ethernet header. rfind(marker, 0) == 0 tests that the payload
            // starts with marker.
            if (n > 14 && std::string(buf + 14, (size_t)n - 14).rfind(marker, 0) == 0) {
                return std::string(buf + 14, (size_t)n - 14);
            }
        }
        return "";
    }

  private:
    int fd_ = -1;
};

// An Ethernet frame to lo carrying text.
quarn_buff *make_frame(quarn_device *dev, const std::string &text)
{
    quarn_buff *b = nullptr;
    if (quarn_buff_malloc_device(dev, &b, 1, -1, -1) != 1) {
        return nullptr;
    }
    // 14 header bytes plus the text. Both addresses are zero and the EtherType is stored
    // big-endian: 0x88B5 gives p[12] = 0x88, p[13] = 0xB5.
    unsigned char *p = quarn_buff_append(b, 14 + text.size());
    memset(p, 0, 12);
    p[12] = kTestEtherType >> 8;
    p[13] = kTestEtherType & 0xff;
    memcpy(p + 14, text.data(), text.size());
    return b;
}

TEST(Quarn, OpenDeviceRefusesWhatCannotBeOpened)
{
    Instance inst;
    quarn_instance *raw = quarn_create();
    // Each case trips a different check: unknown interface, a 27-character name, an empty name, 0
    // threads, 5000 threads above the 4096 cap, and an instance never initialised.
    struct {
        quarn_instance *q;
        const char *name;
        unsigned threads;
    } cases[] = {
        {inst.q, "no-such-if0", 1},
        {inst.q, "a-name-longer-than-ifnamsiz", 1},
        {inst.q, "", 1},
        {inst.q, "lo", 0},
        {inst.q, "lo", 5000},
        {raw, "lo", 1}, // never initialised
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nullptr, quarn_open_device(c.q, c.name, 0, c.threads)) << c.name << " " << c.threads;
    }
    EXPECT_EQ(-EINVAL, quarn_init(raw, ""));
    quarn_destory(raw);
}

TEST(Quarn, DeviceReportsItsInterfaceAndSizesBuffersFromTheMtu)
{
    Instance inst;
    quarn_device *dev = quarn_open_device(inst.q, "lo", 0, 2);
    ASSERT_NE(nullptr, dev);
    unsigned mtu = quarn_device_mtu(dev);
    EXPECT_GE(mtu, 1500u);
    unsigned char mac[6];
    quarn_device_mac(dev, mac);
    EXPECT_EQ(std::string(6, '\0'), std::string(reinterpret_cast<char *>(mac), 6)); // lo has no address
    // For an MTU of 65536 this expects 65554 bytes, the MTU plus QUARN_L2_ROOM.
    EXPECT_EQ((size_t)mtu + 18, quarn_device_frame_room(dev));

    quarn_buff *b = nullptr;
    ASSERT_EQ(1, quarn_buff_malloc_device(dev, &b, 1, -1, -1));
    // Appending exactly the MTU and then the 18 bytes of L2 room fills the buffer to its room.
    EXPECT_NE(nullptr, quarn_buff_append(b, mtu));
    EXPECT_NE(nullptr, quarn_buff_append(b, 18));
    EXPECT_EQ(nullptr, quarn_buff_append(b, 1)); // full: nothing past the room
    EXPECT_EQ((size_t)mtu + 18, quarn_buff_length(b));
    quarn_buff_free(inst.q, &b, 1, -1, -1);
    EXPECT_EQ(nullptr, b);
    // A count of 0 is refused before anything is allocated.
    EXPECT_EQ(-EINVAL, quarn_buff_malloc_device(dev, &b, 0, -1, -1));
    quarn_close_device(dev);
}

TEST(Quarn, BurstSendsInOrderAndStopsAtARefusedFrame)
{
    LoopbackTap tap;
    // Only a permission error skips the test; any other failure to open the tap fails it below.
    if (!tap.ok() && (errno == EPERM || errno == EACCES)) {
        GTEST_SKIP() << "packet sockets need CAP_NET_RAW, which this process lacks";
    }
    ASSERT_TRUE(tap.ok()) << strerror(errno);
    Instance inst;
    quarn_device *dev = quarn_open_device(inst.q, "lo", 0, 2);
    ASSERT_NE(nullptr, dev);
    quarn_sendpath *path = quarn_sendpath_create_by_vdev(dev);
    ASSERT_NE(nullptr, path);

    // The pid in the tag keeps frames of concurrent runs on the same loopback apart.
    std::string tag = "quarn-" + std::to_string(getpid()) + "-";
    quarn_buff *bufs[3];
    for (int i = 0; i < 3; i++) {
        bufs[i] = make_frame(dev, tag + std::to_string(i));
        ASSERT_NE(nullptr, bufs[i]);
    }
    // The path has sockets for thread ids 0 and 1 only, so id 2 is refused before any buffer is
    // touched.
    EXPECT_EQ(-EINVAL, quarn_send_burst_with_options(path, 2, bufs, 3, QUARN_SEND_OPT_NONBLOCK)); // thread 2 of 2
    EXPECT_EQ(3, quarn_send_burst_with_options(path, 1, bufs, 3, QUARN_SEND_OPT_NONBLOCK));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(nullptr, bufs[i]);
        EXPECT_EQ(tag + std::to_string(i), tap.next(tag));
    }

    // A frame longer than the interface takes is refused and stays with the
    // caller, with the frames behind it.
    quarn_buff *burst[2] = {make_frame(dev, tag + "big"), make_frame(dev, tag + "after")};
    // Fills the frame to MTU + 18 bytes, more than the MTU plus a 14-byte header. The test expects
    // the kernel to refuse it, so the burst stops at index 0.
    quarn_buff_append(burst[0], quarn_device_frame_room(dev) - quarn_buff_length(burst[0]));
    EXPECT_EQ(0, quarn_send_burst_with_options(path, 0, burst, 2, QUARN_SEND_OPT_NONBLOCK));
    EXPECT_NE(nullptr, burst[0]);
    EXPECT_NE(nullptr, burst[1]);
    // A blocking send of the frame left behind shows it is still intact and sendable.
    EXPECT_EQ(1, quarn_send_burst_with_options(path, 0, burst + 1, 1, QUARN_SEND_OPT_NONE));
    EXPECT_EQ(tag + "after", tap.next(tag));
    // burst[1] is already null after being sent, which quarn_buff_free accepts.
    quarn_buff_free(inst.q, burst, 2, -1, -1);

    quarn_sendpath_destory(path);
    quarn_close_device(dev);
}

} // namespace
