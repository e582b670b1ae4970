// Where rules come from. A source turns its input into batches: a full batch
// replaces every table, an incremental one changes the tables it names. A
// batch is complete before it is handed over, so a half-read source changes
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nork {

struct Batch {
    bool full = true;
    uint64_t version = 0;
    std::map<std::string, std::vector<std::string>> tables;  // name → rows in source order
    std::map<std::string, std::string> files;                // attached files: name → content
    std::vector<std::string> problems;                       // rows the source could not even read
};

using LogFn = std::function<void(int level, const std::string &msg)>;

class Source {
public:
    virtual ~Source() = default;
    // Appends the batches that bring `loaded` (the version applied so far,
    // `have_rules` false before the first load) up to date; none when nothing
    // changed. 0, or negative after logging the reason.
    virtual int poll(uint64_t loaded, bool have_rules, std::vector<Batch> &out) = 0;
    virtual const char *name() const = 0;
};

std::unique_ptr<Source> make_json_source(const std::string &path, LogFn log);
std::unique_ptr<Source> make_dir_source(const std::string &full_dir, const std::string &inc_dir, LogFn log);
std::unique_ptr<Source> make_redis_source(const std::string &host, int port, int db,
                                          std::vector<std::string> table_names, LogFn log);

// Parses the JSON rule document (also the fuzz entry). 0 or -22 with err.
int parse_json_rules(const std::string &text, Batch &out, std::string &err);

}  // namespace nork
