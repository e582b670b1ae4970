// Attribute scans: DOV attaches attributes of the two endpoints to a flow's
// control message (subscriber ids, AS numbers and organisations, location,
// categories of the server's domain) that the engine cannot learn itself.
// These scans read them and scan them against the address-attribute tables
// of the shared rule instance (vrx_business_resource.h), adding the rules hit
// to a business plugin's result array.
//
// Common arguments: the stream (its control message is read), the result
// array of VRX_SCAN_RESULT_MAX rules with hit_cnt, the index of its first
// free slot (each scan writes after the hits already held, into the room
// left), the transaction's scan status, the worker index, the runtime log
// handle and the stream's address text (for messages). Each returns the
// number of rules it added: 0 when the attribute is absent or nothing hit.
// Called on the stream's worker thread.
#pragma once

#include "nork.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vrx_stream;
struct vrx_cmsg;

#define VRX_SCAN_RESULT_MAX 16

// Source then destination subscriber id on "ZTQ_OBJ_SUBSCRIBER_ID".
int vrx_scan_subscribe_id(struct vrx_stream *stream, Nork_rule_t *result, int hit_cnt, Nork_scan_status_t *scan_mid,
                          int thread_id, void *logger, const char *addr_str);

// "country.city." of the destination, then of the source, on the location
// tables. *server_location and *client_location (when not null) receive
// "city,province,country" of a side that has a country or city, as text the
// caller frees with free(); they are left alone otherwise.
int vrx_scan_ip_location(struct vrx_stream *stream, Nork_rule_t *result, int hit_cnt,
                         Nork_scan_status_t *scan_mid, int thread_id, void *logger, const char *addr_str,
                         char **client_location, char **server_location);

// Destination then source AS number on the ASN tables. *server_asn and
// *client_asn receive "asn(organisation)" of a side that has an AS number,
// freed with free().
int vrx_scan_ip_asn(struct vrx_stream *stream, Nork_rule_t *result, int hit_cnt, Nork_scan_status_t *scan_mid,
                    int thread_id, void *logger, const char *addr_str, char **client_asn, char **server_asn);

// One integer scan per category id of the server's domain, on the caller's
// table of the caller's instance (the HTTP host table, whose integer part
// holds category ids).
int vrx_scan_fqdn_cat(struct vrx_stream *stream, Nork_feather_t feather, int table_id, Nork_rule_t *result,
                      int hit_cnt, Nork_scan_status_t *scan_mid, int thread_id, void *logger, const char *addr_str);

// The same four on a control message directly (null: no attributes). The
// stream forms above read the stream's message and call these.
int vrx_cmsg_scan_subscribe_id(const struct vrx_cmsg *cmsg, Nork_rule_t *result, int hit_cnt,
                               Nork_scan_status_t *scan_mid, int thread_id, void *logger, const char *addr_str);
int vrx_cmsg_scan_ip_location(const struct vrx_cmsg *cmsg, Nork_rule_t *result, int hit_cnt,
                              Nork_scan_status_t *scan_mid, int thread_id, void *logger, const char *addr_str,
                              char **client_location, char **server_location);
int vrx_cmsg_scan_ip_asn(const struct vrx_cmsg *cmsg, Nork_rule_t *result, int hit_cnt,
                         Nork_scan_status_t *scan_mid, int thread_id, void *logger, const char *addr_str,
                         char **client_asn, char **server_asn);
int vrx_cmsg_scan_fqdn_cat(const struct vrx_cmsg *cmsg, Nork_feather_t feather, int table_id, Nork_rule_t *result,
                           int hit_cnt, Nork_scan_status_t *scan_mid, int thread_id, void *logger,
                           const char *addr_str);

#ifdef __cplusplus
}
#endif
