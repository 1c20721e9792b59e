/*
 * Replays a recorded strace log against a model of some followed directories and works out which
 * disks a crash could leave behind. parse_record turns the log into calls, and Model::apply must
 * be given them in log order, because descriptors, offsets and unflushed changes carry over from
 * one call to the next. The model holds a durable state, a current state and a list of pending
 * changes between them for each file and each directory; crash_states builds disks by replaying
 * prefixes of those lists. Board links this to real directories: read and adopt tie inodes to the
 * model's file ids, and materialise rebuilds the directories to match a chosen Disk.
 */
#include "crash_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace crash {

// Calls that the model cannot replay, such as writev and fallocate, are listed too: apply can
// refuse them on a followed file only if they show up in the record.
const char* const TRACED_CALLS =
    "open,openat,creat,write,pwrite64,writev,pwritev,pwritev2,ftruncate,truncate,fallocate,"
    "fsync,fdatasync,sync,syncfs,rename,renameat,renameat2,link,linkat,unlink,unlinkat,mkdir,"
    "mkdirat,rmdir,close,dup,dup2,dup3,fcntl,lseek,copy_file_range,sendfile,chdir,fchdir";

namespace {

// The limit counts input bytes, not characters of output: a 50-byte string gives its first 48
// bytes, escaped where needed, and then "...". A backslash is written as \x5c so that it cannot be
// mistaken for the start of an escape.
std::string escaped(const std::string& bytes, size_t limit = 48) {
    std::string s;
    for (size_t i = 0; i < bytes.size() && i < limit; i++) {
        // Where char is signed, a byte such as 0xe9 would be negative, and %02x would then print
        // ffffffe9 and be cut short by the buffer.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        }
    }
    if (bytes.size() > limit) s += "...";
    return s;
}

// Returns -1 for anything that is not a hex digit, which unescape uses to check both digits before
// it converts them.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The escapes strace writes: \xNN (with -xx everything), and the usual C ones.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A backslash at the very end has nothing to escape and is kept as it stands.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char e = s[++i];
        // Here i is on the 'x', so both digits must lie at i + 1 and i + 2. If either is missing
        // or is no hex digit, the last branch below outputs a plain 'x'.
        if (e == 'x' && i + 2 < s.size() + 0 && hex_digit(s[i + 1]) >= 0 &&
            hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else if (e == 'n') {
            out += '\n';
        } else if (e == 't') {
            out += '\t';
        } else if (e == 'r') {
            out += '\r';
        } else if (e >= '0' && e <= '7') {
            // Reads one to three octal digits, starting with the one already in e: \101 gives (1 *
            // 8 + 0) * 8 + 1 = 65, which is 'A'.
            int v = 0, k = 0;
            for (; k < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; k++, i++)
                v = v * 8 + (s[i] - '0');
            // The digit loop stops one past the last digit, and the outer loop will step forward
            // again, so without this the next character would be lost.
            i--;
            out += static_cast<char>(v);
        } else {
            out += e;
        }
    }
    return out;
}

// Splits strace's argument list at its top-level commas.
std::vector<std::string> split_args(const std::string& s) {
    std::vector<std::string> args;
    // Angle brackets count as nesting because strace prints a descriptor's path inside them:
    // 3</a,b>, "x,y", 3 splits into three arguments, not five.
    int depth = 0;
    bool quoted = false;
    std::string cur;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (quoted) {
            cur += c;
            // The escaped character is taken together with its backslash, so \" inside the data
            // does not end the string.
            if (c == '\\' && i + 1 < s.size()) {
                cur += s[++i];
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '(' || c == '[' || c == '{' || c == '<') depth++;
        if (c == ')' || c == ']' || c == '}' || c == '>') depth--;
        if (c == ',' && depth == 0) {
            args.push_back(cur);
            cur.clear();
            while (i + 1 < s.size() && s[i + 1] == ' ')
                i++;
            continue;
        }
        cur += c;
    }
    // An empty argument list therefore gives no arguments at all, not a single empty one.
    if (!cur.empty()) args.push_back(cur);
    return args;
}

// Where the argument list that starts at open ends: the matching ')'.
size_t close_paren(const std::string& s, size_t open) {
    // Quoted text is skipped, so in write(3, ")", 1) the bracket in the data is not taken for the
    // end. If the brackets never balance the result is npos, and parse_record drops the line.
    int depth = 0;
    bool quoted = false;
    for (size_t i = open; i < s.size(); i++) {
        char c = s[i];
        if (quoted) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '(' || c == '[' || c == '{') depth++;
        if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) return i;
        }
    }
    return std::string::npos;
}

