// The system calls a door makes on some files, read from what strace -y wrote: the door run on a
// pty under strace, and the calls counted between two of its reads of the caller's line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pty.h"

// The options of door_options(board, node, args), run under strace -f -y writing to trace_path,
// with the calls that name files or use descriptors traced.
PtyOptions traced_door_options(const FixtureBoard& board, int node, const std::string& trace_path,
                               std::vector<std::string> args = {});

struct FileCalls {
    long calls = 0; // every traced call that names one of the files or uses a descriptor of one
    long reads = 0; // read, pread64, readv, preadv among them
    long opens = 0; // open, openat, openat2 among them
};

// The calls on the files (names matched at the end of a path, as "NODE.DAB") made after the
// first read of the caller's line (descriptor 0) that returned `key`, up to the next read of the
// line. key is as strace prints it ("\25" for Ctrl-U).
FileCalls calls_after_key(const std::string& trace, std::string_view key,
                          const std::vector<std::string>& files);
