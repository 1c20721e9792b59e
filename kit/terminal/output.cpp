// Placeholder until this part is written.
#include "dkit.h"
uint8_t current_attr; int8_t line_count; bool top_of_screen; char current_line[512]; int16_t current_line_length; uint8_t current_line_attr; uint8_t hotkey_attr; uint8_t prompt_text_attr; volatile sig_atomic_t abort_flag;
void put_char(uint8_t) {}
void put_text(const char*) {}
void put_raw(const char*) {}
void put_format(const char*, ...) {}
void put_format_raw(const char*, ...) {}
int16_t visible_length(const char*) { return 0; }
void set_attribute(uint8_t) {}
void apply_attribute_code(uint8_t) {}
void clear_screen() {}
void pause_prompt() {}
void put_hotkey_prompt(const char*) {}
