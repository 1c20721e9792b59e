// Counting a traced door's calls on some files.
#include "call_trace.h"

#include <cctype>

#include "support.h"

PtyOptions traced_door_options(const FixtureBoard& board, int node, const std::string& trace_path,
                               std::vector<std::string> args) {
    PtyOptions o = door_options(board, node, {});
    o.program = "/usr/bin/strace";
    // -y prints the path after each descriptor, as 3</bbs/NODE.DAB>, which reads_the_line and
    // names_file depend on. The caller's args must follow the door's path, or strace would take
    // them for its own.
    o.args = {"-f", "-qq", "-y", "-e", "trace=%file,%desc", "-o", trace_path, FENWOLD_DOOR};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return o;
}

namespace {

// The call's name in one line of the trace: after a process number that -f may put first.
std::string call_name(const std::string& line) {
    // "1234 read(0<" gives "read"; a line without a parenthesis gives an empty name, which matches
    // no call.
    size_t at = 0;
    while (at < line.size() && (isdigit((unsigned char)line[at]) || line[at] == ' '))
        at++;
    size_t paren = line.find('(', at);
    return paren == std::string::npos ? "" : line.substr(at, paren - at);
}

bool reads_the_line(const std::string& line) {
    std::string name = call_name(line);
    // The name is tested first, so a parenthesis is known to be there. The "<" keeps the match to
    // descriptor 0 itself.
    return (name == "read" || name == "pread64") && line.compare(line.find('(') + 1, 2, "0<") == 0;
}

bool names_file(const std::string& line, const std::string& file) {
    // NODE.DAB is found in "/bbs/NODE.DAB>" but not in "/bbs/XNODE.DAB>" or "/bbs/NODE.DAB.new>";
    // after a rejected match the search goes on along the line.
    for (size_t at = 0; (at = line.find(file, at)) != std::string::npos; at += file.size()) {
        bool after_separator = at == 0 || line[at - 1] == '/';
        char next = at + file.size() < line.size() ? line[at + file.size()] : 0;
        if (after_separator && (next == '>' || next == '"')) return true;
    }
    return false;
}

} // namespace

FileCalls calls_after_key(const std::string& trace, std::string_view key,
                          const std::vector<std::string>& files) {
    FileCalls c;
    // The quotes and commas make the key the whole of what was read: "a" doesn't match a read that
    // returned "ab".
    std::string marker = ", \"" + std::string(key) + "\",";
    bool counting = false;
    for (const std::string& line : lines_of(trace)) {
        if (reads_the_line(line)) {
            // The next read of the line ends the count whatever it returned, and neither bounding
            // read is counted. If no further read follows, the count runs to the end of the trace.
            if (counting) break;
            counting = line.find(marker) != std::string::npos;
            continue;
        }
        if (!counting) continue;
        // One flag for all the files, so a call that names two of them counts once.
        bool on_file = false;
        for (const std::string& f : files)
            on_file = on_file || names_file(line, f);
        if (!on_file) continue;
        std::string name = call_name(line);
        c.calls++;
        if (name == "read" || name == "pread64" || name == "readv" || name == "preadv") c.reads++;
        if (name == "open" || name == "openat" || name == "openat2") c.opens++;
    }
    return c;
}
