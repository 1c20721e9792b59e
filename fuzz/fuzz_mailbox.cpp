// Mailboxes written by other nodes and other programs: attribute codes of every kind, escape
// sequences, bytes 0 and 128-255, form feeds, lone 0x01 bytes, sizes up to and past the limit.
// The same bytes wait in the caller's user mailbox and in the node's mailbox; the first byte
// picks the terminal and the screen rows.
#include <sys/stat.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    FuzzCaller caller;
    caller.term = data[0] & (TERM_ANSI | TERM_COLOR);
    caller.rows = (int8_t)(data[0] >> 2); // 0 to 63
    fuzz_door_setup(caller);
    reset_node_file();
    std::string user_box = board_file("data/MSGS/0001.MSG");
    std::string node_box = board_file("data/MSGS/N001.MSG");
    write_bytes(user_box, data + 1, size - 1);
    write_bytes(node_box, data + 1, size - 1);

    // The caller's node has both marks; waiting messages are shown as the dialogue's check-in
    // does, and again as its closing step does.
    NodeRecord own;
    read_node(1, &own, true);
    own.flags |= FLAG_USER_MSG_WAITING | FLAG_NODE_MSG_WAITING;
    write_node(1, own);

    fuzz_patient_keys();
    bool returned = fuzz_run([] {
        sync_node();
        show_user_messages(1);
    });
    if (!returned) fuzz_fail("showing a mailbox ended the door");

    // Shown mailboxes are emptied; one too long to show stays as it was, for the sysop.
    size_t length = size - 1;
    size_t expected = length >= 32768 ? length : 0;
    if (read_bytes(user_box).size() != expected || read_bytes(node_box).size() != expected)
        fuzz_fail("a mailbox of %zu bytes was left with the wrong length", length);
    return 0;
}
