// NODE.DAB as the host and the other nodes leave it: statuses, actions and flags of any value,
// user numbers beyond the directory, program numbers beyond the list, a file cut short. The
// first four bytes give the viewer (access level, terminal, screen rows) and the number of
// nodes; the rest is the file.
#include <unistd.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    FuzzCaller caller;
    caller.access = (int8_t)data[0];
    caller.term = data[1] & (TERM_ANSI | TERM_COLOR);
    caller.rows = (int8_t)data[2];
    fuzz_door_setup(caller);
    door.node_total = data[3];
    size_t length = size - 4;
    if (pwrite(door.node_file, data + 4, length, 0) != (ssize_t)length ||
        ftruncate(door.node_file, (off_t)length) != 0)
        fuzz_fail("NODE.DAB");

    fuzz_patient_keys();
    fuzz_run([&] {
        list_active_nodes(true);
        list_active_nodes(false);
        for (size_t at = 0; at + NODE_RECORD_SIZE <= length; at += NODE_RECORD_SIZE) {
            NodeRecord rec;
            node_record_decode(data + 4 + at, &rec);
            print_node_status((uint8_t)(at / NODE_RECORD_SIZE + 1), rec);
        }
    });
    return 0;
}
