// Placeholder until this part is written.
#include "dkit.h"
void node_record_decode(const uint8_t*, NodeRecord* r) { *r = NodeRecord{}; }
void node_record_encode(const NodeRecord&, uint8_t*) {}
bool read_node(uint8_t, NodeRecord* r, bool) { *r = NodeRecord{}; return false; }
void write_node(uint8_t, const NodeRecord&) {}
void unlock_node(uint8_t) {}
