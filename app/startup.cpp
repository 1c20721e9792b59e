// Placeholder until this part is written.
#include "app.h"
#include "dkit.h"
bool debug_mode; bool withdraw_mode;
void read_option_word(const char*) {}
void door_main(int, char**) { door_exit(0); }
