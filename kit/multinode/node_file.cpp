// NODE.DAB: one 15-byte record per node, read and changed under a lock on exactly that record.
//
// The host and the doors on the other nodes hold their own handles on the file at the same time.
// A record is only ever changed between a locked read and the write that releases the lock, and
// nobody holds two locks, so there is no lock order to keep.
#include "kit_errors.h"
#include "kit_state.h"
#include "node_records.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

uint16_t get16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// The subtraction is made on the node number's 8 bits, as the record index always was.
int64_t record_offset(uint8_t node) {
    return (int64_t)(uint8_t)(node - 1) * NODE_RECORD_SIZE;
}

} // namespace

void node_record_decode(const uint8_t bytes[NODE_RECORD_SIZE], NodeRecord* rec) {
    rec->status = bytes[0];
    rec->error_count = bytes[1];
    rec->action = bytes[2];
    rec->node_user = get16(bytes + 3);
    rec->connect_rate = get16(bytes + 5);
    rec->flags = get16(bytes + 7);
    rec->detail = get16(bytes + 9);
    rec->extra = get32(bytes + 11);
}

void node_record_encode(const NodeRecord& rec, uint8_t bytes[NODE_RECORD_SIZE]) {
    bytes[0] = rec.status;
    bytes[1] = rec.error_count;
    bytes[2] = rec.action;
    put16(bytes + 3, rec.node_user);
    put16(bytes + 5, rec.connect_rate);
    put16(bytes + 7, rec.flags);
    put16(bytes + 9, rec.detail);
    put32(bytes + 11, rec.extra);
}

Status read_node(uint8_t node, NodeRecord* rec, bool lock) {
    int64_t offset = record_offset(node);
    // The attempts follow each other without a pause: another node's lock is held only for one
    // read-modify-write, far shorter than the hundred attempts take.
    for (int attempt = 0; attempt < NODE_READ_ATTEMPTS; attempt++) {
        if (lock && !plat_lock_region(door.node_file, offset, NODE_RECORD_SIZE)) continue;
        uint8_t bytes[NODE_RECORD_SIZE];
        if (plat_read_at(door.node_file, offset, bytes, sizeof bytes) == sizeof bytes) {
            node_record_decode(bytes, rec);
            return {};
        }
        // A short read gives the lock back at once, so that a failed read never leaves the
        // record locked behind it. The caller's record keeps what it held: no unread bytes.
        if (lock) plat_unlock_region(door.node_file, offset, NODE_RECORD_SIZE);
    }
    put_format("\aError unlocking and reading NODE.DAB\r\n");
    set_error(lock ? ERROR_HELD : ERROR_READ_FAILED, "cannot %s node %u's record in NODE.DAB",
              lock ? "lock and read" : "read", (unsigned)node);
    return lock ? ERROR_HELD : ERROR_READ_FAILED;
}

Status write_node(uint8_t node, const NodeRecord& rec) {
    if (kit_files_closed()) { // the session has ended: the record is left as it is
        (void)unlock_node(node);
        return session_end();
    }
    int64_t offset = record_offset(node);
    uint8_t bytes[NODE_RECORD_SIZE];
    node_record_encode(rec, bytes);
    size_t written = plat_write_at(door.node_file, offset, bytes, sizeof bytes);
    // Released whatever the write did, so the lock never outlives the operation. On a shared
    // mount the release first hands the record to the server; a record it did not take is a
    // failed write.
    bool released = plat_unlock_region(door.node_file, offset, NODE_RECORD_SIZE);
    if (written < sizeof bytes || (!released && plat_on_shared_mount(door.node_file))) {
        put_format("\aError writing NODE.DAB for node %u\r\n", (unsigned)node);
        set_error(ERROR_WRITE_FAILED, "cannot write node %u's record in NODE.DAB", (unsigned)node);
        return ERROR_WRITE_FAILED;
    }
    return {};
}

void read_node_records(NodeRecords* all) {
    all->whole =
        plat_read_at(door.node_file, 0, all->bytes, (size_t)door.node_total * NODE_RECORD_SIZE) /
        NODE_RECORD_SIZE;
}

bool node_record(const NodeRecords& all, int n, NodeRecord* rec) {
    if (n >= 1 && (size_t)n <= all.whole) {
        node_record_decode(all.bytes + (size_t)(n - 1) * NODE_RECORD_SIZE, rec);
        return true;
    }
    return read_node((uint8_t)n, rec, false).ok();
}

Status unlock_node(uint8_t node) {
    if (plat_unlock_region(door.node_file, record_offset(node), NODE_RECORD_SIZE)) return {};
    set_error(ERROR_WRITE_FAILED, "cannot release the lock on node %u's record in NODE.DAB",
              (unsigned)node);
    return ERROR_WRITE_FAILED;
}

} // namespace dkit
