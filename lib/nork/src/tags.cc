// Accept tags: an instance declares what it is (device, data centre, ...);
// rows may say which instances they are for. A row is loaded only when every
// tag it names is declared by the instance with one of the row's values.
#include <cjson/cJSON.h>

#include "feather.h"
#include "text_util.h"

namespace nork {

namespace {

struct JsonDoc {
    cJSON *root;
    explicit JsonDoc(std::string_view text) : root(cJSON_ParseWithLength(text.data(), text.size())) {}
    ~JsonDoc() { cJSON_Delete(root); }
};

// Walks {"tags":[{"tag":name,"value":v or [v...]}...]}, calling
// fn(name, values) per entry. False with err when the shape is wrong.
template <class Fn>
bool walk_tags(std::string_view text, std::string &err, Fn &&fn) {
    JsonDoc doc(text);
    if (!doc.root || !cJSON_IsObject(doc.root)) {
        err = "not a JSON object";
        return false;
    }
    const cJSON *tags = cJSON_GetObjectItemCaseSensitive(doc.root, "tags");
    if (!cJSON_IsArray(tags)) {
        err = "no \"tags\" array";
        return false;
    }
    const cJSON *e;
    cJSON_ArrayForEach(e, tags) {
        const cJSON *tag = cJSON_GetObjectItemCaseSensitive(e, "tag");
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(e, "value");
        if (!cJSON_IsString(tag) || !value) {
            err = "an entry lacks \"tag\" or \"value\"";
            return false;
        }
        std::vector<std::string> values;
        if (cJSON_IsString(value)) {
            values.emplace_back(value->valuestring);
        } else if (cJSON_IsArray(value)) {
            const cJSON *v;
            cJSON_ArrayForEach(v, value) {
                if (!cJSON_IsString(v)) {
                    err = "a value is not a string";
                    return false;
                }
                values.emplace_back(v->valuestring);
            }
        } else {
            err = "a value is neither a string nor an array of strings";
            return false;
        }
        if (!fn(std::string(tag->valuestring), values)) return true;
    }
    return true;
}

}  // namespace

int parse_accept_tags(const std::string &json, AcceptTags &out, std::string &err) {
    out.clear();
    bool ok = walk_tags(json, err, [&](const std::string &tag, const std::vector<std::string> &values) {
        out[tag].insert(values.begin(), values.end());
        return true;
    });
    return ok ? 0 : -22;
}

int row_tags_accepted(const Nork_feather_s *f, std::string_view tags, std::string &err) {
    tags = trim(tags);
    if (tags.empty() || tags == "0" || tags == "{}") return 1;
    bool accepted = true;
    bool ok = walk_tags(tags, err, [&](const std::string &tag, const std::vector<std::string> &values) {
        if (!f->have_tags) return true;
        auto it = f->tags.find(tag);
        bool any = false;
        if (it != f->tags.end()) {
            for (const std::string &v : values) any = any || it->second.count(v);
        }
        if (!any) accepted = false;
        return accepted;
    });
    if (!ok) return -1;
    return accepted ? 1 : 0;
}

}  // namespace nork
