// Configuration checks, object naming and the parsers, without any server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cache_test_env.h"
#include "velka_cache_internal.h"

namespace cache_test {
namespace {

using vrx_test_support::TempDir;

// The smallest key set that loads: a bucket and one store address. Each case starts from a fresh
// copy of it.
std::map<std::string, std::string> good_keys()
{
    return {{"CACHE_BUCKET_NAME", "b"}, {"MINIO_IP_LIST", "127.0.0.1"}};
}

// Each case starts from good_keys, sets and removes its keys, expects the profile to be refused,
// and looks for its message in the log.
TEST(CacheConfig, EachBadSettingIsRefusedWithItsMessage)
{
    TempDir dir("vcache-conf");
    struct Case {
        std::map<std::string, std::string> set;
        std::vector<std::string> unset;
        std::string message;
    } cases[] = {
        {{}, {"CACHE_BUCKET_NAME"}, "[VELKA_CACHE] CACHE_BUCKET_NAME not found."},
        {{{"CACHE_UPLOAD_BLOCK_SIZE", "5242879"}}, {}, "CACHE_UPLOAD_BLOCK_SIZE too small, must bigger than 5242880(5MB)."},
        {{{"CACHE_DEFAULT_TTL_SECOND", "59"}}, {}, "CACHE_DEFAULT_TTL_SECOND too small, must bigger than 60s."},
        {{}, {"MINIO_IP_LIST"}, "[VELKA_CACHE] MINIO_BROKERS_LIST not found."},
        {{{"DROVOLB_TOPIC", ""}}, {}, "drovoLB_create failed."},
        {{{"MINIO_IP_LIST", "not/an/address"}}, {}, "drovoLB_init group MINIO_GROUP failed."},
        {{{"DROVOLB_OVERRIDE", "0"}}, {}, "drovoLB_init group MINIO_GROUP failed."},
        {{{"CACHE_STORE_OBJECT_WAY", "3"}}, {}, "CACHE_STORE_OBJECT_WAY is not 1/2/3."},
        {{{"CACHE_STORE_OBJECT_WAY", "1"}, {"REDIS_CLUSTER_PORT_RANGE", "7000"}}, {}, "REDIS_CLUSTER_IP_LIST not found."},
        {{{"CACHE_STORE_OBJECT_WAY", "2"}, {"REDIS_CLUSTER_IP_LIST", "10.0.0.1"}}, {}, "REDIS_CLUSTER_PORT_RANGE not found."},
        {{{"CACHE_STORE_OBJECT_WAY", "1"}, {"REDIS_CLUSTER_IP_LIST", "10.0.0.256;x;10.0.0.5-4"},
          {"REDIS_CLUSTER_PORT_RANGE", "7000"}},
         {},
         "decode REDIS_CLUSTER_IP_LIST 10.0.0.256;x;10.0.0.5-4 failed."},
        {{{"CACHE_STORE_OBJECT_WAY", "1"}, {"REDIS_CLUSTER_IP_LIST", "10.0.0.1"}, {"REDIS_CLUSTER_PORT_RANGE", "70000"}},
         {},
         "decode REDIS_CLUSTER_PORT_RANGE 70000 failed."},
        {{{"CACHE_STORE_OBJECT_WAY", "2"}, {"REDIS_CLUSTER_IP_LIST", "10.0.0.1"}, {"REDIS_CLUSTER_PORT_RANGE", "7000"},
          {"REDIS_CACHE_OBJECT_SIZE", "5242880"}},
         {},
         "REDIS_CACHE_OBJECT_SIZE must be smaller than CACHE_UPLOAD_BLOCK_SIZE."},
        {{{"CACHE_S3_ACCESS_KEY", "AK"}}, {}, "CACHE_S3_SECRET_FILE not found."},
        {{{"CACHE_S3_ACCESS_KEY", "AK"}, {"CACHE_S3_SECRET_FILE", dir.file("open-secret")}},
         {},
         "must be readable by its owner only."},
    };
    // Written once before the cases and given mode 0644, readable by group and others, for the
    // last case.
    vrx_test_support::write_file(dir.file("open-secret"), "s3cr3t\n");
    chmod(dir.file("open-secret").c_str(), 0644);
    for (const auto &c : cases) {
        auto keys = good_keys();
        for (const auto &[k, v] : c.set)
            keys[k] = v;
        for (const auto &k : c.unset)
            keys.erase(k);
        std::string profile = write_profile(dir.path(), keys);
        // A refused profile yields null parameters.
        EXPECT_EQ(velka_cache_parameter_new(profile.c_str(), "VELKA_CACHE", test_log(dir.path())), nullptr)
            << c.message;
        EXPECT_NE(log_text().find(c.message), std::string::npos) << c.message;
    }
    // The source folder and a line number lead every message.
    EXPECT_NE(log_text().find("cache/src/velka_cache_client:"), std::string::npos);
    // The secret itself never reaches the log.
    EXPECT_EQ(log_text().find("s3cr3t"), std::string::npos);
}

// Invalid entries are skipped here because valid ones remain. The list in the bad-settings case
// has no valid entry and is refused.
TEST(CacheConfig, RedisSeedsExpandRangesAndTakeTheFirstPort)
{
    TempDir dir("vcache-seeds");
    auto keys = good_keys();
    keys["CACHE_STORE_OBJECT_WAY"] = "1";
    keys["REDIS_CLUSTER_IP_LIST"] = "192.168.1.10-12;bad;10.1.1.300;10.0.0.1";
    keys["REDIS_CLUSTER_PORT_RANGE"] = "7000-7005";
    std::string profile = write_profile(dir.path(), keys);
    velka_cache_parameter *p = velka_cache_parameter_new(profile.c_str(), "VELKA_CACHE", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->redis_seeds, "192.168.1.10:7000,192.168.1.11:7000,192.168.1.12:7000,10.0.0.1:7000");
    EXPECT_EQ(p->redis_first_seed, "192.168.1.10:7000");
    velka_cache_parameter_free(p);
}

// The default hash_key gives bucket/2 hex/2 hex/60 hex from the digest. A long url with dot-dot
// segments still gives 4 + 6 + 60 characters. With hash_key 0 the key is used as it stands, and
// any of the listed forms refuses it.
TEST(CacheNaming, PathsComeFromTheDigestOrFromSafeKeysOnly)
{
    velka_cache_parameter p;
    char out[256];
    ASSERT_TRUE(vc_object_path(&p, "abc", "bkt", out, sizeof(out)));
    EXPECT_STREQ(out, "bkt/ba/78/16bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string long_url = "http://h/" + std::string(5000, 'a') + "?x=../../etc";
    ASSERT_TRUE(vc_object_path(&p, long_url.c_str(), "bkt", out, sizeof(out)));
    EXPECT_EQ(strlen(out), 4u + 6 + 60);
    p.hash_key = 0;
    EXPECT_TRUE(vc_object_path(&p, "img/logo-1.png", "bkt", out, sizeof(out)));
    EXPECT_STREQ(out, "bkt/img/logo-1.png");
    for (const char *bad : {"a?b", "../x", "a/../b", "http://h/x", "a b", "a%2F", "", "a#b"})
        EXPECT_FALSE(vc_object_path(&p, bad, "bkt", out, sizeof(out))) << bad;
    std::string too_long(300, 'a');
    // 300 characters plus the bucket prefix do not fit in the 256-byte out.
    EXPECT_FALSE(vc_object_path(&p, too_long.c_str(), "bkt", out, sizeof(out)));
}

TEST(CacheFreshness, AgeWithinMaxAgeAndExpiryAfterMinFresh)
{
    // A fixed now keeps every case independent of the clock.
    const time_t now = 1'800'000'000;
    struct Case {
        time_t expires, lm, min_fresh, max_age;
        int want;
    } cases[] = {
        {now + 100, now - 10, 0, 0, 0},                   // no max-age: only expiry counts
        {now - 1, now - 10, 0, 0, CACHE_CACHE_STALE},     // expired
        {now + 100, now - 10, 0, 60, 0},                  // age 10 within 60
        {now + 100, now - 100, 0, 60, CACHE_CACHE_STALE}, // age 100 past 60
        {now + 100, now, 0, 60, 0},                       // brand new objects are served
        {now + 100, now - 10, 100, 0, 0},                 // still fresh for 100 s
        {now + 100, now - 10, 101, 0, CACHE_CACHE_STALE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vc_freshness(now, c.expires, c.lm, c.min_fresh, c.max_age), c.want)
            << c.expires - now << " " << c.lm - now << " " << c.min_fresh << " " << c.max_age;
}

TEST(CacheParsers, XmlRepliesAndRedisMetadata)
{
    std::string id;
    const char *good = "<?xml version=\"1.0\"?><InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/"
                       "2006-03-01/\"><Bucket>b</Bucket><UploadId>abc+/=</UploadId></InitiateMultipartUploadResult>";
    EXPECT_TRUE(vc_xml_upload_id(good, strlen(good), &id));
    EXPECT_EQ(id, "abc+/=");
    // Each bad input fails only if a parse succeeds with an id containing root. For the DOCTYPE
    // input, that means the external entity must not be read in.
    for (const char *bad : {"", "<InitiateMultipartUploadResult>", "<Other><UploadId>x</UploadId></Other>",
                            "<InitiateMultipartUploadResult><UploadId></UploadId></InitiateMultipartUploadResult>",
                            "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><InitiateMultipartUploadResult>"
                            "<UploadId>&e;</UploadId></InitiateMultipartUploadResult>"})
        EXPECT_FALSE(vc_xml_upload_id(bad, strlen(bad), &id) && id.find("root") != std::string::npos) << bad;

    std::string msg;
    const char *errors = "<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b</Key><Message>denied</Message>"
                         "</Error><Error><Key>c</Key></Error></DeleteResult>";
    EXPECT_EQ(vc_xml_delete_errors(errors, strlen(errors), &msg), 2);
    EXPECT_EQ(msg, "denied");
    EXPECT_EQ(vc_xml_delete_errors("<DeleteResult/>", 15, &msg), 0);
    // A truncated document is not a DeleteResult: -1.
    EXPECT_EQ(vc_xml_delete_errors("<Delete", 7, &msg), -1);

    // The ETags keep their quotes in the body.
    std::string complete = vc_xml_complete({{"\"e1\"", 1}, {"\"e2\"", 2}});
    EXPECT_NE(complete.find("<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"),
              std::string::npos);
    EXPECT_LT(complete.find("<PartNumber>1</PartNumber>"), complete.find("<PartNumber>2</PartNumber>"));
    EXPECT_NE(complete.find("<ETag>\"e1\"</ETag>"), std::string::npos);

    size_t len;
    time_t lm, expires;
    std::string headers, tag;
    // The user tag comes back base64-decoded, the reverse of __build_meta's encoding.
    const char *meta = "{\"Content-Length\":5,\"X-Amz-Meta-Lm\":100,\"Expires\":200,\"Headers\":\"A: b\\r\\n\","
                       "\"X-Amz-Meta-User\":\"dGFn\"}";
    ASSERT_TRUE(vc_redis_parse_meta(meta, strlen(meta), &len, &lm, &expires, &headers, &tag));
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(lm, 100);
    EXPECT_EQ(expires, 200);
    EXPECT_EQ(headers, "A: b\r\n");
    EXPECT_EQ(tag, "tag");
    // Refused in turn: empty, not an object, Expires missing, length as a string, negative length,
    // and length out of range.
    for (const char *bad : {"", "[]", "{\"Content-Length\":5,\"X-Amz-Meta-Lm\":100}",
                            "{\"Content-Length\":\"5\",\"X-Amz-Meta-Lm\":100,\"Expires\":200}",
                            "{\"Content-Length\":-1,\"X-Amz-Meta-Lm\":100,\"Expires\":200}",
                            "{\"Content-Length\":1e300,\"X-Amz-Meta-Lm\":100,\"Expires\":200}"})
        EXPECT_FALSE(vc_redis_parse_meta(bad, strlen(bad), &len, &lm, &expires, &headers, &tag)) << bad;
}

} // namespace
} // namespace cache_test
