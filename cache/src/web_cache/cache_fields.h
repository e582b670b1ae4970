// Reading a half's header fields through its operation table: the first
// value of a field, or every value of a repeated field joined as one list.
#pragma once

#include <string>

#include "vrx_http.h"

// Value of the first field named by the standard id, or null.
const char *cache_field_read(const struct vrx_http_half *half, int field_id);
// Value of the first field with this (non-standard) name, any case, or null.
const char *cache_field_read_named(const struct vrx_http_half *half, const char *name);
// Every value of the field, in order, joined with ", " (how a list-valued
// field repeated over several lines is read); present is set when at least
// one such field exists.
std::string cache_field_join(const struct vrx_http_half *half, const struct http_field_name &name, bool *present);
