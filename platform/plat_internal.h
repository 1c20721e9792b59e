// Links between the platform's own files; nothing above platform/ includes this.
#pragma once

// Forgets an earlier SIGHUP or SIGTERM, so a newly attached line starts on line (tests).
void plat_signals_clear_hangup();
