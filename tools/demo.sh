#!/usr/bin/env bash
# make demo: a fresh sample board in demo-board/ and one transfer seen from both sides. Alice
# Smith gives credits on node 1 while Bob Jones is on line on node 2; Bob gets the notice and
# collects them.
#   - In a terminal with tmux: two panes side by side (stacked when the terminal is narrow),
#     each running `fenwold-host run` for its user on its node.
#   - Without tmux: the two calls follow each other in this terminal.
#   - Without a terminal: the same two calls, with their keys typed by this script; it ends by
#     itself.
# FENWOLD_DEMO_BOARD puts the board elsewhere, FENWOLD_DEMO_TMUX_SOCKET names the demo's tmux
# server (tests), FENWOLD_DEMO_PLAIN=1 skips tmux.
set -euo pipefail

GIVER="Alice Smith"
RECEIVER="Bob Jones"
RECEIVER_NUMBER=3
AMOUNT=250

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
repo=$(cd "$(dirname "$0")/.." && pwd)

bold='' cyan='' yellow='' plain=''
if [[ -t 1 ]]; then bold=$'\e[1m' cyan=$'\e[36m' yellow=$'\e[33m' plain=$'\e[0m'; fi
say() { printf '%s\n' "$@"; }
title() { printf '%s%s%s%s\n' "$bold" "$cyan" "$1" "$plain"; }
key() { printf '%s%s%s' "$bold$yellow" "$1" "$plain"; }

# Screen rows for the drop file: this terminal's (or pane's) height, but never fewer than 60,
# so that the door's paging pause cannot fall among the keys the demo asks for in a small pane
# (the pane scrolls instead). Within what the door accepts.
rows() {
    local r
    r=$(stty size 2>/dev/null </dev/tty | cut -d' ' -f1) || r=24
    [[ $r =~ ^[0-9]+$ && $r -ge 1 ]] || r=24
    ((r < 60)) && r=60
    ((r > 127)) && r=127
    echo "$r"
}

on_line() { # node number: is somebody on line there?
    "$host" node "$board" "$1" | awk 'NR == 2 { exit !($2 == "in_use") }'
}

