// Command line of certstore.
#include <getopt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "certstore.h"

namespace certstore {

namespace {

// Printed to stdout for --help and to stderr after a bad option.
const char kUsage[] =
    "usage: certstore --ca PEM [options]\n"
    "  -l, --listen ADDR        address to listen on (default 127.0.0.1)\n"
    "  -p, --port N             TCP port (default 0: a free port, printed at start)\n"
    "  -c, --ca PEM             CA certificate and key signing requests with is_valid=1\n"
    "  -u, --untrusted-ca PEM   CA certificate and key signing requests with is_valid=0\n"
    "                           (default: the --ca one)\n"
    "  -V, --validity HOURS     validity of the certificates, centred on now (default 24)\n"
    "  -k, --key-type rsa|ec    leaf keys: RSA 2048 bits or EC P-256 (default rsa)\n"
    "  -s, --status CODE        answer keyring requests with this HTTP status (default 200)\n"
    "  -r, --reply MODE         body of 200 replies: ok, not-json, no-certificate,\n"
    "                           no-private-key, no-chain, certificate-not-string,\n"
    "                           private-key-not-string, bad-certificate, bad-private-key,\n"
    "                           wrong-private-key,\n"
    "                           chain-not-array, empty-chain, bad-chain-entry (default ok)\n"
    "  -d, --delay-ms N         answer keyring requests N milliseconds late (default 0)\n"
    "  -q, --quiet              do not print one line per request\n"
    "  -h, --help               this text\n"
    "Signals: SIGUSR1 stops listening (connections are refused), SIGUSR2 listens again\n"
    "on the same port; SIGINT and SIGTERM end the service.\n";

struct mode_name {
    const char *name;
    reply_mode mode;
};

// Maps each --reply name to its mode; parse_reply_mode searches this table.
const mode_name kModes[] = {
    {"ok", reply_mode::ok},
    {"not-json", reply_mode::not_json},
    {"no-certificate", reply_mode::no_certificate},
    {"no-private-key", reply_mode::no_private_key},
    {"no-chain", reply_mode::no_chain},
    {"certificate-not-string", reply_mode::certificate_not_string},
    {"private-key-not-string", reply_mode::private_key_not_string},
    {"bad-certificate", reply_mode::bad_certificate},
    {"bad-private-key", reply_mode::bad_private_key},
    {"wrong-private-key", reply_mode::wrong_private_key},
    {"chain-not-array", reply_mode::chain_not_array},
    {"empty-chain", reply_mode::empty_chain},
    {"bad-chain-entry", reply_mode::bad_chain_entry},
};

// Accepts only a whole decimal number within [min, max]: "80x" fails on *end, "" fails on end ==
// text, and a value past long's range fails on errno, which is cleared first so an earlier error
// cannot count.
bool parse_int(const char *text, int min, int max, int *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

// Case-sensitive exact match; *out is left unchanged when no name matches.
bool parse_reply_mode(const std::string &text, reply_mode *out)
{
    for (const auto &m : kModes) {
        if (text == m.name) {
            *out = m.mode;
            return true;
        }
    }
    return false;
}

bool parse_options(int argc, char **argv, options *out, bool *exit_now)
{
    // Each long option returns the same character as its short form, so one switch handles both.
    static const struct option kLong[] = {
        {"listen", required_argument, nullptr, 'l'},   {"port", required_argument, nullptr, 'p'},
        {"ca", required_argument, nullptr, 'c'},       {"untrusted-ca", required_argument, nullptr, 'u'},
        {"validity", required_argument, nullptr, 'V'}, {"key-type", required_argument, nullptr, 'k'},
        {"status", required_argument, nullptr, 's'},   {"reply", required_argument, nullptr, 'r'},
        {"delay-ms", required_argument, nullptr, 'd'}, {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0},
    };
    *exit_now = false;
    // Restarts scanning at argv[1], so parsing can run again on a new argument list.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "l:p:c:u:V:k:s:r:d:qh", kLong, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case 'l': out->listen_addr = optarg; break;
        case 'p': ok = parse_int(optarg, 0, 65535, &out->port); break;
        case 'c': out->ca_path = optarg; break;
        case 'u': out->untrusted_ca_path = optarg; break;
        // From 1 hour to 87600 hours, that is 24 * 365 * 10.
        case 'V': ok = parse_int(optarg, 1, 24 * 365 * 10, &out->validity_hours); break;
        case 'k':
            if (strcmp(optarg, "rsa") == 0)
                out->keys = key_type::rsa2048;
            else if (strcmp(optarg, "ec") == 0)
                out->keys = key_type::ec_p256;
            else
                ok = false;
            break;
        // Any three-digit HTTP status is taken; what each code does is left to the service.
        case 's': ok = parse_int(optarg, 100, 599, &out->status); break;
        case 'r': ok = parse_reply_mode(optarg, &out->reply); break;
        // At most 600000 ms, that is ten minutes.
        case 'd': ok = parse_int(optarg, 0, 600000, &out->delay_ms); break;
        case 'q': out->quiet = true; break;
        // Returns before the positional and --ca checks, so --help works alone.
        case 'h':
            fputs(kUsage, stdout);
            *exit_now = true;
            return true;
        // Catches the '?' that getopt_long returns for an unknown option or a missing argument.
        default: ok = false; break;
        }
        if (!ok) {
            // getopt_long has already printed its own message for '?', so only values rejected
            // here get one; *out may be partly filled when false is returned.
            if (c != '?')
                fprintf(stderr, "certstore: bad value for -%c: %s\n", c, optarg ? optarg : "");
            fputs(kUsage, stderr);
            return false;
        }
    }
    // Positional arguments are not accepted.
    if (optind < argc) {
        fprintf(stderr, "certstore: unexpected argument %s\n", argv[optind]);
        return false;
    }
    // Checked after all options, so --ca may appear anywhere; a repeated option keeps its last
    // value.
    if (out->ca_path.empty()) {
        fputs("certstore: --ca is required\n", stderr);
        fputs(kUsage, stderr);
        return false;
    }
    return true;
}

} // namespace certstore
