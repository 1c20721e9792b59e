// Small helpers shared by the host-file tests.
#pragma once

#include <string>
#include <string_view>

// The bytes the caller receives for text written to the line: every LF leaves as CR LF.
inline std::string wire(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
