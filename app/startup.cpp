// Start-up: the node directory, the drop file, the option words, then withdraw run or dialogue.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app.h"
#include <dkit/dkit.h>

using namespace dkit;

// Turns the host's command line into two flags and picks one of two ways through the door.
// door_main hands show_usage to the library before calling start, then reads the option words, and
// either pays out and exits or shows the banner and enters transfer_dialogue. The flags are shared
// globals, and the dialogue's recipient step also reads debug_mode, so they must be set before it
// runs.
bool debug_mode;
bool withdraw_mode;

// The match is exact, so the word must already be in upper case; an unknown word is ignored
// without a message.
void read_option_word(const char* word) {
    if (strcmp(word, "DEBUG") == 0) debug_mode = true;
    if (strcmp(word, "WITHDRAW") == 0) withdraw_mode = true;
}

namespace {

// Shown before the drop file is read: the terminal flags are still clear, so the attribute codes
// give no colour.
void show_usage() {
    sysop_log("start-up failed: SBBSNODE is not set; the host must set it to the node directory "
              "(usage shown to the caller)");
    put_text("\1R\1H\1ISBBSNODE variable must be set!\1N\n\r");
    put_text("\1Rusage: fenwold <user#> <time left> [withdraw] [debug]\n");
    put_text("         user# is the user to send error messages to.\n");
    put_text("options: withdraw gives user their credits from bank.\n");
    put_text("\t\t\tdebug prints info on the screen to help find problems.\1N\n\r");
    read_key_blocking();
    door_exit(1);
}

void ascii_upper_case(char* text) {
    for (; *text; text++)
        if (*text >= 'a' && *text <= 'z') *text = (char)(*text - 'a' + 'A');
}

void show_banner() {
    put_format("\n\r\1C\1HFenwold %s\1N  \1Y\1H(DKIT v%s)\1N", FENWOLD_VERSION, DKIT_VERSION);
    put_text("\n\1M\1HGive part of your credits to another user of this board.\1N");
    put_text("\n\1M\1HThe bank keeps them until that user collects them.\1N");
    put_text("\n\1M\1HRun the door again and choose Withdraw to collect yours.\1N\r\n");
    put_format("\n\r\1C\1HWelcome to the Fenwold on \1H\1Y%s\1H\1C!", door.system_name);
    put_format("\n\n\1H\1GYou can transfer credits to another user!!!\1N\n\r");
}

} // namespace

void note_ledger_created() {
    char cwd[512];
    // If getcwd fails, the reason takes the path's place, so the line is logged either way.
    if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, "(unknown: %s)", strerror(errno));
    sysop_log("created the ledger %s in %s", BANK_FILE, cwd);
}

int door_main(int argc, char** argv) {
    dkit::Settings settings = fenwold_settings();
    settings.no_node_directory = show_usage;
    // A failed start-up (1) or a caller already gone (0) ends the door here.
    if (!start(settings)) return session_end_code();

    // Arguments 1 and 2 are the host's; option words start at the third.
    constexpr int FIRST_OPTION = 3;
    for (int i = FIRST_OPTION; i < argc; i++) {
        ascii_upper_case(argv[i]);
        read_option_word(argv[i]);
    }
    if (debug_mode)
        for (int i = FIRST_OPTION; i < argc; i++)
            put_format("Argv[%d] = %s!\n", i, argv[i]);

    if (withdraw_mode) {
        if (bank_withdraw()) {
            pause_prompt();
            put_text("\1N");
        }
        return 0;
    }
    show_banner();
    return transfer_dialogue();
}
