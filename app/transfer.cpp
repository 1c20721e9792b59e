// Placeholder until this part is written.
#include "app.h"
#include "dkit.h"
void transfer_dialogue() { door_exit(0); }
