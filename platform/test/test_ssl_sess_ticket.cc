// The ticket-key box behind a real TLS server's ticket callback: tickets
// issued under a key decrypt after one rotation (as the previous key) and
// not after two; groups chosen by MurmurHash2 of the SNI; the rotation timer
// fires at wall-clock multiples of the period.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ssl_sess_ticket.h"
#include "tls_pair_util.h"

using namespace tls_test;

namespace {

struct BoxFree {
    void operator()(sess_ticket_box *b) const { sess_ticket_box_destroy(b); }
};
using BoxPtr = std::unique_ptr<sess_ticket_box, BoxFree>;

std::string key_bytes(const sess_ticket_key &k) { return std::string(reinterpret_cast<const char *>(k.name), 80); }

// What the server's ticket callback saw last.
struct TicketServer {
    sess_ticket_box *box = nullptr;
    const char *sni = nullptr; // the client's SNI as the peeked ClientHello gave it
    int issued = 0;
    std::vector<int> dec_results;
};

int __set_mac(EVP_MAC_CTX *hctx, unsigned char *secret)
{
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, secret, SESS_TICKET_KEY_HMAC_LEN),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_CTX_set_params(hctx, params);
}

// AES-256-CBC and HMAC-SHA256 with the box's keys, as the client-side leg does.
int __ticket_cb(SSL *ssl, unsigned char key_name[16], unsigned char *iv, EVP_CIPHER_CTX *ctx, EVP_MAC_CTX *hctx,
                int enc)
{
    auto *t = static_cast<TicketServer *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    sess_ticket_key key;
    if (enc) {
        if (sess_ticket_box_get_key_for_enc(t->box, t->sni, &key) != 0 || RAND_bytes(iv, 16) != 1)
            return -1;
        memcpy(key_name, key.name, sizeof key.name);
        if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.aes_key, iv) != 1 ||
            __set_mac(hctx, key.hmac_secret) != 1)
            return -1;
        t->issued++;
        return 1;
    }
    int found = sess_ticket_box_get_key_for_dec(t->box, t->sni, key_name, &key);
    t->dec_results.push_back(found);
    if (found == 0)
        return 0;
    if (__set_mac(hctx, key.hmac_secret) != 1 ||
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.aes_key, iv) != 1)
        return -1;
    return found;
}

SessionPtr copy_of(SSL_SESSION *s)
{
    unsigned char *der = nullptr;
    int len = i2d_SSL_SESSION(s, &der);
    const unsigned char *p = der;
    SessionPtr copy(d2i_SSL_SESSION(nullptr, &p, len));
    OPENSSL_free(der);
    return copy;
}

CtxPtr ticket_server(int version, TicketServer *t)
{
    CtxPtr ctx = make_server_ctx(version, version);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_app_data(ctx.get(), t);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx.get(), __ticket_cb);
    return ctx;
}

} // namespace

TEST(SessionTicketBox, TicketDecryptsAfterOneRotationAndNotAfterTwo)
{
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        BoxPtr box(sess_ticket_box_create(nullptr, 4, 3600, nullptr));
        ASSERT_TRUE(box);
        TicketServer t{box.get(), "tls.test"};
        CtxPtr server = ticket_server(version, &t);
        CtxPtr client = make_client_ctx(version, version);

        Result first = connect_once(client.get(), server.get(), t.sni, nullptr);
        ASSERT_TRUE(first.ok);
        ASSERT_GE(t.issued, 1);
        ASSERT_TRUE(first.client_session);
        ASSERT_TRUE(SSL_SESSION_has_ticket(first.client_session.get()));

        // Every attempt offers the very ticket of the first connection (a
        // client updates its session object when it receives new tickets).
        auto resume = [&]() {
            SessionPtr original = copy_of(first.client_session.get());
            t.dec_results.clear();
            return connect_once(client.get(), server.get(), t.sni, original.get());
        };
        Result same_key = resume();
        EXPECT_TRUE(same_key.reused);
        EXPECT_EQ(std::vector<int>{1}, t.dec_results);

        ASSERT_EQ(0, sess_ticket_box_rotate(box.get()));
        Result one_rotation = resume();
        ASSERT_TRUE(one_rotation.ok);
        EXPECT_TRUE(one_rotation.reused);
        EXPECT_EQ(std::vector<int>{2}, t.dec_results);

        ASSERT_EQ(0, sess_ticket_box_rotate(box.get()));
        Result two_rotations = resume();
        ASSERT_TRUE(two_rotations.ok);
        EXPECT_FALSE(two_rotations.reused);
        EXPECT_EQ(std::vector<int>{0}, t.dec_results);
    }
}

