// Judging a real server's certificate chain against the trusted store: host
// name, EV and CT markers, the chain itself with the failures policy allows,
// and the failure mask the decryption policy and the service cache read.
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "ssl_trusted_cert_storage_internal.h"
#include "ssl_utils.h"
#include "vexo_log.h"

namespace {

// Policy identifiers of EV certificates, matched as substrings of the
// printed certificate-policies extension.
const char *const kEvPolicies[] = {
    "1.3.6.1.4.1.17326.10.14.2.1.2", "1.3.6.1.4.1.17326.10.14.2.2.2", "1.3.6.1.4.1.17326.10.8.12.1.2",
    "1.3.6.1.4.1.17326.10.8.12.2.2", "1.3.6.1.4.1.6449.1.2.1.5.1",    "1.3.6.1.4.1.782.1.2.1.8.1",
    "1.3.159.1.17.1",                "1.3.6.1.4.1.34697.2.1",         "1.3.6.1.4.1.34697.2.2",
    "1.3.6.1.4.1.34697.2.3",         "1.3.6.1.4.1.34697.2.4",         "2.23.140.1.1",
    "1.3.6.1.4.1.13177.10.1.3.10",   "1.3.6.1.4.1.6334.1.100.1",      "2.16.578.1.26.1.3.3",
    "1.3.6.1.4.1.22234.2.5.2.3.1",   "1.2.616.1.113527.2.5.1.1",      "2.16.156.112554.3",
    "1.3.6.1.4.1.29836.1.10",        "2.16.840.1.114412.2.1",         "1.3.6.1.4.1.4788.2.202.1",
    "2.16.840.1.114028.10.1.2",      "1.3.6.1.4.1.14370.1.6",         "2.16.792.3.0.4.1.1.4",
    "1.3.6.1.4.1.4146.1.1",          "2.16.840.1.114413.1.7.23.3",    "1.3.6.1.4.1.14777.6.1.1",
    "1.3.6.1.4.1.14777.6.1.2",       "1.3.171.1.1.10.5.2",            "2.16.756.5.14.7.4.8",
    "1.3.6.1.4.1.8024.0.2.100.1.2",  "2.16.840.1.114404.1.1.2.4.1",   "1.2.392.200091.100.721.1",
    "2.16.528.1.1003.1.2.7",         "1.3.6.1.4.1.23223.1.1.1",       "2.16.840.1.114414.1.7.23.3",
    "2.16.840.1.114414.1.7.24.3",    "2.16.756.1.89.1.2.1.1",         "2.16.756.1.83.21.0",
    "2.16.840.1.113733.1.7.48.1",    "1.3.6.1.4.1.40869.1.1.22.3",    "1.3.6.1.4.1.7879.13.24.1",
    "2.16.840.1.113733.1.7.23.6",    "2.16.840.1.114171.500.9",
};

struct store_ctx_free {
    void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); }
};
struct c_free {
    void operator()(char *p) const { free(p); }
};
using c_str = std::unique_ptr<char, c_free>;

// Index of the stream's cert_verify_param in a verification context.
int __verify_param_index()
{
    // A function-local static is initialised once even with many threads, so every context uses
    // the same index.
    static int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Which failures policy may let pass, and which mask bit each sets.
int __verify_callback(int ok, X509_STORE_CTX *ctx)
{
    // A nonzero ok means OpenSSL found no error at this step, and that verdict is kept.
    if (ok)
        return 1;
    auto *param = static_cast<cert_verify_param *>(X509_STORE_CTX_get_ex_data(ctx, __verify_param_index()));
    // Without a param every error fails the chain.
    if (param == nullptr)
        return 0;
    switch (X509_STORE_CTX_get_error(ctx)) {
    // A missing or stale CRL does not make a server untrusted, and names are
    // checked on their own against the SNI.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return 1;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
        // The bit is recorded even when policy lets the failure pass, so the caller sees what was
        // overlooked.
        param->fail_mask |= CERT_VERIFY_FAIL_EXPIRY_DATE;
        return param->allow_expired ? 1 : 0;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        param->fail_mask |= CERT_VERIFY_FAIL_SELF_SIGNED;
        return param->allow_self_signed ? 1 : 0;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        param->fail_mask |= CERT_VERIFY_FAIL_ISSUER;
        return param->allow_untrusted_issuer ? 1 : 0;
    default:
        // Any other error fails the chain and is recorded as OTHER.
        param->fail_mask |= CERT_VERIFY_FAIL_OTHER;
        return 0;
    }
}

// Only the presence of the embedded SCT list extension is checked, not its contents.
bool __has_embedded_scts(X509 *leaf) { return X509_get_ext_by_NID(leaf, NID_ct_precert_scts, -1) >= 0; }

bool __is_ev(X509 *leaf)
{
    // The extension text is released with free when policies goes out of scope. No extension is
    // passed to ssl_x509_is_ev as null and gives false.
    c_str policies(ssl_x509_get_extension(leaf, NID_certificate_policies));
    return ssl_x509_is_ev(policies.get()) == 1;
}

void __write_error_text(char *text, size_t size, int err, X509 *leaf)
{
    // With no buffer or a zero size nothing is written. snprintf cuts a long message to size and
    // always ends it with a NUL.
    if (text == nullptr || size == 0)
        return;
    c_str subject(ssl_x509_subject(leaf));
    c_str issuer(ssl_x509_issuer(leaf));
    snprintf(text, size, "%s : subject - %s issuer - %s", X509_verify_cert_error_string(err),
             subject ? subject.get() : "NULL", issuer ? issuer.get() : "NULL");
}

// Runs the chain check on the store; returns X509_verify_cert's verdict and
// leaves the error in *err.
bool __verify_chain(X509_STORE *store, X509 *leaf, STACK_OF(X509) *chain, cert_verify_param *param, int *err)
{
    std::unique_ptr<X509_STORE_CTX, store_ctx_free> ctx(X509_STORE_CTX_new());
    // A failed allocation or init is reported as X509_V_ERR_OUT_OF_MEM and recorded as OTHER.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, chain) != 1) {
        // Clearing the thread's OpenSSL error queue keeps these errors from showing up in later
        // calls on the same thread.
        ERR_clear_error();
        *err = X509_V_ERR_OUT_OF_MEM;
        param->fail_mask |= CERT_VERIFY_FAIL_OTHER;
        return false;
    }
    // The param must be attached before X509_verify_cert runs, or __verify_callback finds none and
    // fails every error.
    X509_STORE_CTX_set_ex_data(ctx.get(), __verify_param_index(), param);
    X509_STORE_CTX_set_verify_cb(ctx.get(), __verify_callback);
    bool ok = X509_verify_cert(ctx.get()) == 1;
    *err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return ok;
}

} // namespace

