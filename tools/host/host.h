// fenwold-host: the stand-in for the bulletin-board host, run locally by the sysop. It keeps a
// board's files as a host does (NODE.DAB, USER/NAME.DAT, the node directories), prepares a node
// for any DKIT door, starts it on the current terminal and applies MODUSER.DAT when it ends. It
// knows no door's own files: a door's sysop tool (Fenwold's is fenwold-admin) reads those.
//
// Everything it opens that the door also opens goes through the platform layer, so it follows
// the same sharing rules and record locks as every door on every node.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include <dkit/dkit.h>

struct termios;

constexpr int USER_NAME_LENGTH = 25;                     // name field of NAME.DAT
constexpr int USER_RECORD_LENGTH = USER_NAME_LENGTH + 2; // name, ETX filler, CR LF
constexpr int MAX_NODES = 255;                           // node numbers are 8-bit
constexpr int BOARD_TEXT_LENGTH = 40;                    // system and sysop names in XTRN.DAT
constexpr int PROGRAM_NAME_LENGTH = 40;    // the door's name in the list of external programs
constexpr int64_t MAX_CREDITS = INT32_MAX; // a door reads credits as 32 bits

// ---------------------------------------------------------------------------------------------
// Names the sysop types (names.cpp)

// 1 to max_len characters of printable text in the PC character set, typed in UTF-8: no control
// bytes, no blank at either end.
bool valid_name(const std::string& name, size_t max_len, const char* what);
// A new user's name: valid_name, and no DOOR_KEY_UNKNOWN in it.
bool valid_user_name(const std::string& name);

// ---------------------------------------------------------------------------------------------
// The board (board.cpp)

struct BoardConfig {
    std::string system_name = "Fenwold Test Board";
    std::string sysop_name = "The Sysop";
    std::string guru_name = "The Guru";
    int nodes = 0;
    std::string program; // the door's name in XTRN.DAT's list of programs; "" for its file name
};

// One user as the stand-in keeps them: the name lives in NAME.DAT as well, the rest only here.
struct HostUser {
    int number = 0;
    int64_t credits = 0;
    int access = 10;
    std::string term = "ansi"; // ansi, mono or plain
    int rows = 24;
    std::string name;
};

struct Board {
    std::string root; // absolute, no trailing slash
    BoardConfig config;
    std::string ctrl_dir() const { return root + "/ctrl/"; }
    std::string data_dir() const { return root + "/data/"; }
    std::string door_dir() const { return root + "/door/"; }
    std::string node_dir(int node) const { return root + "/node" + std::to_string(node) + "/"; }
    std::string host_dir() const { return root + "/host/"; }
    std::string node_file() const { return ctrl_dir() + "NODE.DAB"; }
    std::string name_file() const { return data_dir() + "USER/NAME.DAT"; }
    std::string users_file() const { return host_dir() + "users.txt"; }
    std::string config_file() const { return host_dir() + "board.txt"; }
    std::string memory_file(int node) const {
        return host_dir() + "node" + std::to_string(node) + ".mem";
    }
};

// The root of a board given on the command line, made absolute. Refuses paths the door's DOS
// view of paths cannot carry (a backslash would become a directory separator).
bool board_path(const std::string& given, std::string* root);
bool board_open(const std::string& given, Board* board);
bool config_save(const Board& board);

// Opens through the platform with the board's sharing rules, retrying for a few seconds while
// another program holds the file. -1 after a message when it stays refused or fails.
int open_shared(const std::string& path, int access, bool exclusive);
bool read_whole(int fd, std::string* out);
bool rewrite_whole(int fd, const std::string& bytes);

bool users_read(const Board& board, std::vector<HostUser>* users);
// The last credit change applied on each node, kept in users.txt with the credits it changed:
// node number -> the token of the run whose MODUSER.DAT it was (see moduser_apply.cpp).
using AppliedChanges = std::vector<std::pair<int, std::string>>;
// As users_update, with the applied changes to read and change under the same hold.
bool users_update_with(const Board& board,
                       const std::function<bool(std::vector<HostUser>&, AppliedChanges&)>& change);
