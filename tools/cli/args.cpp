// Command-line words of the subcommands, and the prologue every command goes through. Every value
// a sysop types is checked before it reaches a file a door reads.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace {

// Turns a command line into a call of one subcommand's run function and an exit code. run_program
// sets the shared tool_name, picks the command by its first word and hands the rest to
// run_command, which parses the options and counts the words before run sees them. Errors are
// printed where they are found, so callers only pass a false or an exit code upward. tool_name has
// to be set before fail is used, or the message starts with a bare colon.
const char* tool_name = "";

} // namespace

const char* program_name() {
    return tool_name;
}

// Only prints: the caller still has to return its own failure value.
void fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", tool_name);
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

// Null when the option was not given, an empty string for one that takes no value. The pointer
// leads into options, so it lasts only while that vector is unchanged.
const std::string* Args::value(const char* name) const {
    const std::string* found = nullptr;
    for (const auto& o : options)
        if (o.first == name) found = &o.second; // the last one given wins
    return found;
}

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
        // A lone "-" and single-dash words such as "-5" land here as positional words; "--" and
        // "-h" were handled above.
        if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
            out->positional.push_back(word);
            continue;
        }
        std::string name = word.substr(2);
        std::string value;
        bool has_value = false;
        // Only the first "=" splits: "--name=a=b" gives name "name" and value "a=b", and "--name="
        // counts as an empty value given.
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
            // The next word is taken whatever it looks like, so "--name --help" stores "--help" as
            // the value and does not ask for help.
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
    // strtoll would skip leading blanks, so the first character is checked here; " 5" and "" are
    // refused. A lone "-" passes this test but fails on end == s.
    bool digits = *s && (isdigit(static_cast<unsigned char>(*s)) || *s == '-' || *s == '+');
    if (!digits || errno != 0 || end == s || *end != '\0' || v < lo || v > hi) {
        fail("%s must be a whole number from %lld to %lld, not \"%s\"", what,
             static_cast<long long>(lo), static_cast<long long>(hi), s);
        return false;
    }
    *out = v;
    return true;
}

namespace {

void usage(const Program& p, FILE* to) {
    fprintf(to, "usage: %s COMMAND [options]   (COMMAND --help for its options)\n\n", p.name);
    for (size_t i = 0; i < p.command_count; ++i)
        fprintf(to, "  %-8s %s\n", p.commands[i]->name, p.commands[i]->summary);
    fprintf(to, "\n%s", p.exit_codes);
}

// The prologue: the options parsed, --help answered, the words counted.
int run_command(const Command& c, int argc, char** argv) {
    Args args;
    if (!parse_args(argc, argv, c.options, &args)) return EXIT_USAGE;
    // Answered before the words are counted, so help works without a board directory; an unknown
    // option ahead of it still fails first.
    if (args.help) {
        fputs(c.help, stdout);
        return 0;
    }
    // Words after "--" sit in rest and are not counted.
    bool fits = c.words == 0 || args.positional.size() == c.words;
    for (const char* option : c.required)
        fits = fits && args.has(option);
    if (!fits) {
        fail("%s", c.usage_error);
        return EXIT_USAGE;
    }
    return c.run(args);
}

} // namespace

int run_program(const Program& p, int argc, char** argv) {
    tool_name = p.name;
    if (argc < 2) {
        usage(p, stderr);
        return EXIT_USAGE;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ||
        strcmp(argv[1], "help") == 0) {
        usage(p, stdout);
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("%s %s\n", p.name, p.version);
        return 0;
    }
    for (size_t i = 0; i < p.command_count; ++i)
        if (strcmp(argv[1], p.commands[i]->name) == 0)
            return run_command(*p.commands[i], argc - 2, argv + 2);
    fail("unknown command \"%s\"", argv[1]);
    usage(p, stderr);
    return EXIT_USAGE;
}
