#include "ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vexo {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// A value is either quoted (everything between the quotes, the rest of the
// line is ignored) or bare (up to a comment marker that follows whitespace,
// so that "a#b" or "x;y" stay whole values).
std::string_view unquote_value(std::string_view v)
{
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        size_t close = v.find(v.front(), 1);
        if (close != std::string_view::npos)
            return v.substr(1, close - 1);
        return v; // unbalanced quote: keep the text as written
    }
    for (size_t i = 1; i < v.size(); i++) {
        if ((v[i] == '#' || v[i] == ';') && is_space(v[i - 1]))
            return trim(v.substr(0, i));
    }
    return v;
}

} // namespace

IniFile IniFile::parse(std::string_view text)
{
    IniFile ini;
    Section *current = &ini.sections_[""];
    // Editors that save with a byte-order mark would otherwise hide the
    // first section header.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            size_t close = line.find(']');
            // A broken header would silently file the following keys under
            // the previous section; park them where no read finds them.
            if (close == std::string_view::npos) {
                current = &ini.sections_[std::string("\0[broken]", 9)];
                continue;
            }
            current = &ini.sections_[std::string(trim(line.substr(1, close - 1)))];
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = trim(line.substr(0, eq));
        if (key.empty())
            continue;
        std::string_view value = unquote_value(trim(line.substr(eq + 1)));
        // The last assignment wins, as an operator appending an override expects.
        (*current)[std::string(key)] = std::string(value);
    }
    return ini;
}

const std::string *IniFile::find(std::string_view section, std::string_view key) const
{
    auto s = sections_.find(std::string(section));
    if (s == sections_.end())
        return nullptr;
    auto k = s->second.find(std::string(key));
    return k == s->second.end() ? nullptr : &k->second;
}

bool read_small_file(const char *path, size_t max_bytes, std::string *out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only regular files: a FIFO or device named by mistake would block or
    // never end.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out->clear();
    char buf[16384];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (out->size() + static_cast<size_t>(n) > max_bytes) {
            ok = false;
            break;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

} // namespace vexo
