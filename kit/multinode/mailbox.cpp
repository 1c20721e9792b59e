// Placeholder until this part is written.
#include "dkit.h"
void send_user_message(uint16_t, const char*) {}
void show_user_messages(uint16_t) {}
void send_node_message(uint8_t, const char*) {}
void show_node_messages() {}
void sync_node() {}
