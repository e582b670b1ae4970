// A transaction held in memory behind the object model's operation tables,
// recording what an action builds and installs, for unit tests of actions
// without a protocol plugin.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "vrx_http.h"

struct fake_half {
    struct vrx_http_half head {};
    std::vector<std::pair<struct http_field_name, std::string>> fields;
    std::deque<std::string> names; // owns the texts of id-0 names
    std::string uri, url, host, content_type;
    std::string body;
    bool has_body = false;
    bool complete = false;
    int body_begins = 0;
};

struct fake_session {
    struct vrx_http_session head {};
    fake_half request, response;
    fake_half *built_request = nullptr;
    fake_half *built_response = nullptr;
    int killed = 0;
    int detached = 0;
    bool preempted = false;
    std::vector<fake_half *> created;

    fake_session();
    ~fake_session();
    // A received half with these fields (name, value); ids are looked up.
    void set_fields(fake_half *half, const std::vector<std::pair<std::string, std::string>> &fields);
    // Announces a response: status and fields.
    void respond(int status, const std::vector<std::pair<std::string, std::string>> &fields);
};

// Value of the first field of `half` with this (canonical or received) name.
const char *fake_field(const fake_half *half, const char *name);
