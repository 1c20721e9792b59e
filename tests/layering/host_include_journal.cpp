// Must not compile in the host stand-in: it serves any door and includes nothing of Fenwold's.
#include "journal.h"
