// USER\NAME.DAT as the host might leave it: any length, a last record cut short, names without
// filler, bytes 0 and 128-255, records of the other length than the probe found. The first byte
// picks the record length (25 or 30 characters of name); the rest is the file.
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

// A record the lookups must agree on: a name of visible bytes (inner spaces allowed) and then
// only ETX filler, whole in the file.
bool plain_record(const std::string& file, size_t record_size, int number, std::string* name) {
    size_t at = (size_t)(number - 1) * record_size;
    if (at + record_size > file.size()) return false;
    std::string field = file.substr(at, 25);
    size_t end = field.find('\x03');
    std::string n = field.substr(0, end);
    if (n.empty() || n.back() == ' ') return false;
    for (size_t i = end == std::string::npos ? 25 : end; i < 25; i++)
        if (field[i] != '\x03') return false;
    for (unsigned char c : n)
        if (c < ' ' || c == 0x7F) return false;
    *name = n;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz_door_setup(FuzzCaller{});
    door.name_length = (data[0] & 1) ? 30 : 25;
    std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
    write_bytes(board_file("data/USER/NAME.DAT"), file.data(), file.size());
    size_t record_size = door.name_length + 2u;
    int records = (int)(file.size() / record_size);

    fuzz_keys(nullptr, 0);
    bool returned = fuzz_run([&] {
        const int16_t numbers[] = {
            0, 1, 2, 3, (int16_t)records, (int16_t)(records + 1), -1, INT16_MIN, INT16_MAX};
        for (int16_t number : numbers) {
            const char* got = nullptr;
            (void)username(number, &got);
            if (strnlen(got, 26) > 25) fuzz_fail("username(%d) is longer than 25", number);
            std::string name = got;
            std::string expected;
            if (number >= 1 && plain_record(file, record_size, number, &expected)) {
                if (name != expected)
                    fuzz_fail("username(%d) gave \"%s\", the record holds \"%s\"", number,
                              name.c_str(), expected.c_str());
                int16_t found = 0;
                (void)usernumber(name.c_str(), &found);
                if (found < 1 || found > number)
                    fuzz_fail("usernumber(\"%s\") gave %d, record %d holds it", name.c_str(), found,
                              number);
            }
        }
        // Names made of the file's own bytes.
        for (size_t at = 0; at < file.size() && at < 4 * record_size; at += record_size) {
            std::string name = file.substr(at, 25);
            name = name.c_str();
            int16_t found = 0;
            (void)usernumber(name.c_str(), &found);
        }
        int16_t none = 0;
        (void)usernumber("", &none);
    });
    if (!returned) fuzz_fail("a lookup ended the door");
    return 0;
}