// Reads the users under an exclusive hold, lets change edit them, and writes them back when it
// returns true. The hold lasts from the read to the write; the change goes through a whole copy
// (users.txt.new, see board.cpp), so that a stop leaves the list as it was or as it became.
bool users_update(const Board& board, const std::function<bool(std::vector<HostUser>&)>& change);
// Names as the door compares them: ASCII letters without regard to case, other bytes exactly.
bool same_name(const std::string& a, const std::string& b);
const HostUser* find_user(const std::vector<HostUser>& users, const std::string& number_or_name);

// taken (when not null) tells a name already in the directory from a failure of the file.
bool name_file_append(const Board& board, const std::string& name, int* number,
                      bool* taken = nullptr);
int name_file_count(const Board& board); // -1 when unreadable
// The user directory as the door reads it: entry k-1 is user k's name, cut at the first ETX and
// trimmed as the door's name lookup trims it; "" for a deleted user.
bool directory_names(const Board& board, std::vector<std::string>* names);
// Fills the name field of user number's record with ETX, as a host deletes a user. The record
// stays, so the number is never given to anybody else.
bool name_file_delete(const Board& board, int number);
// A user given as a number or a name, looked up in the user directory (deleted users have no
// name). 0 after a message when there is none.
int directory_user(const Board& board, const std::string& number_or_name);

// ---------------------------------------------------------------------------------------------
// Node records (node_record.cpp)

// The records are the kit's (dkit::NodeRecord, its decoder and encoder); only the stand-in's
// names for the values it sets are its own.
using HostNodeRecord = dkit::NodeRecord;
constexpr int NODE_RECORD_LENGTH = dkit::NODE_RECORD_SIZE;
constexpr uint8_t NODE_WAITING_FOR_CALL = dkit::STATUS_WAITING_FOR_CALL;
constexpr uint8_t NODE_IN_USE = dkit::STATUS_IN_USE;
constexpr uint8_t NODE_QUIET = dkit::STATUS_QUIET;
constexpr int NODE_STATUS_COUNT = 10; // named statuses, 0 to 9
constexpr int NODE_ACTION_COUNT = 25; // named actions, 0 to 24
extern const char* const NODE_STATUS_NAMES[NODE_STATUS_COUNT];
extern const char* const NODE_ACTION_NAMES[NODE_ACTION_COUNT];

// Locked read-modify-write of one node's record: the record's 15 bytes are locked (retrying
// for a few seconds: doors hold a record only across one read and write), read, handed to
// change, written when change returns true, and released.
bool node_update(const Board& board, int node, const std::function<bool(HostNodeRecord&)>& change);
bool node_read(const Board& board, int node, HostNodeRecord* rec);

// ---------------------------------------------------------------------------------------------
// A run of the door on a node (node_run.cpp). While host/nodeN.run exists, node N belongs to
// the run it names: the stand-in's process and, once started, its door's, on one machine.

struct RunRecord {
    int node = 0;
    int user = 0;
    std::string token;                    // names this run, and the credit change its door leaves
    std::string machine, boot, pid_space; // where its process numbers mean something
    long host_pid = 0, door_pid = 0;
    uint64_t host_start = 0, door_start = 0; // /proc start times: a reused number is not it
    int before_status = -1, before_action = -1, before_detail = -1; // the node before the call
    std::string started;                                            // local time, for the sysop
};

// Held (deny-all, host/nodeN.run.lock) while a run record is made, or a run is finished: -1
// after a message when it stays held.
int run_lock(const Board& board, int node);
// This process as a run of node for user, with a new token.
RunRecord this_process_run(int node, int user);
enum class RunClaim { CLAIMED, HELD, FAILED };
// Makes host/nodeN.run for run: CLAIMED, or HELD with the run that has the node in *holder, or
// FAILED after a message.
RunClaim run_claim(const Board& board, const RunRecord& run, RunRecord* holder);
// exists is false (and the call succeeds) when the node has no run. false after a message.
bool run_read(const Board& board, int node, RunRecord* run, bool* exists);
// Adds key=value lines to the node's run record (flushed). false after a message.
bool run_note(const Board& board, int node, const std::string& lines);
bool run_note_door(const Board& board, int node, long door_pid);
bool run_remove(const Board& board, int node);
// RUNNING: its stand-in or its door still runs here. ENDED: both have ended (this machine,
// since the same boot). ELSEWHERE: another machine's (or boot's) run, which cannot be checked.
enum class RunLife { RUNNING, ENDED, ELSEWHERE };
RunLife run_life(const RunRecord& run);
// "fenwold-host run pid P (its door pid D) on machine M, for user #U, started T".
std::string run_text(const RunRecord& run);
// Why node run.node cannot be used now, and how to free it, as a failure message.
void say_node_held(const Board& board, const RunRecord& run);

