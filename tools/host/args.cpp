// Command-line words of the subcommands. Every value a sysop types is checked here before it
// reaches a file the door reads.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"

// Sorts a subcommand's words into options and positionals, and checks typed numbers and names
// before they are used. parse_args keeps option values as plain text; the command then hands
// values to parse_number or a name check, which hold the limits. A check that refuses prints its
// reason through fail and returns false, so its caller has only to stop. Neither fail nor note
// ends the program, and both write to stderr, which leaves stdout to results.
void fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("fenwold-host: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

void note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

bool Args::has(const char* name) const {
    for (const auto& o : options)
        if (o.first == name) return true;
    return false;
}

const std::string* Args::value(const char* name) const {
    const std::string* found = nullptr;
    for (const auto& o : options)
        if (o.first == name) found = &o.second; // the last one given wins
    return found;
}

// A value comes from after the equals sign or from the next word, so --rows=30 and --rows 30 store
// the same pair. The next word is taken even when it begins with two dashes. After a false return,
// out may already hold the words before the bad one.
bool parse_args(int argc, char** argv, const std::vector<OptionSpec>& specs, Args* out) {
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            for (++i; i < argc; ++i)
                out->rest.emplace_back(argv[i]);
            break;
        }
        if (word == "--help" || word == "-h") {
            out->help = true;
            continue;
        }
        // A single dash does not begin an option here, so -5 or a lone - counts as positional.
        if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
            out->positional.push_back(word);
            continue;
        }
        std::string name = word.substr(2);
        std::string value;
        bool has_value = false;
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        const OptionSpec* option = nullptr;
        for (const auto& s : specs)
            if (name == s.name) option = &s;
        if (!option) {
            fail("unknown option --%s (see --help)", name.c_str());
            return false;
        }
        if (option->takes_value && !has_value) {
            if (i + 1 >= argc) {
                fail("--%s needs a value", name.c_str());
                return false;
            }
            value = argv[++i];
        } else if (!option->takes_value && has_value) {
            fail("--%s takes no value", name.c_str());
            return false;
        }
        out->options.emplace_back(name, value);
    }
    return true;
}

bool parse_number(const std::string& text, int64_t lo, int64_t hi, const char* what, int64_t* out) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    // strtoll skips leading blanks, so the first character is checked apart and " 5" is refused.
    // 12x is refused because end stops at the x, and an overflow shows in errno, which is why that
    // is cleared first.
    bool digits = *s && (isdigit(static_cast<unsigned char>(*s)) || *s == '-' || *s == '+');
    if (!digits || errno != 0 || end == s || *end != '\0' || v < lo || v > hi) {
        fail("%s must be a whole number from %lld to %lld, not \"%s\"", what,
             static_cast<long long>(lo), static_cast<long long>(hi), s);
        return false;
    }
    *out = v;
    return true;
}

bool valid_name(const std::string& name, size_t max_len, const char* what) {
    std::string pc;
    if (!pc_from_utf8(name, &pc)) {
        fail("%s \"%s\" holds a character that the PC character set (code page 437) lacks", what,
             name.c_str());
        return false;
    }
    // Length is counted in PC bytes, one per character: é takes two bytes in UTF-8 but one here.
    // Refusing an empty name at this point also lets front() and back() be called below.
    if (pc.empty() || pc.size() > max_len) {
        fail("%s must be 1 to %zu characters long", what, max_len);
        return false;
    }
    // A tab or line end in a name would break the line that holds it in users.txt.
    for (char ch : name) {
        auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7F) {
            fail("%s must not hold control characters", what);
            return false;
        }
    }
    if (name.front() == ' ' || name.back() == ' ') {
        fail("%s must not begin or end with a blank", what);
        return false;
    }
    return true;
}

bool valid_user_name(const std::string& name) {
    if (!valid_name(name, USER_NAME_LENGTH, "the user name")) return false;
    if (name.find(static_cast<char>(DOOR_KEY_UNKNOWN)) != std::string::npos) {
        fail("the user name must not hold %c: a UTF-8 caller's character the PC set lacks "
             "reaches the door as %c, and must never find a user",
             DOOR_KEY_UNKNOWN, DOOR_KEY_UNKNOWN);
        return false;
    }
    return true;
}
