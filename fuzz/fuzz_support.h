// What every fuzz driver shares: a scratch board, a fresh door context for each input, the
// caller's line fed from bytes, and a way back when the door ends its run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <dkit/dkit.h>

using namespace dkit;

// The scratch board, made on first use under /tmp and removed at exit. The process works in its
// door directory, where the ledger lives:
//   ctrl/NODE.DAB (4 nodes), data/USER/NAME.DAT, data/MSGS/, node1/, door/
const std::string& board_root();
std::string board_file(std::string_view relative); // board_root() + "/" + relative

// The board's standard contents, written afresh by drivers that change them.
void reset_user_directory();
void reset_node_file();

void write_bytes(const std::string& path, const void* data, size_t size);
void write_text(const std::string& path, std::string_view text);
std::string read_bytes(const std::string& path); // "" when missing
bool exists(const std::string& path);

// The caller of a fresh door context on node 1 of the scratch board.
struct FuzzCaller {
    const char* name = "Alice Smith";
    int16_t number = 1;
    int32_t credits = 1000;
    int8_t access = 50;
    uint8_t term = 0; // TERM_ANSI, TERM_COLOR
    int8_t rows = 24;
};

// Fills door and the kit's and the door's process-wide state as a start-up would.
void fuzz_door_setup(const FuzzCaller& caller);

// The caller's line. fuzz_keys: these keys, then the end of the line. fuzz_patient_keys: more
// spaces than any pause needs. Output always goes to /dev/null.
void fuzz_keys(const uint8_t* keys, size_t size);
void fuzz_patient_keys();

// Runs body, which returns as every kit call and the door's own code do: true when the session
// goes on after it, false when the kit ended the session on the way (session_end tells why).
// Files the run left open are closed afterwards, as the end of the process would close them.
bool fuzz_run_impl(void (*body)(void*), void* arg);
template <class Body> bool fuzz_run(Body&& body) {
    return fuzz_run_impl([](void* p) { (*static_cast<Body*>(p))(); }, &body);
}

// A broken invariant: reported as a crash, so that libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