// The end of a run (moduser_apply.cpp): its door's MODUSER.DAT added once to the user's credits
// and removed, the node given back (to what it showed before the call), the run record removed.
// recovering: the run ended without doing this itself; the node is given back only while its
// record still shows the run's call, and every step is told. false, after words that say what
// was not done and how it will be, when a step fails: the run record then stays.
bool finish_run(const Board& board, const RunRecord& run, bool recovering);
// Finishes every run of this machine that has ended without giving its node back; false when
// one could not be finished (words said why).
bool finish_ended_runs(const Board& board);

// ---------------------------------------------------------------------------------------------
// Users (cmd_adduser.cpp): adds the name to NAME.DAT and the rest to the stand-in's list, under
// one hold of the list so that numbers and names stay in step. taken (when not null) is set when
// it failed because another user has the name: the caller's mistake, not the board's.
bool add_user(const Board& board, const HostUser& user, int* number, bool* taken = nullptr);

// ---------------------------------------------------------------------------------------------
// The node's online indicator (cmd_hangup.cpp). The host's memory of each node is a file of the
// stand-in's (host/nodeN.mem); the door finds it through FENWOLD_HOST_MEMORY and reads the byte
// at segment:offset + 1, at file offset segment * 16 + offset + 1. Bit 7 set: on line.
constexpr uint16_t ONLINE_SEGMENT = 0x0100;
constexpr uint16_t ONLINE_OFFSET = 0x0000;
constexpr uint32_t ONLINE_ADDRESS = (static_cast<uint32_t>(ONLINE_SEGMENT) << 16) | ONLINE_OFFSET;
constexpr int64_t ONLINE_BYTE = ONLINE_SEGMENT * 16 + ONLINE_OFFSET + 1;
bool set_online(const Board& board, int node, bool on_line);

// ---------------------------------------------------------------------------------------------
// The drop file (drop_file.cpp)

struct DropInfo {
    std::string user_name, system_name, sysop_name, guru_name;
    std::string control_line, data_line; // as written: absolute with '/', or relative with '.'
    int nodes = 1, node = 1;
    int time_allowed = 3600;
    char term = 'Y'; // Y ANSI colour, M ANSI mono, N plain
    int rows = 24;
    int64_t credits = 0;
    int access = 0;
    int user_number = 0;
    int online_mode = 0;
    uint32_t online_address = 0;
    std::string program_name; // the door as the board's list of external programs names it
};

// XTRN.DAT as a DOS host writes it: one value a line, CR LF line ends.
std::string drop_file_text(const DropInfo& info);
// The drop files of other hosts, written beside XTRN.DAT when run is asked for one
// (drop_formats.cpp). DOOR32.SYS's type is 0 (local) or 2 (a socket, handle its descriptor).
std::string door32_sys_text(const DropInfo& info, int type, int handle);
std::string door_sys_text(const DropInfo& info);
std::string dorinfo_text(const DropInfo& info);

// ---------------------------------------------------------------------------------------------
// The door on a relayed line (relay.cpp), for run --utf8: the door's standard input and output
// are pipes of the stand-in, which passes the local keyboard in (UTF-8 as the PC set, DEL as BS)
// and the door's output out (bytes from 0x80 up as UTF-8). The door's own bytes are not changed.

// The local terminal's side of both relays (relay.cpp).
constexpr unsigned char LOCAL_KEY_DEL = 0x7F; // what Backspace sends on a terminal of today
constexpr unsigned char DOOR_KEY_BS = 0x08;   // the PC's Backspace
constexpr size_t LOCAL_KEYS_HELD_MAX = 4096;  // keys waiting for the door before more are read
// A key the PC set has no byte for (a character outside code page 437, a broken UTF-8
// sequence) reaches the door as this byte: no user name holds it (valid_user_name), so a name
// typed with one is never taken for another user's.
constexpr unsigned char DOOR_KEY_UNKNOWN = '?';