TEST(SessionTicketBox, RotationShiftsCurrentToPrevious)
{
    BoxPtr box(sess_ticket_box_create(nullptr, 1, 60, nullptr));
    sess_ticket_key k0, k1, probe;
    ASSERT_EQ(0, sess_ticket_box_get_key_for_enc(box.get(), "a.test", &k0));
    EXPECT_EQ(80u, k0.size);
    ASSERT_EQ(0, sess_ticket_box_rotate(box.get()));
    ASSERT_EQ(0, sess_ticket_box_get_key_for_enc(box.get(), "a.test", &k1));
    EXPECT_NE(key_bytes(k0), key_bytes(k1));
    EXPECT_EQ(1, sess_ticket_box_get_key_for_dec(box.get(), "a.test", k1.name, &probe));
    EXPECT_EQ(key_bytes(k1), key_bytes(probe));
    EXPECT_EQ(2, sess_ticket_box_get_key_for_dec(box.get(), "a.test", k0.name, &probe));
    EXPECT_EQ(key_bytes(k0), key_bytes(probe));

    // Before any rotation the previous key is empty: an all-zero name must
    // not find it.
    BoxPtr fresh(sess_ticket_box_create(nullptr, 1, 60, nullptr));
    unsigned char zeros[16] = {};
    EXPECT_EQ(0, sess_ticket_box_get_key_for_dec(fresh.get(), "a.test", zeros, &probe));
}

TEST(SessionTicketBox, MurmurHash2KnownValues)
{
    // The SMHasher verification value of MurmurHash2: keys {}, {0}, {0,1}, ...
    // of 0 to 255 bytes hashed with seed 256 - length, the 256 results
    // hashed again with seed 0.
    unsigned char key[256];
    unsigned char hashes[4 * 256];
    for (int i = 0; i < 256; i++) {
        key[i] = static_cast<unsigned char>(i);
        uint32_t h = sess_ticket_murmurhash2(key, static_cast<size_t>(i), static_cast<uint32_t>(256 - i));
        for (int b = 0; b < 4; b++)
            hashes[4 * i + b] = static_cast<unsigned char>(h >> (8 * b));
    }
    EXPECT_EQ(0x27864C1Eu, sess_ticket_murmurhash2(hashes, sizeof hashes, 0));

    // With the groups' seed, every tail length.
    struct Case {
        const char *text;
        uint32_t hash;
    } cases[] = {
        {"", 0x3430ff20}, {"a", 0xffe3255b}, {"ab", 0x65939374}, {"abc", 0x3a779ad4},
        {"abcd", 0x6158ac80}, {"www.example.com", 0x77ccb655}, {"tls.test", 0xa8983605},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.hash, sess_ticket_murmurhash2(c.text, strlen(c.text), 1021)) << c.text;
}

