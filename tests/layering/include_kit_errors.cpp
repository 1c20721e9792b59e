// Must not compile in a door: the header is private to the kit.
#include "kit_errors.h"
