/*
 * Helpers for the DNS codec tests: reading binary fixtures, running dns_parser on an exactly sized
 * heap copy with optional capture of its stdout, and a chainable Builder that appends big-endian
 * fields and wire names to its byte vector. Each Builder method returns the builder itself, so a
 * message is written as one chain, and query() starts such a chain with a header and one question.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "dns_test_util.h"

namespace dns_test {

Bytes load_fixture(const std::string &name)
{
    // The path is relative to the working directory, so the tests must run from the directory that
    // holds test/fixtures.
    std::ifstream f("test/fixtures/" + name + ".bin", std::ios::binary);
    if (!f)
        throw std::runtime_error("fixture " + name + " is missing");
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int parse_exact(dns_t *dns, const Bytes &msg, std::string *stdout_text)
{
    // An empty message still gets a 1-byte block so malloc is never asked for zero bytes; the
    // parser is given size 0, so that byte is not part of the message.
    auto *copy = static_cast<uint8_t *>(malloc(msg.empty() ? 1 : msg.size()));
    if (!msg.empty())
        memcpy(copy, msg.data(), msg.size());
    if (stdout_text)
        testing::internal::CaptureStdout();
    int rc = dns_parser(dns, copy, msg.size());
    if (stdout_text) {
        // Flushing before the capture ends keeps output still buffered in stdout from being left
        // out of stdout_text.
        fflush(stdout);
        *stdout_text = testing::internal::GetCapturedStdout();
    }
    // References into the message must not be used past this point.
    free(copy);
    return rc;
}

Builder &Builder::u8(unsigned v)
{
    b.push_back(static_cast<uint8_t>(v));
    return *this;
}

Builder &Builder::u16(unsigned v)
{
    // High byte first: u16(0x1234) appends 0x12 then 0x34, with u8 keeping only the low 8 bits of
    // each value.
    return u8(v >> 8).u8(v);
}

Builder &Builder::u32(uint32_t v)
{
    return u16(v >> 16).u16(v & 0xFFFF);
}

Builder &Builder::raw(const Bytes &v)
{
    b.insert(b.end(), v.begin(), v.end());
    return *this;
}

Builder &Builder::name(const std::string &dotted)
{
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        u8(static_cast<unsigned>(dot - start));
        // An empty label, as in "a..b", writes a zero length byte in the middle of the name; a
        // trailing dot adds no label.
        b.insert(b.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    return u8(0);
}

Builder &Builder::pointer(unsigned offset)
{
    // The top two bits mark a compression pointer: offset 4 gives C0 04.
    return u16(0xC000 | offset);
}

Builder &Builder::header(uint16_t id, unsigned qd, unsigned an, unsigned ns, unsigned ar)
{
    // 0x0100 sets only the recursion-desired flag, so the message is a standard query.
    return u16(id).u16(0x0100).u16(qd).u16(an).u16(ns).u16(ar);
}

Builder &Builder::rr(const std::string &owner, unsigned type, const Bytes &rdata)
{
    return name(owner).u16(type).u16(1).u32(60).u16(static_cast<unsigned>(rdata.size())).raw(rdata);
}

Builder query(const std::string &qname, unsigned qtype, unsigned arcount)
{
    Builder m;
    // The question count is fixed at 1 and the answer and authority counts at 0, with ID 0xBEEF
    // and class 1 for the question.
    m.header(0xBEEF, 1, 0, 0, arcount).name(qname).u16(qtype).u16(1);
    return m;
}

} // namespace dns_test
