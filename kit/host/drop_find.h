// Finding and reading another host's drop file (drop_formats.h), and checking the connection it
// names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drop_formats.h"

namespace dkit {

constexpr size_t DROP_PATH_MAX = 1024;

struct DropFound {
    char path[DROP_PATH_MAX] = {}; // the file as found, for reading and for messages
    DropFormat format = DropFormat::door32_sys;
};

// The search's names as one listing of the node directory found them (plat_find_names): each
// path as found, "" when it is not there. listed false: there was no listing (a directory the
// door may search but not read, say), and each name is looked up alone.
struct DropNames {
    bool listed = false;
    const char* door32 = "";
    const char* door_sys = "";
    const char* dorinfo1 = ""; // DORINFO1.DEF: the search without a node number
};

// What the start-up looks for in the node directory, found with one listing of it: the host's
// files are all in place before the door starts. A directory the door may search but not list
// is searched name by name.
struct NodeDirLook {
    char found[5][DROP_PATH_MAX]; // in the order of look_in_node_dir's names
    const char* xtrn = found[0];
    const char* intrsbbs = found[1];
    DropNames names;
};

// Which drop file the door reads. An explicit path (from the door or the environment; null or
// "" for none) comes first and is the only one looked at when given: its last component must be
// one of the formats' names (any letter case), and the file must exist. Without one, the node
// directory (DOS form or Linux path; null or "" for the working directory) is searched, names
// matched without regard to letter case, in this order: DOOR32.SYS, DOOR.SYS, DORINFOn.DEF for
// node n (when node is 1 to 255), DORINFO1.DEF. False, with a message naming what was looked
// for and where, when there is none. door32_only: DOOR32.SYS alone is looked for. names: what a
// listing of node_dir already found, for a search without a node number (node 0).
bool find_drop_file(const char* explicit_path, const char* node_dir, uint16_t node,
                    DropFound* found, DropError* error, bool door32_only = false,
                    const DropNames* names = nullptr);

// Reads the found file (at most DROP_FILE_MAX bytes; a larger one is refused) and parses it.
// The message of a failure names the file and, where one is at fault, the line.
bool read_drop_record(const DropFound& found, DropRecord* record, DropError* error);

// A telnet connection's handle must be an open, connected stream socket of this process
// (line 2 of DOOR32.SYS). True for every other connection. file_name names the file in the
// message.
bool check_drop_connection(const DropRecord& record, const char* file_name, DropError* error);

} // namespace dkit
