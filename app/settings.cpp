// What Fenwold tells the kit about itself: its names, the variables its hosts and tests set, and
// where failure notices go.
#include <dkit/dkit.h>

#include "app.h"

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
    return s;
}