# One line of keys to type: the keys (coloured), their plain text for the padding, what they do.
step() { printf '  %s%*s%s\n' "$1" $((18 - ${#2})) '' "$3"; }

giver_steps() {
    step "$(key D)" "D" "to give credits (Deposit)"
    step "$(key "$RECEIVER") $(key Enter)" "$RECEIVER Enter" "the recipient (or his number, $RECEIVER_NUMBER)"
    step "$(key $AMOUNT) $(key Enter)" "$AMOUNT Enter" "the amount"
    step "$(key Y)" "Y" "to confirm, then any key to leave the door"
}

# ---------------------------------------------------------------------------------------------
# The two panes of the tmux demo: `demo.sh --pane giver|receiver BUILD BOARD`.

pane_giver() {
    clear
    title "Node 1: $GIVER gives $AMOUNT credits to $RECEIVER"
    say "" "Waiting for $RECEIVER to be on line on node 2 (the other pane)..."
    until on_line 2; do sleep 0.3; done
    say "$RECEIVER is on line at the door's menu. Type here:"
    giver_steps
    say ""
    "$host" run "$board" --node 1 --user "$GIVER" --utf8 --rows "$(rows)" || true
    say "" "Node 2's record (fenwold-host node); user_msg marks a notice waiting there:"
    "$host" node "$board" 2 || true
    say "" "$(title "Done.") Now type in $RECEIVER's pane (F2, or click it) and follow it." \
        "" "Press Enter to close this pane."
    read -r _ || true
}

pane_receiver() {
    clear
    title "Node 2: $RECEIVER receives credits, and collects them"
    say "" "The door waits at its menu for $RECEIVER. While it waits, $GIVER gives him" \
        "credits on node 1 (F1, or click the other pane), and the notice is marked for" \
        "this node." \
        "" "When that pane says Done, press $(key Q) here: $RECEIVER leaves the door and opens it" \
        "again, and the door's check-in at its start shows him the notice. Then press $(key W)" \
        "to collect the credits, and any key to leave." ""
    local answer=""
    while [[ $answer != q ]]; do
        "$host" run "$board" --node 2 --user "$RECEIVER" --utf8 --rows "$(rows)" || true
        say "" "$RECEIVER is back at the board. Enter: open Fenwold again.  q Enter: close."
        read -r answer || answer=q
        [[ $answer == q ]] && break
        clear
        title "Node 2: $RECEIVER opens Fenwold again"
        say "A notice waiting for him shows before the menu. $(key W) collects the credits." ""
    done
}

if [[ ${1:-} == --pane ]]; then
    role=$2 build=$3 board=$4
    host=$build/fenwold-host
    # A pane closed from outside (tmux kill-server, say) ends quietly.
    trap 'exit 0' HUP TERM
    "pane_$role"
    exit 0
fi

# ---------------------------------------------------------------------------------------------

build=${1:-build}
case $build in /*) ;; *) build=$repo/$build ;; esac
host=$build/fenwold-host
admin=$build/fenwold-admin
door=$build/fenwold
board=${FENWOLD_DEMO_BOARD:-$repo/demo-board}
for program in "$host" "$admin" "$door"; do
    [[ -x $program ]] || { echo "demo: $program is missing; run make first" >&2; exit 1; }
done

# A demo that still runs in a detached tmux keeps its board: a second one must not take it away.
marker=$board/host/demo-tmux
if [[ -f $marker ]]; then
    read -r old_dir old_sock <"$marker" || true
    if [[ -n ${old_sock:-} ]] &&
        env -u TMUX TMUX_TMPDIR="$old_dir" tmux -L "$old_sock" has-session -t demo 2>/dev/null; then
        echo "demo: a demo still runs on $board in the background; go back to it with" >&2
        echo "  TMUX_TMPDIR=$old_dir tmux -L $old_sock attach" >&2
        echo "or end it there first (or give another board with FENWOLD_DEMO_BOARD=DIR)." >&2
        exit 1
    fi
fi

rm -rf "$board"
"$host" create "$board" --from "$repo/samples/demo-board.txt" --program "Fenwold Bank"
"$host" users "$board"
echo

summary() {
    echo
    title "The sysop's log (fenwold-admin log $board):"
    "$admin" log "$board"
    echo
    title "The users now:"
    "$host" users "$board"
    echo
    title "The ledger (fenwold-admin ledger $board):"
    "$admin" ledger "$board"
}

# Both nodes side by side in a tmux of the demo's own. False when tmux cannot start. The keys
# to type stay in each pane's title line, whatever scrolls below it.
tmux_demo() {
    local sock=${FENWOLD_DEMO_TMUX_SOCKET:-fenwold-demo-$$} lines cols receiver giver split sockdir
    # The server's socket lives in a directory of the demo's own, removed when the demo is over.
    # A test that names the socket keeps its own directory (TMUX_TMPDIR).
    if [[ -n ${FENWOLD_DEMO_TMUX_SOCKET:-} ]]; then
        sockdir=${TMUX_TMPDIR:-}
    else
        sockdir=$(mktemp -d "${TMPDIR:-/tmp}/fenwold-demo.XXXXXX") || return 1
    fi
    tm() { env -u TMUX ${sockdir:+TMUX_TMPDIR="$sockdir"} tmux -L "$sock" -f /dev/null "$@"; }
    local clean=1
    [[ -n ${FENWOLD_DEMO_TMUX_SOCKET:-} ]] && clean=0
    read -r lines cols < <(stty size 2>/dev/null || echo "24 80")
    # Bob's pane first: he must be on line before Alice gives.
    receiver=$(tm new-session -d -P -F '#{pane_id}' -s demo -x "$cols" -y "$lines" \
        "bash '$self' --pane receiver '$build' '$board'") ||
        { ((clean)) && rm -rf "$sockdir"; return 1; }
    local marker=$board/host/demo-tmux
    echo "$sockdir $sock" >"$marker"
    # However the demo's tmux ends (the demo over, a kill-server, a signal to the server, a
    # closed terminal), a watcher of its own, in a session of its own, removes the socket
    # directory and the board's note of it once the server is gone.
    if ((clean)); then
        local server
        server=$(tm display-message -p '#{pid}' 2>/dev/null) || server=
        if [[ $server =~ ^[0-9]+$ ]]; then
            setsid -f bash -c 'tail --pid="$1" -f /dev/null 2>/dev/null
                rm -rf "$2"
                [[ $(cat "$3" 2>/dev/null) == "$2 $4" ]] && rm -f "$3"
                exit 0' _ "$server" "$sockdir" "$marker" "$sock" >/dev/null 2>&1 </dev/null || true
        fi
    fi
    split=-v
    ((cols >= 161)) && split=-h
    giver=$(tm split-window "$split" -b -P -F '#{pane_id}' -t "$receiver" \
        "bash '$self' --pane giver '$build' '$board'") ||
        { tm kill-server; ((clean)) && rm -rf "$sockdir"; return 1; }
    # The status line fits 80 columns: a longer one is cut at both ends.
    tm set -g mouse on \; set -g status-style 'bg=blue,fg=white' \
        \; set -g status-left '' \; set -g status-right '' \
        \; set -g window-status-format '' \; set -g window-status-current-format \
        ' Fenwold demo   F1: node 1, Alice gives   F2: node 2, Bob receives   or click ' \
        \; set -g pane-border-status top \; set -g pane-border-format ' #{pane_title} ' \
        \; set -g pane-active-border-style 'fg=yellow' \
        \; bind -n F1 select-pane -t "$giver" \; bind -n F2 select-pane -t "$receiver" \
        \; select-pane -t "$receiver" -T "Node 2, $RECEIVER (F2): after node 1, Q Enter W, a key, q Enter" \
        \; select-pane -t "$giver" -T "Node 1, $GIVER (F1): D, $RECEIVER Enter, $AMOUNT Enter, Y, a key" >/dev/null
    tm attach -t demo || true
    if tm has-session -t demo 2>/dev/null; then
        echo "The demo goes on in the background. Back to it with:"
        echo "  TMUX_TMPDIR=$sockdir tmux -L $sock attach"
        exit 0
    fi
    rm -f "$marker"
    ((clean)) && rm -rf "$sockdir"
    summary
    exit 0
}

if [[ -t 0 && -t 1 && ${FENWOLD_DEMO_PLAIN:-} != 1 ]] && command -v tmux >/dev/null; then
    tmux_demo || echo "tmux could not start; the two calls follow each other here instead."
    rm -rf "$board"
    "$host" create "$board" --from "$repo/samples/demo-board.txt" --program "Fenwold Bank" >/dev/null
fi

# Without tmux: Bob is on line on node 2, at the board's main menu (the host's own part, set
# here with `fenwold-host node`), while Alice calls the door on node 1; then he opens it there.
"$host" node "$board" 2 --status in_use --user "$RECEIVER" --action at_main_menu >/dev/null
if [[ -t 0 && -t 1 ]]; then
    trap 'echo; echo "demo: stopped"; exit 130' INT
    title "Node 1: $GIVER calls the door. $RECEIVER is on line on node 2. Type:"
    giver_steps
    echo
    "$host" run "$board" --node 1 --user "$GIVER" --utf8 --rows "$(rows)" || true
    echo
    title "Node 2: $RECEIVER opens the door from the board's menu."
    say "Its check-in at the start shows him the notice." "Press $(key W) to collect, then any key."
    echo
    "$host" run "$board" --node 2 --user "$RECEIVER" --utf8 --rows "$(rows)" || true
else
    # The calls run in the background so that Ctrl-C reaches this script at once: it hangs up
    # the call (the stand-in passes that on to the door, then frees the node) and stops.
    call=0
    trap 'if ((call)); then kill -TERM "$call" 2>/dev/null; wait "$call"; fi
          echo; echo "demo: stopped"; exit 130' INT
    scripted_call() { # keys node user
        printf '%b' "$1" | "$host" run "$board" --node "$2" --user "$3" --utf8 &
        call=$!
        wait "$call" || true
        call=0
    }
    title "Node 1: $GIVER gives $RECEIVER $AMOUNT credits (keys: D, $RECEIVER, $AMOUNT, Y)."
    scripted_call "D$RECEIVER\r$AMOUNT\rY " 1 "$GIVER"
    echo
    title "Node 2: $RECEIVER opens the door, sees the notice and collects (keys: W)."
    scripted_call 'W ' 2 "$RECEIVER"
    echo
fi
"$host" node "$board" 2 --status waiting_for_call >/dev/null # Bob logs off
summary
