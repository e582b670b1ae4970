// The attribute scans as business plugins call them: on the stream's own
// control message.
#include "vrx_attribute_scan.h"
#include "vrx_stream.h"

extern "C" {

// Forwards every argument unchanged to vrx_cmsg_scan_subscribe_id and returns its result. A null
// stream is passed on as a null control message instead of being dereferenced, so what happens in
// that case is up to the cmsg scan.
int vrx_scan_subscribe_id(struct vrx_stream *stream, Nork_rule_t *result, int hit_cnt, Nork_scan_status_t *scan_mid,
                          int thread_id, void *logger, const char *addr_str)
{
    return vrx_cmsg_scan_subscribe_id(stream ? vrx_stream_get0_cmsg(stream) : nullptr, result, hit_cnt, scan_mid,
                                      thread_id, logger, addr_str);
}

// Same forwarding, for the IP location scan. client_location and server_location are passed
// through as given, so the cmsg function decides whether they are filled and who frees them.
int vrx_scan_ip_location(struct vrx_stream *stream, Nork_rule_t *result, int hit_cnt,
                         Nork_scan_status_t *scan_mid, int thread_id, void *logger, const char *addr_str,
                         char **client_location, char **server_location)
{
    return vrx_cmsg_scan_ip_location(stream ? vrx_stream_get0_cmsg(stream) : nullptr, result, hit_cnt, scan_mid,
                                     thread_id, logger, addr_str, client_location, server_location);
}

// Same forwarding, for the ASN scan, with client_asn and server_asn passed through as given.
int vrx_scan_ip_asn(struct vrx_stream *stream, Nork_rule_t *result, int hit_cnt, Nork_scan_status_t *scan_mid,
                    int thread_id, void *logger, const char *addr_str, char **client_asn, char **server_asn)
{
    return vrx_cmsg_scan_ip_asn(stream ? vrx_stream_get0_cmsg(stream) : nullptr, result, hit_cnt, scan_mid, thread_id,
                                logger, addr_str, client_asn, server_asn);
}

// Same forwarding, for the FQDN category scan. feather and table_id are handed on exactly as
// supplied, and nothing here checks them.
int vrx_scan_fqdn_cat(struct vrx_stream *stream, Nork_feather_t feather, int table_id, Nork_rule_t *result,
                      int hit_cnt, Nork_scan_status_t *scan_mid, int thread_id, void *logger, const char *addr_str)
{
    return vrx_cmsg_scan_fqdn_cat(stream ? vrx_stream_get0_cmsg(stream) : nullptr, feather, table_id, result,
                                  hit_cnt, scan_mid, thread_id, logger, addr_str);
}

} // extern "C"
