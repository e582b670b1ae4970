// What the web cache reads from a transaction and from its rules: a request
// and a response (Cache-Control, Pragma, Expires, Cookie, Accept-Encoding,
// Vary...) and a rule's JSON parameters, through freshness classes, the
// never-store rules and the object key.
//
// Input: sections separated by a blank line: the URL, the request's fields
// ("name: value" lines), the response's fields, the rule's JSON.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache_freshness.h"
#include "cache_key.h"
#include "cache_param.h"
#include "test_halves.h"
#include "vexo_log.h"

namespace {

std::vector<std::string> __sections(std::string_view in)
{
    std::vector<std::string> out;
    while (out.size() < 3) {
        size_t blank = in.find("\n\n");
        out.emplace_back(in.substr(0, blank));
        in = blank == std::string_view::npos ? std::string_view() : in.substr(blank + 2);
    }
    out.emplace_back(in);
    return out;
}

test_half::fields_t __fields(std::string_view text)
{
    test_half::fields_t fields;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            size_t v = line.find_first_not_of(' ', colon + 1);
            fields.emplace_back(line.substr(0, colon), v == std::string_view::npos ? "" : line.substr(v));
        }
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return fields;
}

void __check_class(int c)
{
    if (c < FRESHNESS_UNDEFINED || c > FRESHNESS_REVALIDATE) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every refused rule is logged: millions of lines over a long run.
    Vexo_set_verbose(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> s = __sections(std::string_view((const char *)data, size));
    test_half req = test_half::request(VRX_HTTP_METHOD_GET, s[0], __fields(s[1]));
    test_half resp = test_half::response(200, __fields(s[2]));

    struct request_freshness rf;
    __check_class(vrx_cache_get_pending(req.half(), &rf));
    struct response_freshness pf;
    __check_class(vrx_cache_put_pending(resp.half(), &pf));
    web_cache_never_store(req.half(), resp.half());
    is_dynamic_url(s[0].c_str());

    static cache_param def;
    cache_param *param = cache_param_new(&def, 1, s[3].data(), s[3].size(), nullptr);
    if (param != nullptr && (size_t)param->key_descr.qs_num != param->key_descr.ignore_qs.size()) {
        __builtin_trap();
    }
    std::unique_ptr<char, decltype(&free)> key(get_cache_key(req.half(), param ? &param->key_descr : nullptr), free);
    if ((key == nullptr) != s[0].empty()) {
        __builtin_trap();
    }
    cache_param_unref(param);
    return 0;
}
