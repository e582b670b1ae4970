/*
 * Checks the library's outputs through its public C API: the file table (values, changes, ratios,
 * histogram quantiles), append mode with dated file names, the handle's own output thread, statsd
 * lines received on a loopback UDP socket, and the process-wide Prometheus HTTP endpoint. Most
 * tests use the Output fixture, which gives each test a fresh handle and temporary directory and
 * stops the handle afterwards. Options are set with FS_set_para before fields are registered or
 * the handle is started, and outputs are usually triggered on demand with FS_passive_output so
 * their contents are deterministic.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "field_stat2.h"
#include "vrx_port_lease.h"
#include "vrx_test_support.h"

namespace {

namespace fsys = std::filesystem;

using vrx_test_support::read_file;
using vrx_test_support::TempDir;

struct Output : ::testing::Test {
    screen_stat_handle_t h = FS_create_handle();
    TempDir dir;
    ~Output() override { FS_stop(&h); }
    void set_int(int option, int v) { ASSERT_EQ(FS_set_para(h, option, &v, sizeof(v)), 0) << option; }
    void set_text(int option, const std::string &s) {
        // The length passed includes the terminating NUL.
        ASSERT_EQ(FS_set_para(h, option, s.c_str(), static_cast<int>(s.size() + 1)), 0) << option;
    }
};

// Finds the row of a field in the table and returns its columns after the name.
std::vector<std::string> row(const std::string &table, const std::string &name) {
    // Splits lines on whitespace, so a name containing blanks never matches. An absent name
    // returns an empty vector.
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream cols(line);
        std::string first;
        cols >> first;
        if (first == name) {
            std::vector<std::string> out;
            std::string c;
            while (cols >> c) {
                out.push_back(c);
            }
            return out;
        }
    }
    return {};
}

TEST_F(Output, FileTableShowsValuesChangesRatiosAndQuantiles) {
    fsys::path file = fsys::path(dir.path()) / "sub" / "vrx.fs2";
    set_text(OUTPUT_DEVICE, file.string());
    set_text(APP_NAME, "vrx3a");
    // With no thread, only the two FS_passive_output calls below write the file, so the previous
    // values are known exactly.
    set_int(CREATE_THREAD, 0);
    // Only 0.5 and 0.9 are configured, so each histogram row ends with exactly two quantile
    // columns.
    set_text(HISTOGRAM_GLOBAL_BINS, "0.5,0.9");
    int opened = FS_register(h, FS_STYLE_FIELD, 0, "stm_open");
    int gauge = FS_register(h, FS_STYLE_STATUS, 0, "futures");
    int hits = FS_register(h, 0, 0, "usess_hitn");
    int queries = FS_register(h, 0, 0, "usess_query");
    int ratio = FS_register_ratio(h, hits, queries, 1, 3, 0, "usess_hit");
    int lat = FS_register_histogram(h, 0, "conn(ms)", 1, 30000, 3);
    ASSERT_GE(ratio, 0);
    ASSERT_EQ(FS_start(h), 0);

    FS_operate(h, opened, 0, FS_OP_SET, 10);
    FS_operate(h, gauge, 0, FS_OP_SET, 4);
    FS_passive_output(h);
    FS_operate(h, opened, 0, FS_OP_SET, 25);
    FS_operate(h, hits, 0, FS_OP_SET, 3);
    FS_operate(h, queries, 0, FS_OP_SET, 4);
    for (int v = 1; v <= 100; ++v) {
        FS_operate(h, lat, 0, FS_OP_ADD, v);
    }
    FS_passive_output(h);

    // stm_open went from 10 to 25, so its change is 15. futures has status style, so it shows "-".
    // The ratio is hits 3 over queries 4, which is 0.750000. Values 1..100 give count 100, min 1,
    // max 100, mean 50.50, p50 50 and p90 90.
    std::string table = read_file(file);
    EXPECT_NE(table.find("app: vrx3a"), std::string::npos) << table;
    EXPECT_EQ(row(table, "stm_open"), (std::vector<std::string>{"25", "15"})) << table;
    EXPECT_EQ(row(table, "futures"), (std::vector<std::string>{"4", "-"})) << table;
    EXPECT_EQ(row(table, "usess_hit"), (std::vector<std::string>{"0.750000"})) << table;
    // count min max mean p50 p90
    EXPECT_EQ(row(table, "conn(ms)"), (std::vector<std::string>{"100", "1", "100", "50.50", "50", "90"})) << table;
    EXPECT_NE(table.find("p50"), std::string::npos);
    // The temporary file used for the atomic replace must be gone after the rename.
    EXPECT_FALSE(fsys::exists(file.string() + ".tmp"));
}

TEST_F(Output, AppendModeAndDatedFileName) {
    fsys::path file = fsys::path(dir.path()) / "stat.log";
    set_text(OUTPUT_DEVICE, file.string());
    set_int(PRINT_MODE, 2);
    set_int(FLUSH_BY_DATE, 1);
    FS_register(h, 0, 0, "x");
    FS_passive_output(h);
    FS_passive_output(h);
    std::vector<fsys::path> found;
    for (auto &e : fsys::directory_iterator(dir.path())) {
        found.push_back(e.path());
    }
    // Two outputs in append mode on the same day must go to one dated file, not one file per
    // output.
    ASSERT_EQ(found.size(), 1u);
    std::string name = found[0].filename().string();
    // stat.log.YYYY-MM-DD
    ASSERT_EQ(name.size(), strlen("stat.log.2024-01-01")) << name;
    EXPECT_EQ(name.rfind("stat.log.", 0), 0u) << name;
    std::string text = read_file(found[0]);
    size_t first = text.find("field_stat2");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(text.find("field_stat2", first + 1), std::string::npos) << "two tables appended";
}

TEST_F(Output, OwnThreadWritesEachInterval) {
    fsys::path file = fsys::path(dir.path()) / "auto.fs2";
    set_text(OUTPUT_DEVICE, file.string());
    set_int(CREATE_THREAD, 1);
    set_int(STAT_CYCLE, 1);
    int id = FS_register(h, 0, 0, "ticks");
    FS_operate(h, id, 0, FS_OP_SET, 77);
    ASSERT_EQ(FS_start(h), 0);
    bool seen = false;
    // Both columns read 77 because the first output's previous value is 0, so the change equals
    // the value.
    for (int i = 0; i < 50 && !seen; ++i) {  // at most 5 s
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = fsys::exists(file) && row(read_file(file), "ticks") == std::vector<std::string>{"77", "77"};
    }
    EXPECT_TRUE(seen);
}

struct UdpListener {
    int fd = -1;
    int port = 0;
    UdpListener() {
        // Binding to loopback with port 0 lets the kernel choose a free port, which getsockname
        // then reports.
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~UdpListener() { close(fd); }
    // Every line of the datagrams that arrive within the wait.
    std::set<std::string> lines(int wait_ms = 1000) {
        std::set<std::string> out;
        pollfd p{fd, POLLIN, 0};
        // Waits up to wait_ms for the first datagram, then 200 ms for each later one, and stops
        // once the socket stays quiet. The 2048-byte buffer is larger than the sender's 1400-byte
        // datagram limit.
        while (poll(&p, 1, wait_ms) > 0) {
            char buf[2048];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            std::istringstream in(std::string(buf, static_cast<size_t>(n)));
            std::string line;
            // The sender joins lines within a datagram with '\n', so splitting on newlines gives
            // back single statsd lines.
            while (std::getline(in, line)) {
                out.insert(line);
            }
            wait_ms = 200;
        }
        return out;
    }
};

struct StatsdCase {
    int format;
    int keep_names;
    std::vector<std::string> want;
};

class Statsd : public Output, public ::testing::WithParamInterface<StatsdCase> {};

TEST_P(Statsd, LinesArriveOnLoopback) {
    UdpListener udp;
    set_text(APP_NAME, "vrx3a");
    set_text(STATS_SERVER_IP, "127.0.0.1");
    set_int(STATS_SERVER_PORT, udp.port);
    set_int(STATS_FORMAT, GetParam().format);
    set_int(METRIS_FORMAT, GetParam().keep_names);
    set_text(HISTOGRAM_GLOBAL_BINS, "0.5,0.99");
    set_int(CREATE_THREAD, 0);
    int c = FS_register(h, 0, 0, "stm_open");
    int n = FS_register(h, 0, 0, "hit");
    int d = FS_register(h, 0, 0, "query");
    FS_register_ratio(h, n, d, 1, 3, 0, "hit_ratio");
    int lat = FS_register_histogram(h, 0, "conn(ms)", 1, 30000, 3);
    // "a:b" contains a character statsd reserves; the keep_names case expects it as "a_b".
    FS_operate(h, FS_register(h, 0, 0, "a:b"), 0, FS_OP_SET, 5);
    FS_operate(h, c, 0, FS_OP_SET, 12);
    FS_operate(h, n, 0, FS_OP_SET, 1);
    FS_operate(h, d, 0, FS_OP_SET, 4);
    for (int v = 1; v <= 100; ++v) {
        FS_operate(h, lat, 0, FS_OP_ADD, v);
    }
    FS_passive_output(h);
    auto got = udp.lines();
    for (const auto &w : GetParam().want) {
        EXPECT_TRUE(got.count(w)) << "missing " << w;
    }
    // Every received line, not just the expected ones, must be a gauge.
    for (const auto &g : got) {
        EXPECT_NE(g.find("|g"), std::string::npos) << g;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Statsd,
    ::testing::Values(
        StatsdCase{1, 0,
                   {"vrx3a.stm_open:12|g", "vrx3a.hit_ratio:0.25|g", "vrx3a.conn_ms.p50:50|g",
                    "vrx3a.conn_ms.p99:99|g", "vrx3a.conn_ms.count:100|g", "vrx3a.conn_ms.sum:5050|g"}},
        // Names as registered, except what statsd reserves (the ':' of "a:b").
        StatsdCase{1, 1, {"vrx3a.conn(ms).p50:50|g", "vrx3a.a_b:5|g"}},
        StatsdCase{2, 0,
                   {"stm_open:12|g|#app:vrx3a", "hit_ratio:0.25|g|#app:vrx3a",
                    "conn_ms:50|g|#app:vrx3a,quantile:0.5", "conn_ms:99|g|#app:vrx3a,quantile:0.99",
                    "conn_ms.count:100|g|#app:vrx3a"}}));

TEST_F(Output, StatsdPacksManyFieldsIntoBoundedDatagrams) {
    UdpListener udp;
    set_text(STATS_SERVER_IP, "127.0.0.1");
    set_int(STATS_SERVER_PORT, udp.port);
    // 300 lines cannot fit in one 1400-byte datagram, so the sender has to split them. The names
    // are unique, so the set must end up with exactly 300 entries. No application name is set, so
    // lines carry no prefix.
    for (int i = 0; i < 300; ++i) {
        FS_register(h, 0, 0, ("field_number_" + std::to_string(i)).c_str());
    }
    FS_passive_output(h);
    auto got = udp.lines();
    EXPECT_EQ(got.size(), 300u);
    EXPECT_TRUE(got.count("field_number_299:0|g"));
}

std::string http_get(int port, const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return "";
    }
    // HTTP/1.0 makes the server close the connection after replying, so reading until EOF collects
    // the whole response; the 5 s receive timeout keeps a silent server from hanging the test.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    std::string resp;
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        resp.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return resp;
}

TEST(Prometheus, EndpointServesEveryHandle) {
    // The endpoint serves until the process ends; so does the reservation.
    static vrx_test_support::PortLease reserved;
    int port = reserved.port();
    ASSERT_EQ(FS_library_set_prometheus_bind("127.0.0.1"), 0);
    ASSERT_EQ(FS_library_set_prometheus_port(static_cast<unsigned short>(port)), 0);
    ASSERT_EQ(FS_library_set_prometheus_url_path("/vrx_prometheus"), 0);
    ASSERT_EQ(FS_library_init(), 0);
    EXPECT_EQ(FS_library_init(), 0) << "a second init is harmless";
    // Once the endpoint is serving, its port can no longer be changed, so the setter returns a
    // negative value.
    EXPECT_LT(FS_library_set_prometheus_port(1), 0) << "fixed once serving";

    auto make = [](const char *app) {
        screen_stat_handle_t h = FS_create_handle();
        FS_set_para(h, APP_NAME, app, static_cast<int>(strlen(app) + 1));
        const char bins[] = "0.5,0.9";
        FS_set_para(h, HISTOGRAM_GLOBAL_BINS, bins, sizeof(bins));
        return h;
    };
    screen_stat_handle_t engine = make("vrx3a");
    screen_stat_handle_t fp = make("FP");
    screen_stat_handle_t twin_a = make("twin");
    screen_stat_handle_t twin_b = make("twin");
    FS_operate(engine, FS_register(engine, 0, 0, "stm_open"), 0, FS_OP_SET, 7);
    int lat = FS_register_histogram(fp, 0, "_cache_wrt(ms)", 1, 30000, 3);
    for (int v = 1; v <= 10; ++v) {
        FS_operate(fp, lat, 0, FS_OP_ADD, v);
    }
    FS_operate(twin_a, FS_register(twin_a, 0, 0, "MEM_USED"), 0, FS_OP_SET, 1);
    FS_operate(twin_b, FS_register(twin_b, 0, 0, "MEM_USED"), 0, FS_OP_SET, 2);

    std::string resp = http_get(port, "/vrx_prometheus");
    EXPECT_EQ(resp.rfind("HTTP/1.", 0), 0u);
    EXPECT_NE(resp.find(" 200 "), std::string::npos) << resp;
    // FP's field becomes "FP__cache_wrt_ms" (application name, '_' and the sanitized field name).
    // Values 1..10 give p50 5, p90 9, sum 55 and count 10.
    const char *want[] = {
        "# TYPE vrx3a_stm_open gauge\nvrx3a_stm_open 7\n",
        "# TYPE FP__cache_wrt_ms summary\n",
        "FP__cache_wrt_ms{quantile=\"0.5\"} 5\n",
        "FP__cache_wrt_ms{quantile=\"0.9\"} 9\n",
        "FP__cache_wrt_ms_sum 55\n",
        "FP__cache_wrt_ms_count 10\n",
        "# TYPE twin_MEM_USED gauge\n",
    };
    for (const char *w : want) {
        EXPECT_NE(resp.find(w), std::string::npos) << "missing " << w << " in\n" << resp;
    }
    // Same name from two handles: both samples, told apart by a label.
    EXPECT_EQ(resp.find("twin_MEM_USED 1"), std::string::npos) << resp;
    EXPECT_NE(resp.find("twin_MEM_USED{fs_handle="), std::string::npos) << resp;
    EXPECT_NE(resp.find("} 1\n"), std::string::npos);
    EXPECT_NE(resp.find("} 2\n"), std::string::npos);

    EXPECT_NE(http_get(port, "/other").find(" 404 "), std::string::npos);

    FS_stop(&engine);
    // FS_stop takes the engine handle out of the served set, while the other handles still appear.
    resp = http_get(port, "/vrx_prometheus");
    EXPECT_EQ(resp.find("vrx3a_stm_open"), std::string::npos) << "a stopped handle is no longer served";
    EXPECT_NE(resp.find("FP__cache_wrt_ms_count 10"), std::string::npos);
    FS_stop(&fp);
    FS_stop(&twin_a);
    FS_stop(&twin_b);
}

}  // namespace
