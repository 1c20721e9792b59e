// A door of another author's, as small as one can be: the kit's header alone, a few of its
// operations, linked against the installed kit.
#include <dkit/dkit.h>

#include <cstdio>

// The kit's names live in namespace dkit; declaring it here keeps this door building with a
// header that does not declare it yet.
namespace dkit {}
using namespace dkit;

int main() {
    char amount[14];
    format_thousands(1234567, amount);
    NodeRecord rec{};
    rec.status = 3;
    rec.node_user = 513;
    rec.flags = 0x0804;
    uint8_t bytes[NODE_RECORD_SIZE];
    node_record_encode(rec, bytes);
    NodeRecord back{};
    node_record_decode(bytes, &back);
    char text[] = "\1HAlice\1N\tcut";
    trim_field(text);
    printf("DKIT v%s: %s credits; visible %d; node user %u flags %04X; hex %X\n", DKIT_VERSION,
           amount, visible_length(text), back.node_user, back.flags, parse_hex("1F2e"));
    return 0;
}