// Works on the text alone and looks up no symbolic links. The result starts with '/' and has no
// trailing slash except for the root itself: /a/./b//../c becomes /a/c, and ".." at the root stays
// there. The keys of dirs_ have this form, so paths must pass through here before they are
// compared with them.
std::string normalise(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string p = path.substr(at, end - at);
        at = end + 1;
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(p);
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// A truncate can also lengthen the file, in which case the new part is zeros.
void apply_change(std::string* content, const FileChange& ch) {
    if (ch.truncate) {
        content->resize(static_cast<size_t>(ch.offset), '\0');
        return;
    }
    size_t off = static_cast<size_t>(ch.offset);
    // Growing first is required, because replace throws when the offset lies past the end. Writing
    // 3 bytes at offset 5 of a 2-byte file makes it 8 bytes long, with zeros at 2 to 4 as the gap.
    if (content->size() < off + ch.data.size()) content->resize(off + ch.data.size(), '\0');
    content->replace(off, ch.data.size(), ch.data);
}

// A negative id takes the name away. All pairs in one EntryChange are applied together, which is
// how a rename within a directory stays indivisible.
void apply_entries(std::map<std::string, int>* entries, const EntryChange& ch) {
    for (const auto& [name, id] : ch.set) {
        if (id < 0) {
            entries->erase(name);
        } else {
            (*entries)[name] = id;
        }
    }
}

// Matches whole names between '|' signs, so a flag whose name is merely part of a longer one is
// not found. For O_APPEND in O_WRONLY|O_APPEND the match is at 9, after a '|', and ends at 17, the
// string's length.
bool has_flag(const std::string& flags, const char* flag) {
    size_t at = 0, n = strlen(flag);
    while ((at = flags.find(flag, at)) != std::string::npos) {
        bool start = at == 0 || flags[at - 1] == '|';
        bool end = at + n == flags.size() || flags[at + n] == '|';
        if (start && end) return true;
        at += n;
    }
    return false;
}

} // namespace

// File ids are mixed in, so two disks with equal names and contents but different ids hash
// differently. A file that no entry names has no effect.
uint64_t Disk::hash() const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const std::string& s) {
        for (unsigned char c : s)
            h = (h ^ c) * 1099511628211ull;
        // The 0xff byte and the length mark where each string ends; without them "ab" then "c"
        // would mix the same as "a" then "bc".
        h = (h ^ 0xff) * 1099511628211ull;
        std::string len = std::to_string(s.size());
        for (unsigned char c : len)
            h = (h ^ c) * 1099511628211ull;
    };
    for (const auto& [dir, names] : entries) {
        mix(dir);
        for (const auto& [name, id] : names) {
            mix(name);
            auto f = files.find(id);
            // A name whose file has no contents recorded gets a marker, which keeps it distinct
            // from an empty file.
            mix(f == files.end() ? std::string("\x01missing") : f->second);
            // Which names share a file matters too (a link).
            mix(std::to_string(id));
        }
    }
    return h;
}

// Shows just the last part of each directory's path, so two directories with the same last part
// look alike here. A file with no contents recorded prints as 0 bytes, which hash tells apart but
// this text does not.
std::string Disk::describe() const {
    std::string s;
    for (const auto& [dir, names] : entries) {
        size_t slash = dir.rfind('/');
        std::string short_dir = slash == std::string::npos ? dir : dir.substr(slash + 1);
        for (const auto& [name, id] : names) {
            auto f = files.find(id);
            std::string content = f == files.end() ? "" : f->second;
            s += "    " + short_dir + "/" + name + " (#" + std::to_string(id) + ", " +
                 std::to_string(content.size()) + " bytes): \"" + escaped(content) + "\"\n";
        }
    }
    return s;
}

// Takes three forms: a descriptor with its path, a quoted string, or bare text. 3</tmp/a> has '<'
// at 1 and length 9, so the 6 characters from position 2 are taken: /tmp/a.
std::string decode_string(const std::string& raw) {
    std::string s = raw;
    size_t lt = s.find('<');
    if (!s.empty() && s[0] != '"' && lt != std::string::npos && s.back() == '>')
        return unescape(s.substr(lt + 1, s.size() - lt - 2));
    if (s.size() >= 2 && s[0] == '"') {
        // Searching from the back drops whatever follows the closing quote, such as the "..."
        // strace adds to a string it cut short. Write data in that form is refused by apply before
        // it gets here.
        size_t end = s.rfind('"');
        return unescape(s.substr(1, end - 1));
    }
    return unescape(s);
}

// Reads a descriptor argument or result such as 3, 3</tmp/a> or AT_FDCWD. The path comes back
// empty when strace printed none; when the text is no descriptor, false is returned and neither
// output is touched.
bool decode_fd(const std::string& raw, int* fd, std::string* path) {
    size_t lt = raw.find('<');
    std::string num = lt == std::string::npos ? raw : raw.substr(0, lt);
    if (num == "AT_FDCWD") {
        *fd = AT_FDCWD;
    } else if (!num.empty() && (isdigit(static_cast<unsigned char>(num[0])) || num[0] == '-')) {
        *fd = atoi(num.c_str());
    } else {
        return false;
    }
    path->clear();
    if (lt != std::string::npos && raw.back() == '>')
        *path = unescape(raw.substr(lt + 1, raw.size() - lt - 2));
    return true;
}

