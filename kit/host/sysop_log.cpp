// The sysop's log. Lines are appended by every node's door at once.
#include "dkit.h"

void sysop_log(const char* format, ...) {
    (void)format;
}
