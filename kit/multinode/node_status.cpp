// Placeholder until this part is written.
#include "dkit.h"
uint8_t last_node_messaged;
void print_node_status(uint8_t, NodeRecord) {}
int16_t list_active_nodes(bool) { return 0; }