std::vector<Call> parse_record(const std::string& log) {
    std::vector<Call> calls;
    // With several processes strace may break off one call to print another's, so the first half
    // waits under its pid until the "resumed" line arrives.
    std::map<int, std::string> unfinished; // pid -> the line so far
    for (std::string& line : lines_of(log)) {
        int pid = 0;
        size_t i = 0;
        while (i < line.size() && isdigit(static_cast<unsigned char>(line[i])))
            i++;
        // A leading number counts as a pid only when a space follows; a log without pids puts all
        // its calls under pid 0.
        if (i > 0 && i < line.size() && line[i] == ' ') {
            pid = atoi(line.substr(0, i).c_str());
            line = line.substr(i + 1);
            while (!line.empty() && line[0] == ' ')
                line.erase(0, 1);
        }
        // Lines starting with +++ report a process ending and those with --- a signal; neither is
        // a call.
        if (line.empty() || line.compare(0, 3, "+++") == 0 || line.compare(0, 3, "---") == 0)
            continue;
        size_t unf = line.find(" <unfinished ...>");
        if (unf != std::string::npos) {
            unfinished[pid] = line.substr(0, unf);
            continue;
        }
        if (line.compare(0, 4, "<...") == 0) {
            size_t resumed = line.find(" resumed>");
            if (resumed == std::string::npos) continue;
            // The 9 is the length of " resumed>". The joined line takes the place of the resumed
            // one, so calls come out in the order in which they finished, not in which they began.
            line = unfinished[pid] + line.substr(resumed + 9);
            unfinished.erase(pid);
        }
        size_t paren = line.find('(');
        if (paren == std::string::npos) continue;
        size_t close = close_paren(line, paren);
        if (close == std::string::npos) continue;
        Call c;
        c.pid = pid;
        c.line = line;
        c.name = line.substr(0, paren);
        c.args = split_args(line.substr(paren + 1, close - paren - 1));
        // The search starts after the argument list, so "= " inside written data is not taken for
        // the result.
        size_t eq = line.find("= ", close);
        c.result = eq == std::string::npos ? "?" : line.substr(eq + 2);
        c.injected = c.result.find("(INJECTED)") != std::string::npos;
        // An unknown result, "?", becomes -1 and is then treated by apply like a failed call.
        // Otherwise atoll stops at the first character that is not part of the number: 3</tmp/x>
        // gives 3.
        c.value = c.result.empty() || c.result[0] == '?' ? -1 : atoll(c.result.c_str());
        calls.push_back(c);
    }
    return calls;
}

Model::Model(const Disk& snapshot, std::vector<std::string> dirs, std::string cwd, int first_id)
    : cwd_(std::move(cwd)), next_id_(first_id) {
    // The snapshot is looked up under the directory's spelling as given, while the model keeps the
    // normalised one. What the snapshot holds counts as already flushed, so the pending lists
    // start empty.
    for (const std::string& d : dirs) {
        DirState& ds = dirs_[normalise(d)];
        auto e = snapshot.entries.find(d);
        if (e != snapshot.entries.end()) ds.durable = ds.current = e->second;
    }
    for (const auto& [id, content] : snapshot.files) {
        files_[id].durable = files_[id].current = content;
        // Keeps new ids clear of those in the snapshot: with a first id of 5 and files 2 and 7,
        // the next new file is 8.
        next_id_ = std::max(next_id_, id + 1);
    }
}

bool Model::followed_dir(const std::string& path) const {
    return dirs_.count(path) != 0;
}

// An absolute path ignores dir_arg. A relative one starts from the path strace printed for the
// directory descriptor, or from cwd_ when it printed none.
std::string Model::resolve(const std::string& dir_arg, const std::string& path_arg) const {
    std::string path = decode_string(path_arg);
    if (!path.empty() && path[0] == '/') return normalise(path);
    std::string base = cwd_;
    int fd = 0;
    std::string fd_path;
    if (!dir_arg.empty() && decode_fd(dir_arg, &fd, &fd_path) && !fd_path.empty()) base = fd_path;
    return normalise(base + "/" + path);
}

// True only for a name directly inside a followed directory, so files in its subdirectories are
// not followed. dir and name may be filled in even when the answer is false.
bool Model::entry_of(const std::string& path, std::string* dir, std::string* name) const {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
    return followed_dir(*dir) && !name->empty();
}

// The pending list and the current contents must change together: replaying pending over durable
// has to give current, and crash_states depends on that.
void Model::change_file(int id, const FileChange& ch) {
    FileState& f = files_[id];
    f.pending.push_back(ch);
    apply_change(&f.current, ch);
}

void Model::change_dir(const std::string& dir, const EntryChange& ch) {
    DirState& d = dirs_[dir];
    d.pending.push_back(ch);
    apply_entries(&d.current, ch);
}

// After the removal the whole directory is taken as flushed, including earlier entry changes that
// were still pending. Pending changes to file contents are left alone.
void Model::host_removes(const std::string& dir, const std::string& name) {
    change_dir(dir, EntryChange{{{name, -1}}});
    DirState& d = dirs_[dir];
    d.durable = d.current;
    d.pending.clear();
}

