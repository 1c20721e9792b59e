// A door on the kit's public header alone that starts as every door does and writes the context
// it was given, one field a line, to the file named by CONTEXT_OUT; then it ends. Its arguments:
// --drop PATH (Settings::drop_file), --formats N (Settings::drop_formats), --local; --null F and
// --empty F leave the text setting F (program_name, log_file, environment_prefix, node_variable)
// null or ""; --literals then calls choose_key and printfile with string literals (a key "m" is
// pushed first; printfile shows hello.txt).
#include <dkit/dkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace dkit;

int main(int argc, char** argv) {
    process_start();
    Settings settings;
    bool literals = false;
    settings.program_name = "context-door";
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--drop") == 0 && i + 1 < argc)
            settings.drop_file = argv[++i];
        else if (std::strcmp(argv[i], "--formats") == 0 && i + 1 < argc)
            settings.drop_formats = (uint8_t)std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--local") == 0)
            settings.local = true;
        else if ((std::strcmp(argv[i], "--null") == 0 || std::strcmp(argv[i], "--empty") == 0) &&
                 i + 1 < argc) {
            const char* value = argv[i][2] == 'n' ? nullptr : "";
            const char* field = argv[++i];
            if (std::strcmp(field, "program_name") == 0) settings.program_name = value;
            if (std::strcmp(field, "log_file") == 0) settings.log_file = value;
            if (std::strcmp(field, "environment_prefix") == 0) settings.environment_prefix = value;
            if (std::strcmp(field, "node_variable") == 0) settings.node_variable = value;
        } else if (std::strcmp(argv[i], "--literals") == 0) {
            literals = true;
        }
    }
    if (!start(settings)) door_exit(session_end_code());
    char chosen = 0;
    if (literals) {
        push_key('m');
        chosen = (char)choose_key((char*)"wmq", 0);
        (void)printfile((char*)"hello.txt");
    }
    const char* out = std::getenv("CONTEXT_OUT");
    if (out) {
        FILE* f = std::fopen(out, "w");
        if (f) {
            std::fprintf(f,
                         "user_name=%s\nuser_alias=%s\ncurrent_user=%d\nuser_access=%d\n"
                         "node_number=%u\nnode_total=%u\nscreen_rows=%d\ntime_allowed=%u\n"
                         "user_term=%u\nsystem_name=%s\noperator_name=%s\nline_kind=%u\n"
                         "line_handle=%d\ndrop_format=%u\nutf8=%d\nnode_file=%d\nchosen=%c\n",
                         door.user_name, door.user_alias, (int)door.current_user,
                         (int)door.user_access, (unsigned)door.node_number,
                         (unsigned)door.node_total, (int)door.screen_rows,
                         (unsigned)door.time_allowed, (unsigned)door.user_term, door.system_name,
                         door.operator_name, (unsigned)door.line_kind, door.line_handle,
                         (unsigned)door.drop_format, door.utf8 ? 1 : 0, door.node_file,
                         chosen ? chosen : '-');
            std::fclose(f);
        }
    }
    door_exit(0);
}
