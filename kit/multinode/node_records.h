// Every node's record from one read of NODE.DAB, for the looks that go over all nodes (the list
// of who is on line, the nodes a notice marks): on a network mount each read is a round trip.
#pragma once

#include <cstddef>
#include <dkit/dkit.h>

namespace dkit {

struct NodeRecords {
    size_t whole = 0; // whole records read, from node 1 on
    uint8_t bytes[255 * NODE_RECORD_SIZE];
};

// Reads the records of nodes 1 to node_total without their locks, in one read, as read_node
// without a lock reads one.
void read_node_records(NodeRecords* all);

// Node n's record: from the one read, or, for a record it did not bring (a NODE.DAB shorter
// than the board's nodes), read by itself with read_node's retries and message. false when that
// failed too.
bool node_record(const NodeRecords& all, int n, NodeRecord* rec);

} // namespace dkit
