// A door on the kit's public header alone that starts as every door does and writes the context
// it was given, one field a line, to the file named by CONTEXT_OUT; then it ends. Its arguments:
// --drop PATH (Settings::drop_file), --formats N (Settings::drop_formats), --local.
#include <dkit/dkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace dkit;

int main(int argc, char** argv) {
    process_start();
    Settings settings;
    settings.program_name = "context-door";
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--drop") == 0 && i + 1 < argc)
            settings.drop_file = argv[++i];
        else if (std::strcmp(argv[i], "--formats") == 0 && i + 1 < argc)
            settings.drop_formats = (uint8_t)std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--local") == 0)
            settings.local = true;
    }
    start(settings);
    const char* out = std::getenv("CONTEXT_OUT");
    if (out) {
        FILE* f = std::fopen(out, "w");
        if (f) {
            std::fprintf(f,
                         "user_name=%s\nuser_alias=%s\ncurrent_user=%d\nuser_access=%d\n"
                         "node_number=%u\nnode_total=%u\nscreen_rows=%d\ntime_allowed=%u\n"
                         "user_term=%u\nsystem_name=%s\noperator_name=%s\nline_kind=%u\n"
                         "line_handle=%d\ndrop_format=%u\nutf8=%d\nnode_file=%d\n",
                         door.user_name, door.user_alias, (int)door.current_user,
                         (int)door.user_access, (unsigned)door.node_number,
                         (unsigned)door.node_total, (int)door.screen_rows,
                         (unsigned)door.time_allowed, (unsigned)door.user_term, door.system_name,
                         door.operator_name, (unsigned)door.line_kind, door.line_handle,
                         (unsigned)door.drop_format, door.utf8 ? 1 : 0, door.node_file);
            std::fclose(f);
        }
    }
    door_exit(0);
}
