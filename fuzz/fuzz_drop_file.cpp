// XTRN.DAT and INTRSBBS.DAT as a host might leave them: cut short, lines of any length, numbers
// out of range, any bytes. Text reading stops at the first Ctrl-Z, so the bytes after it are
// taken as INTRSBBS.DAT. A loaded context then drives the node list, which shows the names and
// program names it holds.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

namespace {

void check_terminated(const char* field, size_t size, const char* what) {
    if (strnlen(field, size) >= size) fuzz_fail("%s is not terminated within its field", what);
}

void check_context() {
    check_terminated(door.user_name, sizeof door.user_name, "user_name");
    check_terminated(door.system_name, sizeof door.system_name, "system_name");
    check_terminated(door.operator_name, sizeof door.operator_name, "operator_name");
    check_terminated(door.guru_name, sizeof door.guru_name, "guru_name");
    check_terminated(door.control_path, sizeof door.control_path, "control_path");
    check_terminated(door.data_path, sizeof door.data_path, "data_path");
    check_terminated(door.host_text8, sizeof door.host_text8, "host_text8");
    check_terminated(door.host_text25, sizeof door.host_text25, "host_text25");
    if (door.name_length != 25 && door.name_length != 30)
        fuzz_fail("name_length %u", door.name_length);
    if (door.external_count && !door.external_names) fuzz_fail("external names missing");
    for (uint16_t i = 0; i < door.external_count; i++)
        if (!door.external_names[i]) fuzz_fail("external name %u missing", i);
}

void free_external_names() {
    if (door.external_names) {
        for (uint16_t i = 0; i < door.external_count; i++)
            free(door.external_names[i]);
        free(door.external_names);
    }
    door.external_names = nullptr;
    door.external_count = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_door_setup(FuzzCaller{});
    std::string node_path = door.node_path;
    door = DoorContext{}; // the loader starts from a zeroed context, as the process does
    strcpy(door.node_path, node_path.c_str());
    std::string intrsbbs = board_file("node1/INTRSBBS.DAT");
    write_bytes(board_file("node1/XTRN.DAT"), data, size);
    const void* ctrl_z = memchr(data, 0x1A, size);
    if (ctrl_z) {
        size_t at = (size_t)((const uint8_t*)ctrl_z - data) + 1;
        write_bytes(intrsbbs, data + at, size - at);
    } else {
        remove(intrsbbs.c_str());
    }

    // One run, as the door's: the load, then the node list on the context it filled. The
    // list's pauses get their keys.
    static bool loaded;
    loaded = false;
    fuzz_patient_keys();
    fuzz_run([] {
        if (!load_drop_file() || !check_line()) return;
        loaded = true;
        check_context();
        list_active_nodes(true);
    });
    if (loaded && exists(intrsbbs)) fuzz_fail("INTRSBBS.DAT left after a load");
    // The names live until the end of the run; this run has ended.
    free_external_names();
    return 0;
}
