// Must not compile in a door: the header is private to the kit.
#include "terminal_internal.h"