// The keys of a UTF-8 terminal for the door: each character as its PC byte, DEL as BS, the
// rest of ASCII as it is. A sequence cut by the end of a read waits in the decoder for its
// next bytes (at most three are held).
struct KeyDecoder {
    unsigned char held[4] = {};
    size_t have = 0; // bytes of the sequence held so far
    size_t need = 0; // its length
};
void keys_to_door(KeyDecoder* decoder, const char* bytes, size_t count, std::string* out);
// The end of the keyboard: a sequence it cut short becomes DOOR_KEY_UNKNOWN.
void keys_to_door_end(KeyDecoder* decoder, std::string* out);

// Writes everything to standard output, or gives up on the first error.
void write_local(const std::string& bytes);
// The door's bytes for a UTF-8 terminal: those from 0x80 up as UTF-8, the rest as they are.
std::string door_to_local(const char* bytes, size_t count);
// Puts standard input, when it is a terminal, in raw mode (its modes before in *saved): false
// when it is none.
bool local_terminal_raw(struct termios* saved);

struct RelayPipes {
    int key_read = -1, key_write = -1; // the door's standard input
    int out_read = -1, out_write = -1; // the door's standard output and error
};

bool relay_open(RelayPipes* pipes);
// In the child, between fork and exec: only async-signal-safe calls.
void relay_child(const RelayPipes& pipes);
// In the parent: relays until the door's output ends, then closes the pipes. The local
// terminal, when standard input is one, is raw while it runs and restored after.
void relay_run(RelayPipes* pipes);

// ---------------------------------------------------------------------------------------------
// The caller's line of other hosts (line.cpp), for run --line: a socket the door inherits, or a
// pseudo-terminal or a plain socket that the stand-in bridges to this terminal.

// A listening TCP socket on 127.0.0.1 (port 0: one the system chooses); the port in *bound.
// -1 after a message.
int line_listen(int port, int* bound);
// Waits for one caller and returns the connected socket (close-on-exec), -1 after a message or
// when a hang-up or termination came first (*hung_up set by its handler).
int line_accept(int listener, const volatile sig_atomic_t* hung_up);
// A new pseudo-terminal: the master (close-on-exec) and the slave's path. false after a message.
bool line_pty_open(int* master, std::string* slave_path);
// In the child: a session of its own, the slave as its controlling terminal and standard input,
// output and error, at 80 columns and rows rows. Async-signal-safe only.
void line_pty_child(const char* slave_path, int rows);
// In the parent: passes this terminal's keys to fd and fd's bytes to this terminal until fd
// ends (the door has closed its line), this terminal raw meanwhile. With utf8, as the stdio
// relay does: the door's PC bytes from 0x80 up become UTF-8, the keys go through KeyDecoder. The
// end of this terminal's input is a hang-up: a socket is shut for writing, a pseudo-terminal's
// master closed.
void line_relay(int fd, bool utf8, bool is_pty);

// ---------------------------------------------------------------------------------------------
// Subcommands (one file each)

int cmd_create(const Args& args);
int cmd_adduser(const Args& args);
int cmd_run(const Args& args, const Board& board);
int cmd_users(const Args& args, const Board& board);
int cmd_deluser(const Args& args, const Board& board);
int cmd_node(const Args& args);
int cmd_mail(const Args& args);
int cmd_hangup(const Args& args, const Board& board);
// The rest of the prologue of a command that works on the board its first word names, from the
// moment its words are checked: the board opened (EXIT_FAILED after a message when it is none).
// Commands that check more of their words before they look at the board open it themselves.
template <int (*run)(const Args&, const Board&)> int on_board(const Args& args) {
    Board board;
    if (!board_open(args.positional[0], &board)) return EXIT_FAILED;
    return run(args, board);
}
// Each with its prologue's words (run_program), in the file of its command.
extern const Command CMD_CREATE, CMD_ADDUSER, CMD_USERS, CMD_DELUSER, CMD_NODE, CMD_RUN, CMD_MAIL,
    CMD_HANGUP;