// Returns false, with the reason in *problem, when the call would leave the model out of step with
// the disk. True also covers calls that have nothing to do with followed files.
bool Model::apply(const Call& c, std::string* problem) {
    if (c.injected) return true; // strace made the call not happen
    std::vector<std::string> a = c.args;
    // Padding to six lets the code below index arguments directly; an argument absent from the
    // record reads as an empty string.
    a.resize(std::max<size_t>(a.size(), 6));
    auto fail = [&](const std::string& why) {
        *problem = why + ": " + c.line.substr(0, 400);
        return false;
    };
    // Gives null when the argument is no descriptor or when this pid has no recorded open for it;
    // callers mostly take that as a file outside the model.
    auto open_of = [&](size_t arg) -> Open* {
        if (arg >= a.size()) return nullptr;
        int fd = 0;
        std::string path;
        if (!decode_fd(a[arg], &fd, &path)) return nullptr;
        auto p = fds_.find(c.pid);
        if (p == fds_.end()) return nullptr;
        auto o = p->second.find(fd);
        return o == p->second.end() ? nullptr : &o->second;
    };
    const std::string& n = c.name;
    // Comes before the test for failure because Linux releases the descriptor even when close
    // reports an error such as EIO.
    if (n == "close") {
        int fd = 0;
        std::string path;
        if (!a.empty() && decode_fd(a[0], &fd, &path)) fds_[c.pid].erase(fd);
        return true;
    }
    if (c.value < 0) return true; // failed: nothing changed
    if (n == "open" || n == "openat" || n == "creat") {
        size_t p = n == "openat" ? 1 : 0;
        if (a.size() <= p) return fail("an open the model cannot read");
        std::string flags = n == "creat"       ? "O_WRONLY|O_CREAT|O_TRUNC"
                            : a.size() > p + 1 ? a[p + 1]
                                               : "";
        std::string path = resolve(n == "openat" ? a[0] : "", a[p]);
        int fd = 0;
        std::string shown;
        // The path strace printed with the returned descriptor wins over the one worked out from
        // the arguments, since it is the file the kernel really opened, with symbolic links
        // resolved.
        if (decode_fd(c.result, &fd, &shown) && !shown.empty()) path = normalise(shown);
        fd = static_cast<int>(c.value);
        Open o;
        std::string dir, name;
        // An opened directory is remembered so that a later fsync on its descriptor can flush its
        // entries.
        if (followed_dir(path)) {
            o.dir = path;
        } else if (entry_of(path, &dir, &name)) {
            DirState& d = dirs_[dir];
            auto e = d.current.find(name);
            bool writes = has_flag(flags, "O_WRONLY") || has_flag(flags, "O_RDWR");
            if (e != d.current.end()) {
                o.file = e->second;
                // Truncation on open is an unflushed change like any other, so a crash may still
                // bring back the old contents.
                if (has_flag(flags, "O_TRUNC") && writes) change_file(o.file, {true, 0, ""});
            } else if (has_flag(flags, "O_CREAT")) {
                // A new file's contents and its name are pending in separate lists: a crash can
                // keep the name and lose the bytes, or lose the name of a file that was itself
                // flushed.
                o.file = next_id_++;
                files_[o.file] = FileState{};
                change_dir(dir, EntryChange{{{name, o.file}}});
            } else {
                // The open succeeded on the real disk, so a name missing here means that the model
                // has already drifted from it.
                return fail("opened a file the model does not know");
            }
            o.append = has_flag(flags, "O_APPEND");
        }
        // Opens outside the followed directories are recorded too, so that a reused descriptor
        // number stops pointing at the file it meant before.
        fds_[c.pid][fd] = o;
        return true;
    }
    // Comparing the first 7 characters takes in F_DUPFD_CLOEXEC as well. In each of these calls
    // the result is the new descriptor.
    if (n == "dup" || n == "dup2" || n == "dup3" ||
        (n == "fcntl" && a.size() > 1 && a[1].compare(0, 7, "F_DUPFD") == 0)) {
        Open* o = open_of(0);
        if (o) fds_[c.pid][static_cast<int>(c.value)] = *o;
        return true;
    }
    if (n == "fcntl") {
        // Locks and flags change no bytes; only O_APPEND taken away moves where writes go.
        Open* o = open_of(0);
        if (o && a.size() > 2 && a[1] == "F_SETFL") o->append = has_flag(a[2], "O_APPEND");
        return true;
    }
    if (n == "lseek") {
        Open* o = open_of(0);
        // lseek returns the resulting absolute position, so the arguments need no reading.
        if (o) o->offset = c.value;
        return true;
    }
    if (n == "write" || n == "pwrite64") {
        Open* o = open_of(0);
        if (!o || o->file < 0 || c.value == 0) return true;
        // A string that strace cut short ends in "..." and not in a quote. Replaying it would lose
        // bytes, so it is refused.
        if (a.size() < 2 || a[1].size() < 2 || a[1].back() != '"')
            return fail("a write whose data the record does not hold whole");
        std::string data = decode_string(a[1]);
        if (data.size() < static_cast<size_t>(c.value)) return fail("a write longer than its data");
        // The result says how many bytes were really written: 10 bytes of data with a result of 4
        // leave only the first 4.
        data.resize(static_cast<size_t>(c.value));
        int64_t offset = o->offset;
        if (n == "pwrite64") {
            if (a.size() < 4) return fail("a pwrite without its offset");
            offset = atoll(a[3].c_str());
        } else if (o->append) {
            // An append goes to the end of the current contents, unflushed writes included,
            // whatever the descriptor's offset was.
            offset = static_cast<int64_t>(files_[o->file].current.size());
        }
        change_file(o->file, {false, offset, data});
        // pwrite64 leaves the descriptor's offset where it was.
        if (n == "write") o->offset = offset + c.value;
        return true;
    }
    if (n == "ftruncate" || n == "truncate") {
        // An id of -1 stands for a file outside the model, whose truncation is ignored.
        int id = -1;
        if (n == "ftruncate") {
            Open* o = open_of(0);
            id = o ? o->file : -1;
        } else {
            std::string dir, name;
            std::string path = resolve("", a.empty() ? "" : a[0]);
            if (entry_of(path, &dir, &name)) {
                auto e = dirs_[dir].current.find(name);
                if (e == dirs_[dir].current.end()) return fail("truncated a file not there");
                id = e->second;
            }
        }
        if (id >= 0 && a.size() > 1) change_file(id, {true, atoll(a[1].c_str()), ""});
        return true;
    }
    // Flushing a file makes its contents durable but not its name: the directory's pending entries
    // stay pending until the directory itself is flushed. fdatasync is treated the same as fsync.
    if (n == "fsync" || n == "fdatasync") {
        Open* o = open_of(0);
        if (!o) return true;
        if (o->file >= 0) {
            FileState& f = files_[o->file];
            f.durable = f.current;
            f.pending.clear();
        } else if (!o->dir.empty()) {
            DirState& d = dirs_[o->dir];
            d.durable = d.current;
            d.pending.clear();
        }
        return true;
    }
    // Flushes all followed files and directories; for syncfs the descriptor is not looked at.
    if (n == "sync" || n == "syncfs") {
        for (auto& [id, f] : files_) {
            f.durable = f.current;
            f.pending.clear();
        }
        for (auto& [path, d] : dirs_) {
            d.durable = d.current;
            d.pending.clear();
        }
        return true;
    }
    if (n == "rename" || n == "renameat" || n == "renameat2" || n == "link" || n == "linkat") {
        bool two = n == "rename" || n == "link";
        if (a.size() < (two ? 2u : 4u)) return fail("a rename the model cannot read");
        std::string from = two ? resolve("", a[0]) : resolve(a[0], a[1]);
        std::string to = two ? resolve("", a[1]) : resolve(a[2], a[3]);
        if (n == "renameat2" && a.size() > 4 && a[4].find("RENAME_EXCHANGE") != std::string::npos)
            return fail("an exchange the model does not follow");
        std::string fd_dir, fname, td_dir, tname;
        bool from_in = entry_of(from, &fd_dir, &fname);
        bool to_in = entry_of(to, &td_dir, &tname);
        if (followed_dir(from) || followed_dir(to)) return fail("a followed directory moved");
        if (!from_in && !to_in) return true;
        // The model has never seen that file's contents, so it could not say what the name now
        // refers to.
        if (!from_in) return fail("a file from outside moved into a followed directory");
        auto e = dirs_[fd_dir].current.find(fname);
        if (e == dirs_[fd_dir].current.end()) return fail("moved a file the model does not know");
        int id = e->second;
        bool link = n == "link" || n == "linkat";
        if (from == to) return true;
        if (to_in && td_dir == fd_dir) {
            // One change carries both halves of a rename: moving a, file 4, to b gives {b: 4, a:
            // -1}, so a crash shows either both or neither. For a link only the new name is set.
            EntryChange ch{{{tname, id}}};
            if (!link) ch.set.push_back({fname, -1});
            change_dir(fd_dir, ch);
            return true;
        }
        // Across directories the halves go into two separate lists, so a crash may leave the file
        // under both names or under neither. When the target is outside, only the removal is
        // recorded.
        if (!link) change_dir(fd_dir, EntryChange{{{fname, -1}}});
        if (to_in) change_dir(td_dir, EntryChange{{{tname, id}}});
        return true;
    }
    if (n == "unlink" || n == "unlinkat" || n == "rmdir") {
        bool at = n == "unlinkat";
        std::string path = at ? resolve(a[0], a.size() > 1 ? a[1] : "") : resolve("", a[0]);
        bool dir_removal =
            n == "rmdir" || (at && a.size() > 2 && a[2].find("AT_REMOVEDIR") != std::string::npos);
        std::string dir, name;
        if (followed_dir(path)) return fail("a followed directory removed");
        if (!entry_of(path, &dir, &name)) return true;
        if (dir_removal) return fail("a directory removed in a followed directory");
        // Only the name goes. The file's state stays in files_, since an open descriptor may still
        // write to it and a crash may undo the removal.
        change_dir(dir, EntryChange{{{name, -1}}});
        return true;
    }
    if (n == "mkdir" || n == "mkdirat") {
        std::string path = n == "mkdirat" ? resolve(a[0], a[1]) : resolve("", a[0]);
        std::string dir, name;
        // Entries stand for files with contents, so the model has no way to hold a subdirectory.
        if (entry_of(path, &dir, &name)) return fail("a directory made in a followed directory");
        return true;
    }
    // Relative paths are resolved against the cwd_ given at construction, so after a change of
    // directory they would land in the wrong place.
    if (n == "chdir" || n == "fchdir") return fail("the working directory changed");
    // writev, fallocate, copy_file_range and the like: fine elsewhere, not on a followed file.
    Open* o = open_of(0);
    if (o && (o->file >= 0 || !o->dir.empty())) return fail("a call the model does not follow");
    if (n == "copy_file_range" || n == "sendfile") {
        // sendfile takes its output descriptor first, copy_file_range takes it third.
        Open* out = open_of(n == "sendfile" ? 0 : 2);
        if (out && out->file >= 0) return fail("a copy into a followed file");
    }
    return true;
}