extern "C" int ssl_x509_is_ev(const char *policies_text)
{
    // Null or empty text is never EV.
    if (policies_text == nullptr || policies_text[0] == '\0')
        return 0;
    // The first identifier found anywhere in the text gives 1.
    for (const char *oid : kEvPolicies) {
        if (strstr(policies_text, oid) != nullptr)
            return 1;
    }
    return 0;
}

extern "C" int ssl_trusted_cert_storage_verify_conn(struct ssl_trusted_cert_storage *s, SSL *ssl, const char *sni,
                                                    struct cert_verify_param *param, char *error_text,
                                                    size_t error_size, struct cert_verify_result *result)
{
    // A null result is redirected to a local, so the code below writes through result unchecked.
    cert_verify_result local{};
    if (result == nullptr)
        result = &local;
    *result = cert_verify_result{};
    result->errnum = X509_V_OK;
    if (error_text != nullptr && error_size > 0)
        error_text[0] = '\0';
    // With no param every failure __verify_callback could allow is refused.
    cert_verify_param no_allowance{};
    if (param == nullptr)
        param = &no_allowance;
    // The mask is cleared for each call, so bits from an earlier connection never carry over.
    param->fail_mask = 0;
    if (s == nullptr || ssl == nullptr)
        return 0;

    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl);
    // An empty or absent peer chain returns 1 with no checks done.
    if (chain == nullptr || sk_X509_num(chain) == 0)
        return 1;
    // On the client side the chain starts with the server's own certificate.
    X509 *leaf = sk_X509_value(chain, 0);

    // With no SNI the host counts as matched.
    result->is_hostmatched = 1;
    if (sni != nullptr && sni[0] != '\0') {
        int matched = X509_check_host(leaf, sni, strlen(sni), 0, nullptr) == 1;
        if (!matched)
            param->fail_mask |= CERT_VERIFY_FAIL_HOST;
        // ignore_host_mismatch forces a match in the result, but the HOST bit stays in fail_mask.
        result->is_hostmatched = param->ignore_host_mismatch ? 1 : matched;
    }
    result->is_ev = __is_ev(leaf) ? 1 : 0;
    result->is_ct = __has_embedded_scts(leaf) ? 1 : 0;

    // Held until the function returns, so the chain check and the fetch below both use the store
    // published at this moment.
    std::shared_lock<std::shared_mutex> guard(s->lock);
    int err = X509_V_OK;
    bool ok = __verify_chain(s->effective, leaf, chain, param, &err);
    result->errnum = err;
    if (!ok)
        __write_error_text(error_text, error_size, err, leaf);

    // The mask holds every recorded failure, including those policy let pass.
    uint8_t mask = param->fail_mask;
    Vexo_runtime_log(vrx_trust::log_handle(), VEXO_LOG_DEBUG, "ssl_trusted_cert_storage_verify_conn",
                     "sni:%s, cet_real_untrust:%d, verify_host_fail:%d, verify_issure_fail:%d, "
                     "verify_self_signed_fail:%d, verify_expiry_date_fail:%d, verify_other_fail:%d",
                     sni != nullptr ? sni : "NULL", mask != 0, (mask & CERT_VERIFY_FAIL_HOST) != 0,
                     (mask & CERT_VERIFY_FAIL_ISSUER) != 0, (mask & CERT_VERIFY_FAIL_SELF_SIGNED) != 0,
                     (mask & CERT_VERIFY_FAIL_EXPIRY_DATE) != 0, (mask & CERT_VERIFY_FAIL_OTHER) != 0);
    // Only a chain with no recorded failure at all goes on to ssl_fetch_trusted_cert_from_chain.
    if (mask == 0)
        ssl_fetch_trusted_cert_from_chain(chain, s->effective, sni);
    return ok ? 1 : 0;
}
