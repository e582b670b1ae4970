// A small JSON object writer for one-line records; enough for the records
// dovsim prints, with strings escaped so that any byte sequence stays valid JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace dovsim {

// Appends s as a JSON string literal. Valid UTF-8 passes through; any other
// byte is written as \u00XX so the line always parses.
void json_append_string(std::string &out, std::string_view s);

// Lower-case hex of the bytes, no separators.
std::string hex_encode(const unsigned char *data, size_t size);

class json_object {
public:
    json_object() : text_("{") {}
    json_object &str(std::string_view key, std::string_view value);
    json_object &num(std::string_view key, int64_t value);
    json_object &unum(std::string_view key, uint64_t value);
    json_object &real(std::string_view key, double value);
    json_object &boolean(std::string_view key, bool value);
    json_object &null(std::string_view key);
    // `json` must already be valid JSON (an object, array, number...).
    json_object &raw(std::string_view key, std::string_view json);
    std::string done() const { return text_ + "}"; }

private:
    void key(std::string_view k);
    std::string text_;
    bool first_ = true;
};

// One JSON record per line, flushed at once so that a reader tailing the
// file sees each record as soon as it happens.
class json_sink {
public:
    explicit json_sink(FILE *out) : out_(out) {}
    void write(const std::string &line);

private:
    FILE *out_;
};

double now_seconds();

} // namespace dovsim