// Contains just the files that have a name now; one that was unlinked but is still open is left
// out.
Disk Model::now() const {
    Disk d;
    for (const auto& [path, ds] : dirs_) {
        d.entries[path] = ds.current;
        for (const auto& [name, id] : ds.current)
            d.files[id] = files_.at(id).current;
    }
    return d;
}

// Within one list changes survive in order, so a later one is never kept without those before it.
// Separate lists are independent, so a newer write to one file may survive while an older one to
// another is lost.
std::vector<Disk> Model::crash_states(size_t cap, uint64_t* total, Keep mode) const {
    // A choice for a file's list: how many of its unflushed changes are kept, and how the last
    // of them is kept (0 whole; -1 as zeros; n > 0 its first n bytes).
    struct Choice {
        size_t kept;
        long cut;
    };
    // The lists that have an unflushed part, and how many choices each has.
    std::vector<std::pair<int, std::string>> lists; // file id, or -1 with a directory
    std::vector<size_t> radix;
    std::map<int, std::vector<Choice>> choices;
    for (const auto& [id, f] : files_)
        if (!f.pending.empty()) {
            lists.push_back({id, ""});
            // The whole prefixes come first, so choice k up to pending.size() means "the first k,
            // whole"; full below relies on that order. Two pending 4-byte writes give 3 such
            // choices, and cuts at 1, 2 and 3 bytes of either write add 6 more.
            std::vector<Choice>& c = choices[id];
            for (size_t k = 0; k <= f.pending.size(); k++)
                c.push_back({k, 0});
            for (size_t k = 1; k <= f.pending.size() && mode != Keep::WHOLE; k++) {
                const FileChange& ch = f.pending[k - 1];
                size_t len = ch.data.size();
                // A truncate has no bytes to tear and an empty write nothing to cut.
                if (ch.truncate || len == 0) continue;
                if (mode == Keep::ZERO) {
                    c.push_back({k, -1});
                    continue;
                }
                // The set removes repeats and the test below drops cuts that keep nothing or
                // everything: length 10 gives 1, 5 and 9, length 2 gives just 1, and length 1
                // gives none.
                std::set<size_t> cuts = {1, len / 2, len - 1};
                for (size_t cut : cuts)
                    if (cut > 0 && cut < len) c.push_back({k, static_cast<long>(cut)});
            }
            radix.push_back(c.size());
        }
    for (const auto& [path, d] : dirs_)
        if (!d.pending.empty()) {
            lists.push_back({-1, path});
            // Directory changes are kept whole or not at all, so there is one choice for each
            // prefix, the empty one included.
            radix.push_back(d.pending.size() + 1);
        }
    // Once the product exceeds 2^40 no more factors are applied, so *total is then a lower bound.
    uint64_t count = 1;
    for (size_t r : radix)
        count = count > (1ull << 40) ? count : count * r;
    *total = count;

    // keep holds one choice index per entry of lists, in the same order. Each disk starts from the
    // durable state, and the chosen prefixes are replayed over it.
    auto build = [&](const std::vector<size_t>& keep) {
        Disk disk;
        std::map<int, std::string> contents;
        for (const auto& [id, f] : files_)
            contents[id] = f.durable;
        for (const auto& [path, d] : dirs_)
            disk.entries[path] = d.durable;
        for (size_t i = 0; i < lists.size(); i++) {
            if (lists[i].first >= 0) {
                const FileState& f = files_.at(lists[i].first);
                Choice c = choices.at(lists[i].first)[keep[i]];
                std::string& content = contents[lists[i].first];
                for (size_t k = 0; k < c.kept; k++) {
                    // A copy, because a cut shortens the data and the model's own list must stay
                    // intact.
                    FileChange ch = f.pending[k];
                    if (k + 1 == c.kept && c.cut > 0) ch.data.resize(static_cast<size_t>(c.cut));
                    if (k + 1 == c.kept && c.cut < 0) {
                        // The new size without the bytes: zeros past the old end only.
                        size_t end = static_cast<size_t>(ch.offset) + ch.data.size();
                        // With 3 old bytes and 4 written at offset 2, the end is 6: bytes 3 to 5
                        // become zeros and byte 2 keeps its old value.
                        if (content.size() < end) content.resize(end, '\0');
                        continue;
                    }
                    apply_change(&content, ch);
                }
            } else {
                const DirState& d = dirs_.at(lists[i].second);
                for (size_t k = 0; k < keep[i]; k++)
                    apply_entries(&disk.entries[lists[i].second], d.pending[k]);
            }
        }
        // Contents are attached last, once it is known which names survived. A new file whose name
        // was kept but whose writes were not appears as an empty file.
        for (const auto& [path, names] : disk.entries)
            for (const auto& [name, id] : names)
                disk.files[id] = contents[id];
        return disk;
    };

    // The choice that keeps all of a list, whole.
    std::vector<size_t> full;
    // For a file the last index would be one of the cuts whenever there are any, so its number of
    // pending changes is used instead.
    for (size_t i = 0; i < lists.size(); i++)
        full.push_back(lists[i].first >= 0 ? files_.at(lists[i].first).pending.size()
                                           : radix[i] - 1);
    std::vector<Disk> states;
    if (count <= cap) {
        // Counts through all combinations like an odometer with the first list turning fastest:
        // radixes 3 and 2 give 00, 10, 20, 01, 11, 21. With nothing pending the loop still yields
        // one state, the durable one.
        std::vector<size_t> keep(lists.size(), 0);
        while (true) {
            states.push_back(build(keep));
            size_t i = 0;
            while (i < keep.size() && ++keep[i] == radix[i])
                keep[i++] = 0;
            if (i == keep.size()) break;
        }
        return states;
    }
    // Too many to try all: each list at none or all of its unflushed part, and each list alone
    // at each of its prefixes with the others at none or at all.
    std::vector<size_t> keep(lists.size(), 0);
    // At most 12 lists take part, which limits this pass to 4096 states; any further lists stay at
    // none here and vary only in the next pass.
    for (uint64_t mask = 0; mask < (1ull << std::min<size_t>(lists.size(), 12)); mask++) {
        for (size_t i = 0; i < lists.size(); i++)
            keep[i] = i < 12 && (mask >> i & 1) ? full[i] : 0;
        states.push_back(build(keep));
    }
    for (size_t i = 0; i < lists.size(); i++)
        for (size_t k = 1; k < radix[i]; k++)
            for (size_t all = 0; all < 2; all++) {
                for (size_t j = 0; j < lists.size(); j++)
                    keep[j] = all ? full[j] : 0;
                // Here k runs over the cuts as well as the whole prefixes. Some states repeat
                // those of the first pass, such as one list at full with the others at none, and
                // duplicates are not removed.
                keep[i] = k;
                states.push_back(build(keep));
            }
    // The cap drops states from the end, so the all-or-none combinations are the last to be lost.
    if (states.size() > cap) states.resize(cap);
    return states;
}

