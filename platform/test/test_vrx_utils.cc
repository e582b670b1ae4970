/*
 * Tests the vrx_utils helpers: base64url decoding into exactly sized buffers, string duplication
 * and direction names, a reentrant ctime, splitting of four-part address text, directory listing,
 * whole-file reading and building stream addresses from sockets. TempDir gives each test a scratch
 * directory that write fills, and vrx_scandir and vrx_read_file read it back. LoopbackPair builds
 * a real TCP connection on loopback so the address text produced from either end can be compared
 * with getsockname and getpeername. Every string or list the helpers return is freed here with
 * free.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vrx_utils.h"
#include "vrx_test_support.h"

namespace {

struct Base64Case {
    const char *in;
    std::string out; // empty: the decoder must return 0
};

class Base64Url : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Url, Decodes)
{
    const Base64Case &c = GetParam();
    // The room the decoder may fill is three bytes per four characters, rounded down: "aGVsbG8" (7
    // characters) gives 5, exactly "hello", and "aGVsbG8=" gives 6.
    size_t room = strlen(c.in) * 3 / 4;
    // Exactly the documented room, with a guard byte after it.
    std::vector<unsigned char> out(room + 1, 0xEE);
    size_t n = vrx_decode_base64url(out.data(), c.in);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), n), c.out);
    EXPECT_LE(n, room);
    // The guard byte just past the room must survive, so the decoder never writes beyond len*3/4.
    EXPECT_EQ(out[room], 0xEE);
    if (c.out.empty()) {
        EXPECT_EQ(out[0], 0xEE) << "rejected text must leave the output untouched";
    }
}

// Decoding stops at the first "=" and ignores what follows it; "-" and "_" replace "+" and "/",
// which are rejected along with spaces and any length leaving one character over.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Url,
    ::testing::Values(Base64Case{"aGVsbG8", "hello"}, Base64Case{"aGVsbG8=", "hello"},
                      Base64Case{"aGVsbG8=ignored!", "hello"}, Base64Case{"aGVsbA", "hell"},
                      Base64Case{"aGVs", "hel"}, Base64Case{"-_-_", "\xfb\xff\xbf"},
                      Base64Case{"a", ""},            // one significant char
                      Base64Case{"aGVsb", ""},        // length % 4 == 1
                      Base64Case{"aGV+bG8", ""},      // standard alphabet is not ours
                      Base64Case{"aGV/", ""}, Base64Case{"aG Vs", ""}, Base64Case{"", ""},
                      Base64Case{"=", ""}));

// A null output or null input yields 0.
TEST(Base64Url, NullArguments)
{
    unsigned char out[4];
    EXPECT_EQ(vrx_decode_base64url(nullptr, "aGVs"), 0u);
    EXPECT_EQ(vrx_decode_base64url(out, nullptr), 0u);
}

TEST(Strings, StrdupAndConnDir)
{
    EXPECT_EQ(vrx_strdup(nullptr), nullptr);
    char *copy = vrx_strdup("abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    free(copy);
    EXPECT_STREQ(vrx_stream_conn_dir_to_str(CONN_DIR_UPSTREAM), "upstream");
    EXPECT_STREQ(vrx_stream_conn_dir_to_str(CONN_DIR_DOWNSTREAM), "downstream");
    // Any value other than CONN_DIR_UPSTREAM, even one outside the enum, names the downstream
    // side.
    EXPECT_STREQ(vrx_stream_conn_dir_to_str(static_cast<vrx_conn_dir>(7)), "downstream");
}

TEST(Strings, ThreadSafeCtime)
{
    // Fixing the zone at UTC makes the expected text independent of the host's settings.
    setenv("TZ", "UTC", 1);
    tzset();
    time_t t = 1700000000; // Tue Nov 14 22:13:20 2023 UTC
    char buf[64];
    ASSERT_EQ(vrx_thread_safe_ctime(&t, buf, sizeof(buf)), buf);
    // Unlike ctime, there is no trailing newline.
    EXPECT_STREQ(buf, "Tue Nov 14 22:13:20 2023");
    char small[8];
    ASSERT_EQ(vrx_thread_safe_ctime(&t, small, sizeof(small)), small);
    // An 8-byte buffer keeps the first 7 characters plus the terminator.
    EXPECT_STREQ(small, "Tue Nov");
    t = 0;
    ASSERT_NE(vrx_thread_safe_ctime(&t, buf, sizeof(buf)), nullptr);
    // The day of month is not padded to two columns: "Jan 1" with a single space.
    EXPECT_STREQ(buf, "Thu Jan 1 00:00:00 1970");
}

// The text is split in place on spaces into four tokens; more than four fails with -1, and with
// fewer the missing outputs are set to null.
TEST(StrSplit, Tokens)
{
    char text[] = "10.0.0.1 51000 10.0.0.2 443";
    const char *a, *b, *c, *d;
    ASSERT_EQ(vrx_stream_addr_str_split(text, &a, &b, &c, &d), 0);
    EXPECT_STREQ(a, "10.0.0.1");
    EXPECT_STREQ(b, "51000");
    EXPECT_STREQ(c, "10.0.0.2");
    EXPECT_STREQ(d, "443");

    char five[] = "one two three four five";
    EXPECT_EQ(vrx_stream_addr_str_split(five, &a, &b, &c, &d), -1);

    char two[] = "one two";
    // A null output pointer is allowed, so here the second token is simply not reported.
    ASSERT_EQ(vrx_stream_addr_str_split(two, &a, nullptr, &c, &d), 0);
    EXPECT_STREQ(a, "one");
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(d, nullptr);
}

class TempDir : public ::testing::Test {
protected:
    // tmp_ is declared before dir_, so it is built first and dir_ can take its path; swapping the
    // two would read an unbuilt object.
    vrx_test_support::TempDir tmp_{"vrx_utils"};
    void write(const std::string &name, const std::string &content)
    {
        // Binary mode keeps embedded NUL bytes, as ReadFileWholeWithTerminator needs.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    }
    std::string dir_ = tmp_.path();
};

// Drops every name starting with a dot, which includes "." and "..".
int skip_dots(const struct dirent *e)
{
    return e->d_name[0] != '.';
}

int by_name(const struct dirent **a, const struct dirent **b)
{
    return strcmp((*a)->d_name, (*b)->d_name);
}

// The 1100 names all have the same length ("f10000" to "f11099"), so strcmp order matches numeric
// order even though they are written in reverse.
TEST_F(TempDir, ScandirFiltersSortsAndGrows)
{
    // More entries than the first allocation holds.
    for (int i = 1099; i >= 0; i--)
        write("f" + std::to_string(10000 + i), "");
    struct dirent **list = nullptr;
    int n = vrx_scandir(dir_.c_str(), &list, skip_dots, by_name);
    ASSERT_EQ(n, 1100);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(std::string(list[i]->d_name), "f" + std::to_string(10000 + i));
        free(list[i]);
    }
    free(list);

    // A missing directory, a null path and a null list pointer each give -1.
    EXPECT_EQ(vrx_scandir((dir_ + "/missing").c_str(), &list, nullptr, nullptr), -1);
    EXPECT_EQ(vrx_scandir(nullptr, &list, nullptr, nullptr), -1);
    EXPECT_EQ(vrx_scandir(dir_.c_str(), nullptr, nullptr, nullptr), -1);
}

TEST_F(TempDir, ReadFileWholeWithTerminator)
{
    // 16 bytes with a NUL in the middle, so the size must come from the file, not from strlen.
    std::string content("line one\n\0binary", 16);
    write("data", content);
    size_t size = 0;
    char *data = vrx_read_file((dir_ + "/data").c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, content.size());
    EXPECT_EQ(std::string(data, size), content);
    EXPECT_EQ(data[size], '\0');
    free(data);

    write("empty", "");
    data = vrx_read_file((dir_ + "/empty").c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 0u);
    free(data);

    EXPECT_EQ(vrx_read_file((dir_ + "/missing").c_str(), &size), nullptr);
    // A directory cannot be read as a file and gives null.
    EXPECT_EQ(vrx_read_file(dir_.c_str(), &size), nullptr);
}

// A real TCP connection on loopback: the accepted socket faces the client
// (downstream), the connecting socket faces the server (upstream).
class LoopbackPair : public ::testing::Test {
protected:
    // Binding to port 0 lets the kernel choose a port, which getsockname writes back into ss for
    // connect; with backlog 1 the single connection is accepted, and the listener is closed on
    // every path.
    bool open_pair(int family)
    {
        int lfd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (lfd < 0)
            return false;
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*sin);
        } else {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = in6addr_loopback;
            len = sizeof(*sin6);
        }
        bool ok = bind(lfd, reinterpret_cast<sockaddr *>(&ss), len) == 0 && listen(lfd, 1) == 0 &&
                  getsockname(lfd, reinterpret_cast<sockaddr *>(&ss), &len) == 0;
        if (ok) {
            client_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ok = client_ >= 0 && connect(client_, reinterpret_cast<sockaddr *>(&ss), len) == 0;
        }
        if (ok) {
            accepted_ = accept(lfd, nullptr, nullptr);
            ok = accepted_ >= 0;
        }
        close(lfd);
        return ok;
    }
    void TearDown() override
    {
        if (client_ >= 0)
            close(client_);
        if (accepted_ >= 0)
            close(accepted_);
    }
    // Builds "client-ip client-port server-ip server-port" as seen from the client socket, which
    // both helpers must reproduce from either end.
    std::string expected_text()
    {
        sockaddr_storage c{}, s{};
        socklen_t cl = sizeof(c), sl = sizeof(s);
        getsockname(client_, reinterpret_cast<sockaddr *>(&c), &cl);
        getpeername(client_, reinterpret_cast<sockaddr *>(&s), &sl);
        auto part = [](const sockaddr_storage &a) {
            char host[INET6_ADDRSTRLEN];
            unsigned port;
            if (a.ss_family == AF_INET) {
                auto *sin = reinterpret_cast<const sockaddr_in *>(&a);
                inet_ntop(AF_INET, &sin->sin_addr, host, sizeof(host));
                port = ntohs(sin->sin_port);
            } else {
                auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&a);
                inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof(host));
                port = ntohs(sin6->sin6_port);
            }
            return std::string(host) + " " + std::to_string(port);
        };
        return part(c) + " " + part(s);
    }
    void check_both_sides()
    {
        std::string want = expected_text();
        char *down = vrx_string_addr_create_by_fd(accepted_, CONN_DIR_DOWNSTREAM);
        char *up = vrx_string_addr_create_by_fd(client_, CONN_DIR_UPSTREAM);
        EXPECT_EQ(std::string(down), want);
        EXPECT_EQ(std::string(up), want);
        free(down);
        free(up);

        // Reversing twice must restore the original text, and addrlen is the tuple's size: 12 for
        // IPv4 (two 4-byte addresses plus two 2-byte ports), 36 for IPv6 (two 16-byte addresses
        // plus two ports).
        vrx_stream_addr *addr = vrx_stream_addr_create_by_fd(accepted_, CONN_DIR_DOWNSTREAM);
        ASSERT_NE(addr, nullptr);
        vrx_stream_addr *rev = vrx_stream_addr_reverse(addr);
        ASSERT_NE(rev, nullptr);
        vrx_stream_addr *back = vrx_stream_addr_reverse(rev);
        char *rev_text = vrx_stream_addr_to_str(rev);
        char *back_text = vrx_stream_addr_to_str(back);
        // Reversed: server first, then client.
        const char *a, *b, *c, *d;
        char *split = strdup(want.c_str());
        ASSERT_EQ(vrx_stream_addr_str_split(split, &a, &b, &c, &d), 0);
        EXPECT_EQ(std::string(rev_text), std::string(c) + " " + d + " " + a + " " + b);
        EXPECT_EQ(std::string(back_text), want);
        EXPECT_EQ(addr->addrlen, addr->addrtype == VRX_ADDR_TUPLE4_V4 ? 12 : 36);
        free(split);
        free(rev_text);
        free(back_text);
        vrx_stream_addr_free(addr);
        vrx_stream_addr_free(rev);
        vrx_stream_addr_free(back);
    }
    int client_ = -1;
    int accepted_ = -1;
};

TEST_F(LoopbackPair, AddressTextIsTheSameFromEitherSocketV4)
{
    ASSERT_TRUE(open_pair(AF_INET));
    check_both_sides();
}

TEST_F(LoopbackPair, AddressTextIsTheSameFromEitherSocketV6)
{
    // open_pair fails on hosts without IPv6 loopback, and the test is skipped rather than failed.
    if (!open_pair(AF_INET6))
        GTEST_SKIP() << "no IPv6 loopback here";
    check_both_sides();
}

TEST(StreamAddr, FixedTupleTextAndFailures)
{
    vrx_stream_addr addr{};
    addr.addrtype = VRX_ADDR_TUPLE4_V4;
    addr.addrlen = 12;
    // inet_addr and htons give network byte order, which is how the tuple holds addresses and
    // ports.
    addr.tuple.v4.saddr = inet_addr("10.0.0.1");
    addr.tuple.v4.daddr = inet_addr("10.0.0.2");
    addr.tuple.v4.source = htons(51000);
    addr.tuple.v4.dest = htons(443);
    char *text = vrx_stream_addr_to_str(&addr);
    EXPECT_STREQ(text, "10.0.0.1 51000 10.0.0.2 443");
    free(text);

    // An unknown address type gives null for both text and reversal.
    addr.addrtype = 99;
    EXPECT_EQ(vrx_stream_addr_to_str(&addr), nullptr);
    EXPECT_EQ(vrx_stream_addr_reverse(&addr), nullptr);

    // A socket that is not connected has no peer.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vrx_stream_addr_create_by_fd(fd, CONN_DIR_DOWNSTREAM), nullptr);
    // The string form reports an unconnected socket as the text "null" rather than a null pointer,
    // and it is still freed.
    char *none = vrx_string_addr_create_by_fd(fd, CONN_DIR_UPSTREAM);
    EXPECT_STREQ(none, "null");
    free(none);
    close(fd);
}

} // namespace
