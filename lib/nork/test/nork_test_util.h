// Helpers of the Nork tests: temporary directories, rule files, instances
// built from inline text, and a real redis-server on a free loopback port.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "nork.h"
#include "vrx_port_lease.h"
#include "vrx_test_support.h"

namespace nork_test {

using TempDir = vrx_test_support::TempDir;

void write_file(const std::string &path, const std::string &content);
using vrx_test_support::read_file;

// Joins columns with tabs.
std::string row(const std::vector<std::string> &cols);

// The JSON rule document of {table: rows}.
std::string json_rules(const std::vector<std::pair<std::string, std::vector<std::string>>> &tables,
                       long long version = 0);

struct FeatherOpts {
    int threads = 4;
    int interval_ms = 60000;
    bool deferred = false;
    std::string accept_tags;
    std::string file_dir;
    std::string stat_file;
};

// Instance reading `json_path` with the given table info; null on failure.
Nork_feather_t make_json_feather(const TempDir &dir, const std::string &table_info, const std::string &json_path,
                                 const FeatherOpts &o = FeatherOpts());

// Ids of the rules in result[0..n).
std::vector<int> ids(const Nork_rule_t *result, int n);

// Waits (bounded) until pred() holds. False on time-out.
using vrx_test_support::wait_until;

class RedisServer {
public:
    RedisServer();   // starts redis-server; port() is 0 when it could not
    ~RedisServer();  // stops it by its pid
    int port() const { return port_; }
    void stop();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    // redis-server cannot bind port 0 and say which port it got.
    vrx_test_support::PortLease reserved_;
    TempDir dir_;
};

}  // namespace nork_test

