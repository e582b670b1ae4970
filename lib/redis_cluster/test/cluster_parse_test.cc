/*
 * Unit tests of the pure parsing code, with no server involved: key slots against known CRC16
 * values and hash-tag rules, well- and badly-formed redirection errors, the bounded reader against
 * huge array counts, and the CLUSTER SLOTS parser on a reply that hiredis builds from raw RESP
 * bytes. Expected slots for the tag cases are computed with redis_cluster_key_slot itself on the
 * part that should be hashed. So they test which bytes are chosen, not the hash.
 */
#include "redis_cluster.h"

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <string>
#include <vector>

namespace {

TEST(RedisClusterParse, KeySlotsFollowCrc16AndHashTags)
{
    struct Case {
        std::string key;
        unsigned slot;
    } cases[] = {
        {"123456789", 0x31C3 & 16383}, // the CRC16/XMODEM check value
        {"foo", 12182},
        {"{user1000}.following", 3443},
        {"{user1000}.followers", 3443},
        {"foo{}{bar}", redis_cluster_key_slot("foo{}{bar}", 10)}, // empty tag: whole key
        {"foo{{bar}}zap", redis_cluster_key_slot("{bar", 4)},
        {"foo{bar}{zap}", redis_cluster_key_slot("bar", 3)},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(redis_cluster_key_slot(c.key.data(), c.key.size()), c.slot) << c.key;
    // Checks that an empty first tag does not fall through to the later "{bar}".
    EXPECT_NE(redis_cluster_key_slot("foo{}{bar}", 10), redis_cluster_key_slot("bar", 3));
}

TEST(RedisClusterParse, Redirections)
{
    struct Case {
        std::string err;
        int rv, ask;
        unsigned slot;
        std::string host;
        int port;
    } cases[] = {
        {"MOVED 3999 127.0.0.1:6381", 0, 0, 3999, "127.0.0.1", 6381},
        {"ASK 16383 10.1.2.3:7000", 0, 1, 16383, "10.1.2.3", 7000},
        {"MOVED 1 ::1:7000", 0, 0, 1, "::1", 7000},
        {"MOVED 16384 127.0.0.1:6381", -1},
        {"MOVED 12 127.0.0.1:0", -1},
        {"MOVED 12 127.0.0.1:", -1},
        {"MOVED 12 :6379", -1},
        {"MOVED x 127.0.0.1:6379", -1},
        {"MOVED 12", -1},
        {"ERR wrong number of arguments", -1},
        {"ASK 1 127.0.0.1:99999", -1},
    };
    // "::1:7000" splits at the last ':', 99999 is above the port range, and "MOVED 12" has no
    // address. Outputs are checked only on success, since a failing call may leave them partly
    // written.
    for (const auto &c : cases) {
        int ask = -1, port = 0;
        unsigned slot = 0;
        char host[64];
        ASSERT_EQ(redis_cluster_parse_redirect(c.err.data(), c.err.size(), &ask, &slot, host, sizeof(host), &port), c.rv)
            << c.err;
        if (c.rv == 0) {
            EXPECT_EQ(ask, c.ask);
            EXPECT_EQ(slot, c.slot);
            EXPECT_EQ(std::string(host), c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    char tiny[4];
    int ask, port;
    unsigned slot;
    EXPECT_EQ(redis_cluster_parse_redirect("MOVED 1 127.0.0.1:7000", 22, &ask, &slot, tiny, sizeof(tiny), &port), -1);
}

// Replies are built by hiredis' own reader from wire bytes, as they arrive.
redisReply *__read_reply(const std::string &wire)
{
    // Uses a plain reader without the array bound. It returns null when the bytes hold no complete
    // reply, and the caller frees the result.
    redisReader *r = redisReaderCreate();
    redisReaderFeed(r, wire.data(), wire.size());
    void *reply = nullptr;
    if (redisReaderGetReply(r, &reply) != REDIS_OK)
        reply = nullptr;
    redisReaderFree(r);
    return static_cast<redisReply *>(reply);
}

TEST(RedisClusterParse, BoundedReaderRefusesHugeArrayCountsAndKeepsSmallReplies)
{
    // One line announcing half a billion elements must not allocate their
    // table; an ordinary nested reply still reads whole.
    struct Case {
        std::string wire;
        bool ok;
    } cases[] = {
        {"*547007000\r\n$2\r\nid\r\n", false},
        {"*2\r\n*1048577\r\n", false},
        {"*2\r\n:1\r\n*2\r\n$1\r\na\r\n:2\r\n", true},
        {"*0\r\n", true},
    };
    // The second case nests the huge count inside a small array, so the bound applies at every
    // depth; "*0" shows that an empty array still reads.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        redisReader *r = redisReaderCreate();
        redis_cluster_bound_reader(r);
        redisReaderFeed(r, c.wire.data(), c.wire.size());
        void *reply = nullptr;
        int rc = redisReaderGetReply(r, &reply);
        // Refused counts fail the reader at once; without the bound it would
        // have allocated the table and waited for the elements.
        EXPECT_EQ(rc, c.ok ? REDIS_OK : REDIS_ERR);
        EXPECT_EQ(reply != nullptr, c.ok);
        if (reply != nullptr)
            freeReplyObject(reply);
        redisReaderFree(r);
    }
}

struct Range {
    unsigned first, last;
    std::string host;
    int port;
};

// Copies host, whose bytes belong to the reply that is freed at the end of the test.
void __collect(unsigned first, unsigned last, const char *host, int port, void *arg)
{
    static_cast<std::vector<Range> *>(arg)->push_back({first, last, host, port});
}

TEST(RedisClusterParse, SlotMapKeepsWellFormedRangesOnly)
{
    // Six ranges: the replica of the first is ignored, the empty host is kept, and the last four
    // are dropped, so exactly two reach __collect.
    std::string wire = "*6\r\n"
                       // good range with a replica
                       "*4\r\n:0\r\n:5460\r\n*3\r\n$9\r\n127.0.0.1\r\n:7000\r\n$2\r\nid\r\n"
                       "*3\r\n$9\r\n127.0.0.2\r\n:7003\r\n$2\r\nid\r\n"
                       // empty host: the node that answered
                       "*3\r\n:5461\r\n:10922\r\n*2\r\n$0\r\n\r\n:7001\r\n"
                       // reversed range, slot out of bounds, unknown address, bad port
                       "*3\r\n:9\r\n:3\r\n*2\r\n$1\r\na\r\n:1\r\n"
                       "*3\r\n:10923\r\n:16384\r\n*2\r\n$1\r\na\r\n:1\r\n"
                       "*3\r\n:10923\r\n:16383\r\n*2\r\n$1\r\n?\r\n:7002\r\n"
                       "*3\r\n:10923\r\n:16383\r\n*2\r\n$1\r\nb\r\n:0\r\n";
    redisReply *reply = __read_reply(wire);
    ASSERT_NE(reply, nullptr);
    std::vector<Range> got;
    EXPECT_EQ(redis_cluster_parse_slots(reply, __collect, &got), 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 0u);
    EXPECT_EQ(got[0].last, 5460u);
    EXPECT_EQ(got[0].host, "127.0.0.1");
    EXPECT_EQ(got[0].port, 7000);
    EXPECT_EQ(got[1].host, "");
    EXPECT_EQ(got[1].port, 7001);
    freeReplyObject(reply);

    // The cluster-disabled error is not an array, so the parser returns -1; spotting that error is
    // left to the client.
    redisReply *err = __read_reply("-ERR This instance has cluster support disabled\r\n");
    EXPECT_EQ(redis_cluster_parse_slots(err, __collect, &got), -1);
    freeReplyObject(err);
    EXPECT_EQ(redis_cluster_parse_slots(nullptr, __collect, &got), -1);
}

} // namespace