TEST(SessionTicketBox, GroupsBySni)
{
    BoxPtr one(sess_ticket_box_create(nullptr, 1, 60, nullptr));
    BoxPtr four(sess_ticket_box_create(nullptr, 4, 60, nullptr));
    const char *snis[] = {"a", "ab", "www.example.com", "tls.test", "x.y.z"};
    for (const char *sni : snis) {
        EXPECT_EQ(0u, sess_ticket_box_group_of(one.get(), sni)) << sni;
        EXPECT_EQ(sess_ticket_murmurhash2(sni, strlen(sni), 1021) % 4, sess_ticket_box_group_of(four.get(), sni));
    }
    EXPECT_EQ(0u, sess_ticket_box_group_of(four.get(), nullptr));
    EXPECT_EQ(3u, sess_ticket_box_group_of(four.get(), "a"));
    EXPECT_EQ(1u, sess_ticket_box_group_of(four.get(), "www.example.com"));

    // With one group every name shares the key; with four, names of other
    // groups neither share it nor can decrypt with it.
    sess_ticket_key a, b, probe;
    sess_ticket_box_get_key_for_enc(one.get(), "a", &a);
    sess_ticket_box_get_key_for_enc(one.get(), "www.example.com", &b);
    EXPECT_EQ(key_bytes(a), key_bytes(b));
    sess_ticket_box_get_key_for_enc(four.get(), "a", &a);               // group 3
    sess_ticket_box_get_key_for_enc(four.get(), "www.example.com", &b); // group 1
    EXPECT_NE(key_bytes(a), key_bytes(b));
    EXPECT_EQ(0, sess_ticket_box_get_key_for_dec(four.get(), "www.example.com", a.name, &probe));
    EXPECT_EQ(1, sess_ticket_box_get_key_for_dec(four.get(), "a", a.name, &probe));
    sess_ticket_key none;
    sess_ticket_box_get_key_for_enc(four.get(), nullptr, &none);
    sess_ticket_key group0;
    sess_ticket_box_get_key_for_enc(four.get(), "ab", &group0); // "ab" hashes to group 0
    EXPECT_EQ(key_bytes(none), key_bytes(group0));
}

TEST(SessionTicketBox, TimerRotatesAtMultiplesOfThePeriod)
{
    // Created in the middle of a second: a timer that merely counted a
    // period from creation would rotate half a second off the boundary.
    struct timespec ts;
    for (int i = 0; i < 300; i++) {
        clock_gettime(CLOCK_REALTIME, &ts);
        if (ts.tv_nsec >= 450000000L && ts.tv_nsec < 550000000L)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct event_base *base = event_base_new();
    BoxPtr box(sess_ticket_box_create(base, 1, 1, nullptr));
    ASSERT_TRUE(box);
    sess_ticket_key seen, now_key;
    sess_ticket_box_get_key_for_enc(box.get(), nullptr, &seen);
    // Run the loop in 20 ms steps and note when the key changes: each change
    // must come just after a whole second of wall-clock time.
    std::vector<struct timespec> rotations;
    for (int step = 0; step < 150 && rotations.size() < 2; step++) {
        struct timeval tick = {0, 20000};
        event_base_loopexit(base, &tick);
        event_base_dispatch(base);
        sess_ticket_box_get_key_for_enc(box.get(), nullptr, &now_key);
        if (key_bytes(now_key) != key_bytes(seen)) {
            clock_gettime(CLOCK_REALTIME, &ts);
            rotations.push_back(ts);
            seen = now_key;
        }
    }
    ASSERT_EQ(2u, rotations.size());
    // libevent's coarse clock may fire a few milliseconds early.
    for (const struct timespec &r : rotations) {
        long ms = r.tv_nsec / 1000000;
        EXPECT_LT(ms < 500 ? ms : 1000 - ms, 300) << "rotation " << ms << " ms into the second";
    }
    long long gap_ms = (rotations[1].tv_sec - rotations[0].tv_sec) * 1000LL +
                       (rotations[1].tv_nsec - rotations[0].tv_nsec) / 1000000;
    EXPECT_NEAR(1000, gap_ms, 300);
    box.reset();
    event_base_free(base);
}

TEST(SessionTicketBox, RefusesEmptyConfigurations)
{
    EXPECT_EQ(nullptr, sess_ticket_box_create(nullptr, 0, 60, nullptr));
    EXPECT_EQ(nullptr, sess_ticket_box_create(nullptr, 1, 0, nullptr));
}
