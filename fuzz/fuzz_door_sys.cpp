// DOOR.SYS as any host, or anything else, may leave it (see drop_format_fuzz.h).
#include "drop_format_fuzz.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    drop_format_one(dkit::DropFormat::door_sys, "DOOR.SYS", data, size);
    return 0;
}
