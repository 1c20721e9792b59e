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
    (void)read_node(1, &own, true);
    own.flags |= FLAG_USER_MSG_WAITING | FLAG_NODE_MSG_WAITING;
    (void)write_node(1, own);

    fuzz_patient_keys();
    bool returned = fuzz_run([] {
        (void)sync_node();
        (void)show_user_messages(1);
    });
    if (!returned) fuzz_fail("showing a mailbox ended the door");

    // Shown mailboxes are emptied. One too long to show at once gives its first part and keeps
    // the rest at its start: what is left is always an end part of what was there, never more.
    size_t length = size - 1;
    for (const std::string& box : {user_box, node_box}) {
        std::string left = read_bytes(box);
        bool end_part =
            left.size() <= length &&
            left.compare(0, std::string::npos, (const char*)data + 1 + length - left.size(),
                         left.size()) == 0;
        bool drained = length < 32768 ? left.empty() : left.size() < length;
        if (!end_part || !drained)
            fuzz_fail("a mailbox of %zu bytes was left with %zu bytes, not the rest of it", length,
                      left.size());
    }
    return 0;
}
