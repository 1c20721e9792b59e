// What the disk may hold after a power cut, built from a record of a program's file calls.
//
// strace records every call that changes a file or a directory entry (with -y, -xx and whole
// buffers, so each descriptor's path and every byte written are in the record). The model replays
// the record over a snapshot of the directories it is told to follow: each file is a list of
// changes (write, truncation) and each directory a list of entry changes (create, link, unlink,
// rename; a rename between two directories is a change in each), of which only the part before
// the last successful fsync or fdatasync of that file or directory is sure to be on the disk. A
// power cut may keep any prefix of each list's unflushed part, independently of the other lists.
// Calls that strace injected did not happen. Nothing here knows the names of the program's files:
// everything in the followed directories is modelled alike.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace crash {

// Files by an id of the model (not an inode number); directories by their path.
struct Disk {
    std::map<int, std::string> files;                          // id -> contents
    std::map<std::string, std::map<std::string, int>> entries; // dir -> name -> id
    bool operator==(const Disk&) const = default;
    uint64_t hash() const;
    std::string describe() const; // names and contents, for a failure message
};

struct FileChange {
    bool truncate = false;
    int64_t offset = 0; // of a write; the new size of a truncation
    std::string data;
};
struct EntryChange {
    std::vector<std::pair<std::string, int>> set; // name -> id, -1 removes the name
};

// One parsed line of the record.
struct Call {
    int pid = 0;
    std::string name;
    std::vector<std::string> args; // raw, as strace shows them
    std::string result;            // raw, after "= "
    bool injected = false;
    long long value = 0; // the result's number (-1 on an error)
    std::string line;
};
std::vector<Call> parse_record(const std::string& log);
// The bytes of a strace string argument ("\x41\x42"), or of a path after a descriptor (3<...>).
std::string decode_string(const std::string& raw);
// The descriptor number and the path strace shows for it ("5</a/b>" -> 5, "/a/b").
bool decode_fd(const std::string& raw, int* fd, std::string* path);

// The system calls the model follows, for strace's -e trace=.
extern const char* const TRACED_CALLS;

class Model {
  public:
    // dirs: the directories whose files are followed; cwd: the program's working directory.
    // New files get ids from first_id on.
    Model(const Disk& snapshot, std::vector<std::string> dirs, std::string cwd, int first_id);

    // Replays one call. false, with *problem set, when the model cannot follow it.
    bool apply(const Call& c, std::string* problem);
    // The host's part: the name removed and its directory flushed.
    void host_removes(const std::string& dir, const std::string& name);

    // What the program sees now (every change applied).
    Disk now() const;
    // How a file system may keep the last write it kept of a file's unflushed part:
    //   WHOLE  every kept write is whole (ext4's ordered writes);
    //   ZERO   also with the file's new size but not its bytes: what the write put past the
    //          file's end reads as zeros, what it put inside keeps the old bytes (XFS, ext4
    //          data=writeback);
    //   TORN   also cut short: only its first byte, its first half, or all but its last byte.
    enum class Keep { WHOLE, ZERO, TORN };
    // The states a power cut may leave now; at most cap of them (by a walk that keeps earlier
    // choices small first). *total receives how many there are.
    std::vector<Disk> crash_states(size_t cap, uint64_t* total, Keep keep = Keep::WHOLE) const;
    int next_id() const { return next_id_; }

  private:
    struct FileState {
        std::string durable;
        std::vector<FileChange> pending;
        std::string current;
    };
    struct DirState {
        std::map<std::string, int> durable;
        std::vector<EntryChange> pending;
        std::map<std::string, int> current;
    };
    struct Open {
        int file = -1;   // a followed file
        std::string dir; // a followed directory
        int64_t offset = 0;
        bool append = false;
    };
    bool followed_dir(const std::string& path) const;
    std::string resolve(const std::string& dir_arg, const std::string& path_arg) const;
    void change_file(int id, const FileChange& ch);
    void change_dir(const std::string& dir, const EntryChange& ch);
    bool entry_of(const std::string& path, std::string* dir, std::string* name) const;

    std::map<int, FileState> files_;
    std::map<std::string, DirState> dirs_;
    std::map<int, std::map<int, Open>> fds_; // pid -> descriptor -> what it is
    std::string cwd_;
    int next_id_ = 1;
};

// The followed directories of a real board, put into the state of a Disk. Each model file keeps
// the inode it had when it was last on the board (kept under another name in a directory of
// its own meanwhile), so that a state is materialised with the identity a power cut would
// leave: a program that tells a file by its inode number or birth time sees the same file.
class Board {
  public:
    Board(std::vector<std::string> dirs, std::string keep_dir);
    // Reads the directories as they are now, giving each inode an id (the same for its links).
    Disk read(std::string* problem);
    // After a run that model followed: the board must hold what the model says (else false with
    // *problem), and the inodes of new files are taken on.
    bool adopt(const Disk& model_now, std::string* problem);
    // Makes the directories hold exactly this state.
    bool materialise(const Disk& state, std::string* problem);
    int next_id = 1;

  private:
    std::string kept(int id) const;
    std::vector<std::string> dirs_;
    std::string keep_dir_;
    // (inode, birth time) -> model id, for every file kept alive; the birth time tells a reused
    // inode number from the file that had it.
    std::map<std::pair<uint64_t, int64_t>, int> ids_;
    std::pair<uint64_t, int64_t> identity(const std::string& path, bool* regular) const;
};

} // namespace crash
