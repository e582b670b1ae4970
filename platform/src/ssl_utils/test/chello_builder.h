// Builds ClientHello records byte by byte for the tests, and reads the
// captured ones from test/fixtures.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

inline void put16(bytes &b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

inline void append(bytes &b, const bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

inline bytes list16(const std::vector<unsigned> &values) {
    bytes b;
    put16(b, static_cast<unsigned>(values.size() * 2));
    for (unsigned v : values) put16(b, v);
    return b;
}

struct extension {
    unsigned type;
    bytes body;
};

inline extension ext_sni(const std::string &host) {
    bytes b;
    put16(b, static_cast<unsigned>(host.size() + 3));
    b.push_back(0);
    put16(b, static_cast<unsigned>(host.size()));
    b.insert(b.end(), host.begin(), host.end());
    return {0, b};
}

inline extension ext_alpn(const std::vector<std::string> &names) {
    bytes list;
    for (const auto &n : names) {
        list.push_back(static_cast<unsigned char>(n.size()));
        list.insert(list.end(), n.begin(), n.end());
    }
    bytes b;
    put16(b, static_cast<unsigned>(list.size()));
    append(b, list);
    return {16, b};
}

inline extension ext_versions(const std::vector<unsigned> &versions) {
    bytes b{static_cast<unsigned char>(versions.size() * 2)};
    for (unsigned v : versions) put16(b, v);
    return {43, b};
}

inline extension ext_point_formats(const bytes &formats) {
    bytes b{static_cast<unsigned char>(formats.size())};
    append(b, formats);
    return {11, b};
}

struct hello_spec {
    unsigned record_version = 0x0301;
    unsigned client_version = 0x0303;
    bytes session_id = bytes(32, 0x5a);
    std::vector<unsigned> suites = {0xc02f, 0x1301};
    bytes compression = {0};
    bool has_extensions = true;
    std::vector<extension> extensions;
    bytes stray_in_extensions; // inside the declared extensions length
    bytes stray_after;         // after the extensions, inside the record
};

// The handshake message (type, length, body).
inline bytes build_handshake(const hello_spec &s) {
    bytes body;
    put16(body, s.client_version);
    for (int i = 0; i < 32; i++) body.push_back(static_cast<unsigned char>(i));
    body.push_back(static_cast<unsigned char>(s.session_id.size()));
    append(body, s.session_id);
    append(body, list16(s.suites));
    body.push_back(static_cast<unsigned char>(s.compression.size()));
    append(body, s.compression);
    if (s.has_extensions) {
        bytes exts;
        for (const auto &e : s.extensions) {
            put16(exts, e.type);
            put16(exts, static_cast<unsigned>(e.body.size()));
            append(exts, e.body);
        }
        append(exts, s.stray_in_extensions);
        put16(body, static_cast<unsigned>(exts.size()));
        append(body, exts);
    }
    append(body, s.stray_after);
    bytes hs{1, static_cast<unsigned char>(body.size() >> 16), static_cast<unsigned char>(body.size() >> 8),
             static_cast<unsigned char>(body.size())};
    append(hs, body);
    return hs;
}

inline bytes record(unsigned version, const bytes &payload) {
    bytes r{22};
    put16(r, version);
    put16(r, static_cast<unsigned>(payload.size()));
    append(r, payload);
    return r;
}

inline bytes build_hello(const hello_spec &s) { return record(s.record_version, build_handshake(s)); }

inline bytes read_fixture(const std::string &name) {
    std::ifstream f("test/fixtures/" + name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
