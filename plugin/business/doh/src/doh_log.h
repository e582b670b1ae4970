// The parts of the DoH log record that describe the DNS query itself.
#pragma once

#include <cjson/cJSON.h>

#include "dns_message.h"

// Adds "doh_qr" ... "doh_arcount", the question ("doh_qname", "doh_qtype",
// "doh_qclass" when the name is not empty), "doh_cname", "doh_rr" and
// "doh_sub" of a parsed query to the record.
void doh_log_add_query(cJSON *record, const dns_t *query);
