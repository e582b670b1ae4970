// Keyring reply bodies: the well-formed one and each deliberate defect.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <memory>

#include "certstore.h"

namespace certstore {

namespace {

// Deleter for the unique_ptr in reply_body, so the object and every item added to it are freed on
// each return path.
struct cjson_free {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};

const char kNotPem[] = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

} // namespace

// Three separate switches, one per key (CERTIFICATE, PRIVATE_KEY, CERTIFICATE_CHAIN), build the
// object. A mode that none of a switch's cases names takes that switch's default, the well-formed
// value. Each mode named here appears in only one switch, so it spoils one key and leaves the
// other two intact.
std::string reply_body(reply_mode mode, const std::string &cert_pem, const std::string &key_pem,
                       const std::string &chain_pem)
{
    // not_json returns before any cJSON object is built. The first 40 characters of the PEM go in,
    // or all of it when shorter, followed by bare text.
    if (mode == reply_mode::not_json)
        return "{\"CERTIFICATE\": \"" + cert_pem.substr(0, 40) + "\", this is not JSON";

    std::unique_ptr<cJSON, cjson_free> root(cJSON_CreateObject());
    // When the object cannot be allocated, the body is empty.
    if (!root)
        return "";
    cJSON *obj = root.get();

    switch (mode) {
    case reply_mode::no_certificate: break;
    case reply_mode::certificate_not_string: cJSON_AddNumberToObject(obj, "CERTIFICATE", 42); break;
    case reply_mode::bad_certificate: cJSON_AddStringToObject(obj, "CERTIFICATE", kNotPem); break;
    default: cJSON_AddStringToObject(obj, "CERTIFICATE", cert_pem.c_str()); break;
    }
    switch (mode) {
    case reply_mode::no_private_key: break;
    case reply_mode::private_key_not_string: cJSON_AddItemToObject(obj, "PRIVATE_KEY", cJSON_CreateArray()); break;
    // A PEM that is not a key: the certificate in its place.
    case reply_mode::bad_private_key: cJSON_AddStringToObject(obj, "PRIVATE_KEY", cert_pem.c_str()); break;
    default: cJSON_AddStringToObject(obj, "PRIVATE_KEY", key_pem.c_str()); break;
    }
    switch (mode) {
    case reply_mode::no_chain: break;
    case reply_mode::chain_not_array: cJSON_AddStringToObject(obj, "CERTIFICATE_CHAIN", chain_pem.c_str()); break;
    case reply_mode::empty_chain: cJSON_AddItemToObject(obj, "CERTIFICATE_CHAIN", cJSON_CreateArray()); break;
    default: {
        // When the array cannot be added, the key is left out of the body.
        cJSON *chain = cJSON_AddArrayToObject(obj, "CERTIFICATE_CHAIN");
        if (chain == nullptr)
            break;
        cJSON_AddItemToArray(chain, cJSON_CreateString(chain_pem.c_str()));
        // bad_chain_entry keeps the issuer PEM as the first entry and appends kNotPem as a second
        // one.
        if (mode == reply_mode::bad_chain_entry)
            cJSON_AddItemToArray(chain, cJSON_CreateString(kNotPem));
        break;
    }
    }

    // The printed text is heap memory owned here: it is copied into a std::string and then freed.
    // A failed print gives "".
    char *text = cJSON_PrintUnformatted(obj);
    std::string body = text != nullptr ? text : "";
    free(text);
    return body;
}

} // namespace certstore
