// Numbers typed by the caller, converted as by strtol with a 32-bit long, whatever the width of
// long here: the user number and the amount depend on where it saturates.
#include "app.h"

static bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int32_t text_to_long32(const char* text) {
    const char* p = text;
    while (is_space(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Accumulate the magnitude and stop growing once past the limit, so long digit runs
    // saturate instead of overflowing.
    constexpr int64_t LIMIT = (int64_t)INT32_MAX + 1;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > LIMIT) value = LIMIT;
    }
    if (negative) return (int32_t)-value; // -LIMIT is INT32_MIN exactly
    return value > INT32_MAX ? INT32_MAX : (int32_t)value;
}

Credits Credits::typed(const char* text) {
    return Credits(text_to_long32(text));
}
