// Placeholder until this part is written.
#include "dkit.h"
void node_message_dialog() {}
