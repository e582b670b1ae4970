// Command line of dovsim.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tlv_spec.h"

namespace dovsim {

struct endpoint {
    std::string text; // as given, for messages
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
};

struct listen_spec {
    endpoint bind;
    bool has_origin = false; // otherwise the global --origin
    endpoint origin;
};

enum { PROTOCOL_AUTO = -1, PROTOCOL_PLAIN = 0, PROTOCOL_TLS = 1 };

struct options {
    std::vector<listen_spec> listens;
    bool has_origin = false;
    endpoint origin;
    std::string scm_socket = "/var/run/.vrx_kmod_scm_socket";
    std::string dov_v1_socket; // set: hand over through the DOV v1 stream socket
    int protocol = PROTOCOL_AUTO;
    int detect_timeout_ms = 500;
    int connect_timeout_ms = 5000;
    int handover_timeout_ms = 10000;
    uint32_t policy_id = 0;
    uint64_t trace_id_start = 1;
    bool bare = false;
    std::vector<tlv_spec> tlvs;
    std::vector<uint16_t> omit;
    bool cmsg_enabled = true;
    bool count_only = false; // returned messages counted, not written out
    endpoint cmsg_bind; // filled with 127.0.0.1:2475 unless given
    bool watchdog_enabled = false;
    endpoint watchdog_bind;
    std::string output = "-";
    bool events = false;
    bool quiet = false;
    int backlog = 4096;
    int sndbuf = 0; // send buffer of the handed-over sockets; 0: the system's
};

enum { OPTIONS_OK = 0, OPTIONS_HELP = 1, OPTIONS_ERROR = -1 };

// Parses argv into `out`. Returns OPTIONS_OK, OPTIONS_HELP (usage was asked
// for) or OPTIONS_ERROR with the reason in `error`.
int options_parse(int argc, char **argv, options &out, std::string &error);

const char *options_usage();

// "[ADDR:]PORT" (ADDR defaults to `default_host`) or "HOST:PORT" when
// `default_host` is null; IPv6 addresses go in brackets. Returns 0 or -1.
int endpoint_parse(const std::string &text, const char *default_host, endpoint &out, std::string &error);

// "127.0.0.1:8080" / "[::1]:8080" of a socket address.
std::string sockaddr_text(const sockaddr *sa);

} // namespace dovsim