// --- the real board ---------------------------------------------------------------------------

namespace {

bool list_dir(const std::string& dir, std::vector<std::string>* names) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    closedir(d);
    // adopt compares this list directly with the model's names, which come out of a map in sorted
    // order, while readdir promises no order.
    std::sort(names->begin(), names->end());
    return true;
}

bool read_all(const std::string& path, std::string* out) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so contents from outside the directory
    // are not read by mistake.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
}

// With create the file must not exist yet; without it the file must, and it is emptied and
// rewritten in place. That keeps its inode, which ids_ needs in order to recognise the file later.
// A short write counts as failure, and so does an error from close.
bool write_all(const std::string& path, const std::string& bytes, bool create) {
    int fd =
        ::open(path.c_str(),
               O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

} // namespace

// An existing keep_dir is fine, as the result of mkdir is not checked. It must be on the same
// filesystem as the directories, because materialise moves files in and out with rename.
Board::Board(std::vector<std::string> dirs, std::string keep_dir)
    : dirs_(std::move(dirs)), keep_dir_(std::move(keep_dir)) {
    ::mkdir(keep_dir_.c_str(), 0755);
}

// An inode number can be reused once its file is gone, so the birth time in nanoseconds is added
// to tell the new file from the old. Birth is 0 where the filesystem does not report it. A
// symbolic link is examined itself, not its target, and so counts as not regular.
std::pair<uint64_t, int64_t> Board::identity(const std::string& path, bool* regular) const {
    struct statx st;
    *regular = false;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME | STATX_TYPE,
              &st) != 0)
        return {0, 0};
    *regular = S_ISREG(st.stx_mode);
    int64_t birth =
        (st.stx_mask & STATX_BTIME)
            ? static_cast<int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec
            : 0;
    return {st.stx_ino, birth};
}

