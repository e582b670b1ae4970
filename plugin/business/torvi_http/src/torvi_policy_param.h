// What the HTTP policy reads out of its rule tables: the parsed user region
// of a control rule (policy_action_param) and one row of a profile table
// (manipulate_profile). Both are built on Nork's update thread, shared by
// every worker that hit the rule or uses the profile, and freed when the last
// reference is dropped.
#pragma once

#include <stddef.h>

#include <atomic>
#include <string>
#include <vector>

namespace ctemplate {
class Template;
}

// The sub-action of a manipulate rule ("method" of the user region).
enum policy_action_type {
    POLICY_ACTION_REDIRECT = 0,
    POLICY_ACTION_BLOCK = 1,
    POLICY_ACTION_REPLACE = 2,
    POLICY_ACTION_HIJACK = 3,
    POLICY_ACTION_INSERT = 4,
    POLICY_ACTION_NONE = 5, // a method named but not one of the above
};

// Where a replace rule applies ("search_in"). A name outside the list is
// kept as REPLACE_ZONE_NONE: the rule is stored but never applies.
enum replace_zone {
    REPLACE_ZONE_NONE = -1,
    REPLACE_ZONE_REQ_URI = 0,    // "http_req_uri"
    REPLACE_ZONE_REQ_HEADER = 1, // "http_req_header"
    REPLACE_ZONE_REQ_BODY = 2,   // "http_req_body"
    REPLACE_ZONE_RESP_HEADER = 3, // "http_resp_header"
    REPLACE_ZONE_RESP_BODY = 4,  // "http_resp_body"
};

#define TORVI_REPLACE_RULES_MAX 64

struct replace_rule {
    int zone = REPLACE_ZONE_NONE; // replace_zone
    std::string find;
    std::string replace_with;
};

struct policy_action_param {
    std::atomic<int> refcount{1};
    int rule_id = 0;   // the control rule it was parsed from (for messages)
    int type = POLICY_ACTION_REDIRECT; // policy_action_type
    std::string text;  // redirect target ("to") or block message ("message")
    bool has_text = false; // "to"/"message" given as a string
    float enforcement_ratio = 1.0f;
    int profile_id = 0; // "html_profile", "hijack_profile" or "insert_profile"
    int code = 0;       // "code" of redirect and block
    std::vector<replace_rule> rules; // at most TORVI_REPLACE_RULES_MAX
};

// The parsed record of a control rule's user region, or null when the rule
// gets none (see the comments in torvi_policy_param.cc). logger: a Vexo
// runtime-log handle (may be null).
policy_action_param *policy_action_param_parse(int rule_id, unsigned char action, const char *user_region,
                                               size_t len, void *logger);
void policy_action_param_ref(policy_action_param *param);
void policy_action_param_unref(policy_action_param *param);

// The zone named by a "search_in" value (any case); REPLACE_ZONE_NONE for
// any other text.
int replace_zone_from_name(const char *name);
// "redirect", "block", "replace", "hijack", "insert"; "" for other types.
const char *policy_action_type_name(int type);

// The three profile tables, in their registration order.
enum torvi_profile_table {
    PROFILE_RESPONSE_PAGES = 0, // "ZTQ_PROFILE_RESPONSE_PAGES": id, name, format, path, integer
    PROFILE_INSERT_SCRIPTS = 1, // "PXY_PROFILE_INSERT_SCRIPTS": id, name, format, path, position, integer
    PROFILE_HIJACK_FILES = 2,   // "PXY_PROFILE_HIJACK_FILES": id, name, download name, content type, path, integer
    PROFILE_TABLE_MAX = 3,
};

struct manipulate_profile {
    std::atomic<int> refcount{1};
    int profile_id = 0;
    int table = PROFILE_RESPONSE_PAGES; // torvi_profile_table
    std::string name;     // the row's name
    std::string format;   // pages: format; scripts: script type "js" or "css"; hijack: content type
    std::string position; // scripts: insertion position
    std::string download_name; // hijack: file name offered to the client ("null": none)
    std::string path;     // the file the row names
    // Pages and scripts: the file's contents, read when the row is loaded
    // (hijack files are read when used). content_loaded is false when the
    // file could not be read: the row is kept and serves an empty body.
    std::string content;
    bool content_loaded = false;
    // Pages and scripts whose format is "template": the compiled file.
    ctemplate::Template *tpl = nullptr;
};

// Splits one profile row into its columns; no file is read. Null when the
// row has fewer columns than its table needs (or a column is longer than
// TORVI_PROFILE_TEXT_MAX).
#define TORVI_PROFILE_TEXT_MAX 1023
manipulate_profile *manipulate_profile_parse(int table, const char *line);
// Reads what a parsed row names (the file, and its template when the format
// is "template"). 0, or -1 when the file cannot be read (the row stays usable).
int manipulate_profile_load(manipulate_profile *profile);
void manipulate_profile_ref(manipulate_profile *profile);
void manipulate_profile_unref(manipulate_profile *profile);
