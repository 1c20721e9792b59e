// The start-up's other paths beside XTRN.DAT: another host's drop file, the caller on a socket,
// UTF-8, local mode (kit/host/drop_other.cpp).
#pragma once

namespace dkit {

struct DropNames;

// The drop file the door or the environment names, or null.
const char* explicit_drop_file();
// Whether a path's last component is XTRN.DAT (any letter case).
bool names_own_drop_file(const char* path);
// XTRN.DAT was read: door's other-host fields at their defaults, the socket of a DOOR32.SYS
// beside it taken when the settings say so, the UTF-8 codec put on when asked. names: what the
// start-up's listing of the node directory found.
void finish_own_drop_file(const DropNames& names);
// Finds and reads another host's drop file into door and attaches the line it names. False,
// with nothing changed, when there is none (the caller then reports the missing XTRN.DAT as
// before); a file that is there but wrong ends the door as a failed start-up.
bool load_other_drop_file(const char* explicit_path, const DropNames& names);
// The rest of load_drop_file once the context is read: the start time, the start attribute, and
// for XTRN.DAT (own) the node file and the user directory.
void load_drop_file_finish(bool own);
// Local mode: the settings' or <prefix>LOCAL=1.
bool local_mode();
// Local mode's context and line.
void load_local_context();

} // namespace dkit