std::string Board::kept(int id) const {
    return keep_dir_ + "/" + std::to_string(id);
}

// Problems are appended and reading goes on, so one call can report several. Anything that is not
// a regular file is left out of the result.
Disk Board::read(std::string* problem) {
    Disk disk;
    for (const std::string& dir : dirs_) {
        std::vector<std::string> names;
        list_dir(dir, &names);
        auto& entries = disk.entries[dir];
        for (const std::string& name : names) {
            std::string path = dir + "/" + name;
            bool regular = false;
            auto key = identity(path, &regular);
            if (!regular) {
                *problem += path + " is not a regular file; ";
                continue;
            }
            // Hard links share an identity and so get the same id, as does a file that an earlier
            // call has already seen.
            auto known = ids_.find(key);
            int id = known != ids_.end() ? known->second : next_id++;
            ids_[key] = id;
            entries[name] = id;
            if (!read_all(path, &disk.files[id])) *problem += path + " could not be read; ";
        }
    }
    return disk;
}

// Checks that the real directories match the model, then records the model's ids for the real
// inodes, which is how files created by the traced program become known. Mismatches are collected
// and do not stop the pass.
bool Board::adopt(const Disk& model_now, std::string* problem) {
    bool ok = true;
    for (const std::string& dir : dirs_) {
        std::vector<std::string> names;
        list_dir(dir, &names);
        // at throws for an unknown directory. Model::now uses normalised paths as keys, so dirs_
        // must be spelt that way too.
        const auto& expected = model_now.entries.at(dir);
        std::vector<std::string> model_names;
        for (const auto& [name, id] : expected)
            model_names.push_back(name);
        if (names != model_names) {
            std::string real, model;
            for (const std::string& s : names)
                real += " " + s;
            for (const std::string& s : model_names)
                model += " " + s;
            *problem += dir + " holds" + real + " but the model has" + model + "; ";
            ok = false;
            continue;
        }
        for (const auto& [name, id] : expected) {
            std::string path = dir + "/" + name, bytes;
            bool regular = false;
            auto key = identity(path, &regular);
            if (!regular || !read_all(path, &bytes)) {
                *problem += path + " could not be read; ";
                ok = false;
                continue;
            }
            if (bytes != model_now.files.at(id)) {
                *problem += path + " holds \"" + escaped(bytes) + "\" but the model has \"" +
                            escaped(model_now.files.at(id)) + "\"; ";
                ok = false;
            }
            auto known = ids_.find(key);
            // Equal bytes are not enough: an inode already known under another id means that the
            // model and the disk disagree about which file this name refers to.
            if (known != ids_.end() && known->second != id) {
                *problem += path + " is file #" + std::to_string(known->second) +
                            " but the model has #" + std::to_string(id) + "; ";
                ok = false;
            }
            ids_[key] = id;
        }
    }
    return ok;
}

