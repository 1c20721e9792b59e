// Signals.
//
// DOS raised interrupt 23h (and the BIOS 1Bh) on Ctrl-Break; here SIGINT stands for the break.
// The hang-up of the caller's line arrives as SIGHUP, or SIGTERM when the host ends the door.
// Handlers only set flags. They are installed without SA_RESTART so that a sleeping poll or
// nanosleep wakes at once; file reads and writes retry on EINTR (files.cpp) and are never cut.
#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>

#include "plat_internal.h"
#include "plat_state.h"
#include "platform.h"

namespace dkit {

// SIGXFSZ is ignored once for the whole run (PlatState::file_size_signal_ignored): at the install,
// or at the first move without one.
PlatProcess plat_process;

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void on_sigint(int) {
    void (*hook)() = plat_process.break_hook;
    if (hook) hook();
    plat_process.break_count.fetch_add(1);
    plat_lock_wait_wake(); // a wait for a held file ends now
}

void on_hangup(int) {
    plat_process.hangup.store(true);
    plat_lock_wait_wake();
}

} // namespace

void plat_install_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a wait must wake
    sigaction(sig, &sa, nullptr);
}

void plat_signals_install(void (*on_break)()) {
    plat_process.break_hook = on_break;
    plat_install_handler(SIGINT, on_sigint);
    plat_install_handler(SIGHUP, on_hangup);
    plat_install_handler(SIGTERM, on_hangup);
    // SIGPIPE is the console's to ignore (plat_console_open), SIGXFSZ the process start's
    // (plat_process_start); a kit used without them still ignores both here.
    if (!plat_process_started()) {
        plat_install_handler(SIGPIPE, SIG_IGN);
        plat_install_handler(SIGXFSZ, SIG_IGN);
    }
    plat_state().file_size_signal_ignored = true;
}

uint32_t plat_break_count() {
    return plat_process.break_count.load();
}

bool plat_hangup_seen() {
    return plat_process.hangup.load();
}

void plat_signals_clear_hangup() {
    plat_process.hangup.store(false);
}

void plat_signals_forget() {
    plat_process.hangup.store(false);
}

void plat_signals_mark_hangup() {
    plat_process.hangup.store(true);
}

// A credit move holds back every signal that could end the process, so that no stop but SIGKILL
// or a power cut can fall between two of its writes; whatever arrives meanwhile stays pending
// and is taken, with its usual effect, when the outermost move ends. The signals a fault raises
// in the process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) stay open:
// blocking them would not stop them. SIGXFSZ is ignored for good from the first move on, so a
// write past a file-size limit fails with EFBIG, which the move handles, instead of killing.
// Only the one thread of the door moves credits, so the thread's mask is the process's.
namespace {

void hold_ending_signals() {
    sigset_t hold;
    sigfillset(&hold);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
        sigdelset(&hold, sig);
    pthread_sigmask(SIG_BLOCK, &hold, &plat_state().mask_before_move);
}
} // namespace

void plat_move_begin() {
    if (plat_state().move_depth++ > 0) return;
    if (!plat_state().file_size_signal_ignored) {
        signal(SIGXFSZ, SIG_IGN);
        plat_state().file_size_signal_ignored = true;
    }
    hold_ending_signals();
}

void plat_move_end() {
    if (plat_state().move_depth == 0) return;
    if (--plat_state().move_depth == 0)
        pthread_sigmask(SIG_SETMASK, &plat_state().mask_before_move, nullptr);
}

bool plat_move_under_way() {
    return plat_state().move_depth > 0;
}

} // namespace dkit
