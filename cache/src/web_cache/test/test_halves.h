// Request and response halves held in memory, for tests of code that reads
// a transaction only through the object model's operation tables. Only the
// read operations are there: field_read and field_iterate, as the real
// halves do them (a standard field is found by its id, another by its name
// in any case, repeated fields in their received order).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vrx_http.h"

class test_half {
  public:
    using fields_t = std::vector<std::pair<std::string, std::string>>;

    // A request: method (vrx_http_std_method), URL (host and target).
    static test_half request(int method, const std::string &url, const fields_t &fields = {});
    // A response with this status.
    static test_half response(int status, const fields_t &fields = {});

    test_half(const test_half &other);
    test_half &operator=(const test_half &) = delete;

    const struct vrx_http_half *half() const { return &rec_.head; }
    void add(const std::string &name, const std::string &value) { fields_.emplace_back(name, value); }

    const fields_t &fields() const { return fields_; }

    static const test_half *owner_of(const struct vrx_http_half *half)
    {
        return reinterpret_cast<const record *>(half)->owner;
    }

  private:
    test_half() = default;

    // The operations find the test_half from the half they are given.
    struct record {
        struct vrx_http_half head;
        const test_half *owner;
    };
    record rec_ {{}, this};
    fields_t fields_;
    std::string url_;
};
