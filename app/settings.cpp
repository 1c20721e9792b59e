// What Fenwold tells the kit about itself: its names, the variables its hosts and tests set,
// where failure notices go, and its hot keys.
#include <dkit/dkit.h>

#include "app.h"

namespace {

constexpr uint8_t KEY_CTRL_P = 16;
constexpr uint8_t KEY_CTRL_U = 21;
constexpr uint8_t KEY_CTRL_CARET = 30;

// The multinode hot keys: Ctrl-U lists who is on, Ctrl-P (or Ctrl-^) sends a node a message.
dkit::HotKeyUse hot_key(uint8_t key) {
    // The list may be asked for inside the dialogue and at a pause in a list.
    if (key == KEY_CTRL_U) return dkit::HotKeyUse::serve;
    if (key != KEY_CTRL_P && key != KEY_CTRL_CARET) return dkit::HotKeyUse::none;
    // One dialogue at a time: its keys are no keys while it is open.
    bool open = dkit::hot_key_open(KEY_CTRL_P) || dkit::hot_key_open(KEY_CTRL_CARET);
    return open ? dkit::HotKeyUse::ignore : dkit::HotKeyUse::serve;
}

void serve_hot_key(uint8_t key) {
    if (key == KEY_CTRL_U)
        dkit::list_active_nodes(true);
    else
        dkit::node_message_dialog();
}

} // namespace

dkit::Settings fenwold_settings() {
    dkit::Settings s;
    s.program_name = "fenwold";
    s.log_file = "FENWOLD.LOG";
    s.environment_prefix = "FENWOLD_";
    s.notice_user = ERROR_NOTICE_USER;
    s.node_variable = "SBBSNODE";
    // Fenwold needs its host's node file and user directory: XTRN.DAT alone (a DOOR32.SYS beside
    // it may still name the caller's socket).
    s.drop_formats = dkit::DROP_XTRN_DAT;
    s.hot_key = hot_key;
    s.serve_hot_key = serve_hot_key;
    return s;
}