// On failure it returns at once, which leaves the directories partly cleared or partly filled.
bool Board::materialise(const Disk& state, std::string* problem) {
    // Everything off the board: known files into keeping (one name each), the rest removed.
    for (const std::string& dir : dirs_) {
        std::vector<std::string> names;
        list_dir(dir, &names);
        for (const std::string& name : names) {
            std::string path = dir + "/" + name;
            bool regular = false;
            auto key = identity(path, &regular);
            auto known = ids_.find(key);
            // The first name found for a known file moves it into keeping under its id. A second
            // hard link finds that place taken and is simply unlinked, since the inode survives in
            // keeping.
            if (known != ids_.end() && regular && access(kept(known->second).c_str(), F_OK) != 0) {
                if (::rename(path.c_str(), kept(known->second).c_str()) != 0) {
                    *problem += "could not keep " + path + "; ";
                    return false;
                }
            } else if (::unlink(path.c_str()) != 0) {
                *problem += "could not remove " + path + "; ";
                return false;
            }
        }
    }
    // Then each file of the state with its contents, under each of its names.
    std::map<int, std::string> first_name;
    for (const auto& [dir, names] : state.entries)
        for (const auto& [name, id] : names) {
            std::string path = dir + "/" + name;
            auto first = first_name.find(id);
            // Later names of the same id become hard links to the first, so that sharing on the
            // board matches the state.
            if (first != first_name.end()) {
                if (::link(first->second.c_str(), path.c_str()) != 0) {
                    *problem += "could not link " + path + "; ";
                    return false;
                }
                continue;
            }
            const std::string& bytes = state.files.at(id);
            bool known = access(kept(id).c_str(), F_OK) == 0;
            // A kept file is rewritten in place, so its inode, and with it its id, stays the same
            // from one state to the next. Kept files that this state does not use remain there for
            // a later one.
            if (!write_all(kept(id), bytes, !known)) {
                *problem += "could not write " + kept(id) + "; ";
                return false;
            }
            if (!known) {
                bool regular = false;
                // Recorded before the move, which is sound because rename changes neither the
                // inode nor the birth time.
                ids_[identity(kept(id), &regular)] = id;
            }
            if (::rename(kept(id).c_str(), path.c_str()) != 0) {
                *problem += "could not place " + path + "; ";
                return false;
            }
            first_name[id] = path;
        }
    return true;
}

} // namespace crash
