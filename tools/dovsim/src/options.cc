/*
 * Turns argv into an options struct with getopt_long. Each value is checked as it is read, and
 * parsing stops at the first bad one with a message in error. Short and long-only options share
 * one switch. Address values go through endpoint_parse, which splits host and port, resolves them
 * with getaddrinfo and keeps the first result together with a printable form from sockaddr_text.
 * After the loop come the checks that span several options: at least one listener, an origin for
 * each listener, and the default control-message port when none was given.
 */
#include "options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vrx_cmsg.h"

namespace dovsim {
namespace {

// Printed by options_usage for --help. The defaults it lists must match the initialisers in
// options and the control-message address filled in at the end of options_parse, so a default
// changed in one place must be changed in the others.
const char usage_text[] =
    "Usage: dovsim [options]\n"
    "Stands in for DOV: accepts TCP clients, connects each to its origin and hands\n"
    "both sockets with a control message to the engine's datagram socket.\n"
    "\n"
    "Flows:\n"
    "  -l, --listen [ADDR:]PORT[=HOST:PORT]  accept clients here (ADDR defaults to\n"
    "                             127.0.0.1; PORT 0 picks a free one); the optional\n"
    "                             origin overrides --origin; repeatable\n"
    "  -o, --origin HOST:PORT     origin each client is connected to\n"
    "  -s, --scm-socket PATH      engine's datagram socket\n"
    "                             (default /var/run/.vrx_kmod_scm_socket)\n"
    "      --dov-v1 PATH          hand flows over the engine's DOV v1 stream\n"
    "                             socket instead: one connection, a record with\n"
    "                             only protocol and policy id per flow\n"
    "  -p, --protocol auto|plain|tls|0|1\n"
    "                             protocol element: auto (default) looks at the\n"
    "                             client's first byte, 0x16 means TLS\n"
    "      --detect-timeout MS    auto: with no client byte after MS ms the flow is\n"
    "                             plain (server-first protocols) (default 500)\n"
    "      --connect-timeout MS   origin connect limit (default 5000)\n"
    "      --handover-timeout MS  limit from accept to hand-over (default 10000)\n"
    "      --backlog N            listen backlog (default 4096)\n"
    "      --sndbuf BYTES         send buffer (SO_SNDBUF) of both sockets handed\n"
    "                             over (default: the system's)\n"
    "\n"
    "Control message:\n"
    "  -P, --policy-id N          policy id element, uint32 (default 0)\n"
    "      --trace-id-start N     stream trace id of the first flow; +1 per flow\n"
    "                             (default 1)\n"
    "  -t, --tlv TYPE=KIND:VALUE  add or replace an element; KIND is one of\n"
    "                             text, hex, mac, u8, u16, u32, u64, i32, i64 (host\n"
    "                             order), be16, be32 (network order); repeatable\n"
    "      --omit TYPE            leave the element out; repeatable\n"
    "      --bare                 send only protocol, policy id and trace id\n"
    "                             (default adds passthrough 0 and the socket\n"
    "                             options of both sides: nodelay 1, others 0)\n"
    "\n"
    "Returned control messages and watchdog:\n"
    "  -c, --cmsg-port [ADDR:]PORT  UDP port the engine returns messages to\n"
    "                             (default 127.0.0.1:2475)\n"
    "      --no-cmsg              do not listen for returned messages\n"
    "      --count-only           count returned messages (valid or not) without\n"
    "                             writing a record for each: load runs\n"
    "  -w, --watchdog [ADDR:]PORT serve the engine's watchdog connection here;\n"
    "                             SIGUSR1 stops serving it, the next SIGUSR1\n"
    "                             serves again\n"
    "\n"
    "Output:\n"
    "  -O, --output FILE          JSON records, one per line (default - : stdout)\n"
    "  -e, --events               also write handover, flow_error and watchdog\n"
    "                             records\n"
    "  -q, --quiet                no progress messages on standard error\n"
    "  -h, --help                 this text\n"
    "\n"
    "SIGINT and SIGTERM end dovsim; SIGUSR2 prints the summary counts to\n"
    "standard error.\n";

// Return codes for options that have no short letter. Starting at 1000 keeps them clear of every
// character getopt_long returns for a short option.
enum long_only {
    OPT_DETECT_TIMEOUT = 1000,
    OPT_CONNECT_TIMEOUT,
    OPT_HANDOVER_TIMEOUT,
    OPT_TRACE_ID_START,
    OPT_OMIT,
    OPT_BARE,
    OPT_NO_CMSG,
    OPT_COUNT_ONLY,
    OPT_BACKLOG,
    OPT_SNDBUF,
    OPT_DOV_V1,
};

// Options that also have a letter return that same character, so one switch case serves both
// spellings. The all-null entry ends the table, as getopt_long requires.
const option long_options[] = {
    {"listen", required_argument, nullptr, 'l'},
    {"origin", required_argument, nullptr, 'o'},
    {"scm-socket", required_argument, nullptr, 's'},
    {"dov-v1", required_argument, nullptr, OPT_DOV_V1},
    {"protocol", required_argument, nullptr, 'p'},
    {"detect-timeout", required_argument, nullptr, OPT_DETECT_TIMEOUT},
    {"connect-timeout", required_argument, nullptr, OPT_CONNECT_TIMEOUT},
    {"handover-timeout", required_argument, nullptr, OPT_HANDOVER_TIMEOUT},
    {"backlog", required_argument, nullptr, OPT_BACKLOG},
    {"sndbuf", required_argument, nullptr, OPT_SNDBUF},
    {"policy-id", required_argument, nullptr, 'P'},
    {"trace-id-start", required_argument, nullptr, OPT_TRACE_ID_START},
    {"tlv", required_argument, nullptr, 't'},
    {"omit", required_argument, nullptr, OPT_OMIT},
    {"bare", no_argument, nullptr, OPT_BARE},
    {"cmsg-port", required_argument, nullptr, 'c'},
    {"no-cmsg", no_argument, nullptr, OPT_NO_CMSG},
    {"count-only", no_argument, nullptr, OPT_COUNT_ONLY},
    {"watchdog", required_argument, nullptr, 'w'},
    {"output", required_argument, nullptr, 'O'},
    {"events", no_argument, nullptr, 'e'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Base 0 lets strtoull accept decimal, 0x hex or leading-zero octal: "0x10" gives 16, while "10k"
// fails on its trailing 'k'. A leading sign is refused because strtoull would otherwise take "-1"
// and wrap it to a huge value.
int parse_number(const char *text, uint64_t max, uint64_t &out)
{
    if (!text || !*text || *text == '-' || *text == '+')
        return -1;
    // strtoull reports overflow only by setting ERANGE, so errno must be cleared first or an
    // earlier error would be mistaken for this one.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end || v > max)
        return -1;
    out = v;
    return 0;
}

// A whole number from 1 to max for option name; what="" or a hint.
int parse_positive(const char *text, uint64_t max, const char *name, const char *what, int &out,
                   std::string &error)
{
    uint64_t v = 0;
    // Zero fails with the same message as text that is not a number. Every caller passes a max no
    // higher than 86400000 or 1<<30, so the cast to int below keeps the value.
    if (parse_number(text, max, v) != 0 || v == 0) {
        error = std::string("bad ") + name + " '" + text + "'" + what;
        return -1;
    }
    out = static_cast<int>(v);
    return 0;
}

int parse_ms(const char *text, const char *name, int &out, std::string &error)
{
    // Timeouts are capped at one day: 24 * 3600 * 1000 = 86400000 ms.
    return parse_positive(text, 24ull * 3600 * 1000, name, " (milliseconds, at least 1)", out, error);
}

// The numeric spellings map to the same constants as the names. On failure out is left unchanged
// and the caller writes the message.
int parse_protocol(const std::string &s, int &out)
{
    if (s == "auto")
        out = PROTOCOL_AUTO;
    else if (s == "plain" || s == "0")
        out = PROTOCOL_PLAIN;
    else if (s == "tls" || s == "1")
        out = PROTOCOL_TLS;
    else
        return -1;
    return 0;
}

int parse_listen(const std::string &text, listen_spec &out, std::string &error)
{
    size_t eq = text.find('=');
    if (endpoint_parse(text.substr(0, eq), "127.0.0.1", out.bind, error) != 0)
        return -1;
    if (eq != std::string::npos) {
        if (endpoint_parse(text.substr(eq + 1), nullptr, out.origin, error) != 0)
            return -1;
        out.has_origin = true;
    }
    return 0;
}

} // namespace

const char *options_usage()
{
    return usage_text;
}

// host starts as "?" so the result still has text if inet_ntop fails. Ports are turned from
// network order. IPv6 hosts go in brackets so the port's colon cannot be confused with the
// address's own colons.
std::string sockaddr_text(const sockaddr *sa)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (sa->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (sa->sa_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

// The bracket form takes everything between '[' and ']' as the host and needs ':' right after ']'.
// Otherwise the last colon splits host from port, so "::1:8080" becomes host "::1" and port 8080.
// Text with no colon is all port and uses default_host, or fails when that is null.
int endpoint_parse(const std::string &text, const char *default_host, endpoint &out, std::string &error)
{
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "bad address '" + text + "' (expected [ADDR]:PORT)";
            return -1;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            if (!default_host) {
                error = "bad address '" + text + "' (expected HOST:PORT)";
                return -1;
            }
            host = default_host;
            port = text;
        } else {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
    }
    uint64_t p = 0;
    // The port goes through parse_number with a cap of 65535. Port 0 passes, which is how a
    // listener asks bind for a free port. An empty host, as in ":80", is refused.
    if (host.empty() || parse_number(port.c_str(), 65535, p) != 0) {
        error = "bad address '" + text + "'";
        return -1;
    }
    // Asking only for stream sockets keeps each address to one entry. AI_NUMERICSERV stops any
    // lookup of service names. Only the first result is used, so a name with several addresses
    // uses whichever getaddrinfo lists first.
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        error = "cannot resolve '" + host + "': " + gai_strerror(rc);
        return -1;
    }
    // ai_addrlen fits, since sockaddr_storage is sized for any socket address family.
    memcpy(&out.addr, res->ai_addr, res->ai_addrlen);
    out.addr_len = res->ai_addrlen;
    freeaddrinfo(res);
    // The text is rebuilt from the resolved address, so it shows the numeric form rather than a
    // host name as typed.
    out.text = sockaddr_text(reinterpret_cast<sockaddr *>(&out.addr));
    return 0;
}

int options_parse(int argc, char **argv, options &out, std::string &error)
{
    // Resetting optind lets a second call start again from argv[1]. opterr = 0 stops getopt from
    // printing its own messages. The leading ':' in the option string makes a missing value return
    // ':' instead of '?', so the two errors get different messages.
    optind = 1;
    opterr = 0;
    bool cmsg_given = false;
    int c;
    while ((c = getopt_long(argc, argv, ":l:o:s:p:P:t:c:w:O:eqh", long_options, nullptr)) != -1) {
        // optarg is null for options that take no value. The numeric cases pass optarg directly,
        // which getopt_long sets for every required_argument option.
        std::string arg = optarg ? optarg : "";
        uint64_t v = 0;
        switch (c) {
        // Each -l adds one listener. start opens them in the order given.
        case 'l': {
            listen_spec l;
            if (parse_listen(arg, l, error) != 0)
                return OPTIONS_ERROR;
            out.listens.push_back(l);
            break;
        }
        // A later -o replaces an earlier one. This global origin is used only by listeners that
        // have no PORT=HOST:PORT origin of their own.
        case 'o':
            if (endpoint_parse(arg, nullptr, out.origin, error) != 0)
                return OPTIONS_ERROR;
            out.has_origin = true;
            break;
        case 's':
            // The path length is limited to 1 to 107 bytes here, so a bad path fails at startup
            // rather than at the first hand-over.
            if (arg.empty() || arg.size() >= 108) {
                error = "bad --scm-socket path (1 to 107 bytes)";
                return OPTIONS_ERROR;
            }
            out.scm_socket = arg;
            break;
        case OPT_DOV_V1:
            if (arg.empty() || arg.size() >= 108) {
                error = "bad --dov-v1 path (1 to 107 bytes)";
                return OPTIONS_ERROR;
            }
            out.dov_v1_socket = arg;
            break;
        case 'p':
            if (parse_protocol(arg, out.protocol) != 0) {
                error = "bad --protocol '" + arg + "' (auto, plain, tls, 0 or 1)";
                return OPTIONS_ERROR;
            }
            break;
        case OPT_DETECT_TIMEOUT:
            if (parse_ms(optarg, "--detect-timeout", out.detect_timeout_ms, error) != 0)
                return OPTIONS_ERROR;
            break;
        case OPT_CONNECT_TIMEOUT:
            if (parse_ms(optarg, "--connect-timeout", out.connect_timeout_ms, error) != 0)
                return OPTIONS_ERROR;
            break;
        case OPT_HANDOVER_TIMEOUT:
            if (parse_ms(optarg, "--handover-timeout", out.handover_timeout_ms, error) != 0)
                return OPTIONS_ERROR;
            break;
        case OPT_BACKLOG:
            // The backlog is capped at 1<<20 (1048576) and --sndbuf at 1<<30 bytes. Both must be
            // at least 1.
            if (parse_positive(optarg, 1 << 20, "--backlog", "", out.backlog, error) != 0)
                return OPTIONS_ERROR;
            break;
        case OPT_SNDBUF:
            if (parse_positive(optarg, 1 << 30, "--sndbuf", "", out.sndbuf, error) != 0)
                return OPTIONS_ERROR;
            break;
        case 'P':
            // Unlike the timeouts, a policy id of 0 is accepted. The cap is the full uint32 range,
            // so the cast below keeps the value.
            if (parse_number(optarg, UINT32_MAX, v) != 0) {
                error = "bad --policy-id '" + arg + "' (0 to 4294967295)";
                return OPTIONS_ERROR;
            }
            out.policy_id = static_cast<uint32_t>(v);
            break;
        case OPT_TRACE_ID_START:
            if (parse_number(optarg, UINT64_MAX, v) != 0) {
                error = "bad --trace-id-start '" + arg + "'";
                return OPTIONS_ERROR;
            }
            out.trace_id_start = v;
            break;
        // tlv_spec_parse writes its own reason into error. That reason is then wrapped with the
        // option text, so the message names both the argument and what was wrong with it.
        case 't': {
            tlv_spec t;
            if (tlv_spec_parse(arg, t, error) != 0) {
                error = "bad --tlv '" + arg + "': " + error;
                return OPTIONS_ERROR;
            }
            out.tlvs.push_back(std::move(t));
            break;
        }
        case OPT_OMIT:
            // Element types are bounded by VRX_CMSG_TLV_TYPE_MAX. Each --omit adds one entry, and
            // repeats are kept.
            if (parse_number(optarg, VRX_CMSG_TLV_TYPE_MAX, v) != 0) {
                error = "bad --omit '" + arg + "' (0 to 58)";
                return OPTIONS_ERROR;
            }
            out.omit.push_back(static_cast<uint16_t>(v));
            break;
        case OPT_BARE:
            out.bare = true;
            break;
        // cmsg_given stops the default at the end from overwriting this address. --no-cmsg still
        // turns the port off even when -c is given.
        case 'c':
            if (endpoint_parse(arg, "127.0.0.1", out.cmsg_bind, error) != 0)
                return OPTIONS_ERROR;
            cmsg_given = true;
            break;
        case OPT_NO_CMSG:
            out.cmsg_enabled = false;
            break;
        case OPT_COUNT_ONLY:
            out.count_only = true;
            break;
        // Giving an address is what turns the watchdog on. There is no other switch for it.
        case 'w':
            if (endpoint_parse(arg, "127.0.0.1", out.watchdog_bind, error) != 0)
                return OPTIONS_ERROR;
            out.watchdog_enabled = true;
            break;
        case 'O':
            if (arg.empty()) {
                error = "empty --output";
                return OPTIONS_ERROR;
            }
            out.output = arg;
            break;
        case 'e':
            out.events = true;
            break;
        case 'q':
            out.quiet = true;
            break;
        // Help returns at once, but options before it have already been parsed, so "--backlog 0
        // -h" reports the bad backlog instead of printing help.
        case 'h':
            return OPTIONS_HELP;
        case ':':
            // argv[optind - 1] is the argv word that held the option getopt_long just rejected.
            error = std::string("option ") + argv[optind - 1] + " needs a value";
            return OPTIONS_ERROR;
        default:
            error = std::string("unknown option ") + argv[optind - 1];
            return OPTIONS_ERROR;
        }
    }
    // getopt_long moves non-option words to the end of argv. Any that are left over are an error.
    if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "'";
        return OPTIONS_ERROR;
    }
    // These checks wait until after the loop so option order does not matter: --origin may come
    // after the -l options that rely on it.
    if (out.listens.empty()) {
        error = "no --listen given";
        return OPTIONS_ERROR;
    }
    for (const listen_spec &l : out.listens) {
        if (!l.has_origin && !out.has_origin) {
            error = "listener " + l.bind.text + " has no origin (give --origin or PORT=HOST:PORT)";
            return OPTIONS_ERROR;
        }
    }
    // The default goes through endpoint_parse, so cmsg_bind gets an address and a text just like
    // an address given with -c.
    if (!cmsg_given && endpoint_parse("127.0.0.1:2475", nullptr, out.cmsg_bind, error) != 0)
        return OPTIONS_ERROR;
    return OPTIONS_OK;
}

} // namespace dovsim
