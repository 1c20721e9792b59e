#!/usr/bin/env python3
"""A board on three GlusterFS servers and three client machines, all on this machine.

Each machine is a network namespace joined to one bridge (in a namespace of its own, so this
machine's network is never touched) and a mount namespace of its own: a server has its own
glusterd and brick with a private /var/lib/glusterd, /var/log/glusterfs and /run; a client has
its own FUSE mount of the replica-3 volume at /tmp/fw3/bbs, as a board machine has /bbs. The
volume gets the options in docs/gluster-volume-options, the list the README shows.

Doors run through the host stand-in (`fenwold-host run`) on each client's mount, 12 nodes spread
over the three clients, transfers and withdrawals on every client at once, while a schedule
breaks things: links delayed 50+-10 ms each (vde_switch and wirefilter, joined to the bridge
through tap devices: this kernel has no netem), a client or a server cut off (nftables in its
namespace), a brick killed and restarted, a client's FUSE process killed and the volume mounted
again, and a client cut off while its door holds the ledger, busy in its hold or idle in it
(between its marker and its ledger write).

Every door runs under strace, which times each lock and write; a door to be caught in its hold
is stopped there by strace itself: SIGSTOP injected at its first link(2), the marker's, after
the ledger is taken and before the ledger record is written.

The checker, after each schedule: the credits (users, ledger, uncollected MODUSER.DAT) are what
they were; no two doors held the ledger at once; no door wrote a board file after another door
had taken the ledger it thought it held; no split-brain once heal has run, and how long heal
took; no door over its time limit. The figures are printed per schedule.

Everything it made is removed at the end, whatever happened, and a run killed halfway leaves
nothing that the next run's start does not remove (every namespace is named fw3-*, every file
is under /tmp/fw3, and every process it started lives in one of those namespaces).

  three_machines.py --build DIR [--set short|soak] [--only NAME,...] [--repeat N] [--door PATH]
"""

import argparse
import fcntl
import os
import random
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time

# The instance's name (--instance, default fw3) prefixes its namespaces and names its directory,
# so that two copies of the test (two developers' builds) can run side by side.
INSTANCE = "fw3"
BASE = "/tmp/fw3"
MNT = BASE + "/bbs"  # every client mounts the volume here, in its own mount namespace
SUBNET = "10.213.7"
HUB = "fw3-hub"


TRACES = "/tmp/fw3-last"  # the doors' traces and screens of the last run, kept after it


def set_instance(name):
    global INSTANCE, BASE, MNT, HUB, TRACES
    INSTANCE, BASE, HUB, TRACES = name, "/tmp/" + name, name + "-hub", "/tmp/%s-last" % name
    MNT = BASE + "/bbs"

SERVERS = ["s1", "s2", "s3"]
CLIENTS = ["c1", "c2", "c3"]
ADDR = {h: "%s.%d" % (SUBNET, i + 1) for i, h in enumerate(SERVERS + CLIENTS)}
VOLUME = "board"
NODES = 12
USERS = 20
START_CREDITS = 1000
DOOR_LIMIT_S = 180.0  # a door still running then is over its limit (and is ended)
SLOW_S = 20.0
DELAY = "50+10"  # wirefilter's delay: ms + jitter, each way of each link
BOARD = "bd"
USER_NAMES = [
    "Ann Archer", "Ben Brook", "Cal Crane", "Dee Dale", "Eve Elm", "Fay Ford", "Gus Gray",
    "Hal Hill", "Ivy Irons", "Jon Judd", "Kit Kerr", "Lou Lane", "Max Moor", "Ned Nash",
    "Oli Oak", "Pam Pike", "Quin Quay", "Ray Rush", "Sue Stone", "Tom Tate",
]
TRACED = ("close,flock,pwrite64,write,ftruncate,fsync,fdatasync,rename,renameat,renameat2,"
          "link,linkat,unlink,unlinkat")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPTIONS_FILE = os.path.join(ROOT, "docs", "gluster-volume-options")

log_lock = threading.Lock()


def say(text):
    with log_lock:
        print(text, flush=True)


def sh(argv, timeout=120, check=True):
    """Runs argv to its end; (exit code, output). A non-zero code raises unless check is off.
    A command still running at its timeout is killed; one that even SIGKILL cannot end (a call
    into a FUSE mount that its client never answers) is left behind with code -2, rather than
    waited for: the rig's clean-up ends it with that mount's client."""
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = p.communicate(timeout=timeout)
        code = p.returncode
    except subprocess.TimeoutExpired:
        p.kill()
        try:
            out, _ = p.communicate(timeout=30)
            code = -1
        except subprocess.TimeoutExpired:
            out, code = "", -2
    out = out or ""
    if code != 0 and check:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(argv), code, out.strip()))
    return code, out


def hub(*argv, **kw):
    return sh(["ip", "netns", "exec", HUB] + list(argv), **kw)


# ---------------------------------------------------------------------------------------------
# Machines: namespaces, the bridge, delays and partitions.

class Machine:
    def __init__(self, name):
        self.name = name
        self.ns = INSTANCE + "-" + name
        self.dir = "%s/%s" % (BASE, name)
        self.holder = 0  # a process that keeps the machine's mount namespace

    def run(self, argv, **kw):
        """argv inside this machine's network and mount namespaces."""
        return sh(["nsenter", "-t", str(self.holder), "-m", "-n", "-u", "--"] + list(argv), **kw)

    def popen(self, argv, **kw):
        return subprocess.Popen(["nsenter", "-t", str(self.holder), "-m", "-n", "-u", "--"] + argv,
                                **kw)

    def path(self, p):
        """A path as this machine sees it, reachable from outside its mount namespace."""
        return "/proc/%d/root%s" % (self.holder, p)

    def cut(self, only=None):
        """Every link of this machine down, or only its link with the machine `only`."""
        if only:
            rules = ("table inet fw3cut {\n chain i { type filter hook input priority -100; "
                     "ip saddr %s drop; }\n chain o { type filter hook output priority -100; "
                     "ip daddr %s drop; }\n}\n" % (ADDR[only], ADDR[only]))
        else:
            rules = ("table inet fw3cut {\n chain i { type filter hook input priority -100; "
                     "policy drop; iif lo accept; }\n chain o { type filter hook output "
                     "priority -100; policy drop; oif lo accept; }\n}\n")
        p = subprocess.run(["ip", "netns", "exec", self.ns, "nft", "-f", "-"], input=rules,
                           text=True, capture_output=True)
        if p.returncode != 0:
            raise RuntimeError("nft in %s: %s" % (self.ns, p.stderr))

    def join(self):
        sh(["ip", "netns", "exec", self.ns, "nft", "delete", "table", "inet", "fw3cut"],
           check=False)

    def set_delay(self, on):
        hub("ip", "link", "set", "v-" + self.name, "master", ("bd-" + self.name) if on else "br0")


def clean_up(quiet=False):
    """Removes whatever a run left: processes in our namespaces, the namespaces, /tmp/fw3."""
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    spaces = [w.split()[0] for w in out.splitlines() if w.startswith(INSTANCE + "-")]
    for _ in range(3):
        pids = []
        for ns in spaces:
            p = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            pids += [int(x) for x in p.stdout.split()]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.5)
    for ns in spaces:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    # Nothing of ours is mounted in this machine's own mount namespace; a mount left there by
    # hand under /tmp/fw3 would stop the removal, so look first.
    with open("/proc/self/mounts") as f:
        ours = [l.split()[1] for l in f if l.split()[1].startswith(BASE + "/")]
    for m in sorted(ours, reverse=True):
        subprocess.run(["umount", "-l", m], capture_output=True)
    if os.path.isdir(BASE):
        shutil.rmtree(BASE, ignore_errors=True)
    if not quiet and spaces:
        say("cleaned up after an earlier run: " + " ".join(spaces))


def make_network(machines):
    sh(["ip", "netns", "add", HUB])
    hub("ip", "link", "set", "lo", "up")
    hub("ip", "link", "add", "br0", "type", "bridge")
    hub("ip", "link", "set", "br0", "up")
    os.makedirs(BASE + "/vde", exist_ok=True)
    for m in machines:
        sh(["ip", "netns", "add", m.ns])
        sh(["ip", "-n", m.ns, "link", "set", "lo", "up"])
        sh(["ip", "-n", HUB, "link", "add", "v-" + m.name, "type", "veth", "peer", "name",
            "eth0", "netns", m.ns])
        sh(["ip", "-n", m.ns, "addr", "add", ADDR[m.name] + "/24", "dev", "eth0"])
        sh(["ip", "-n", m.ns, "link", "set", "eth0", "up"])
        hub("ip", "link", "set", "v-" + m.name, "master", "br0", "up")
        # The delayed path: v-NAME on a bridge of its own with tap A; vde_switch on A, wirefilter
        # from the switch to tap B, B on the shared bridge. Moving v-NAME between br0 and bd-NAME
        # turns the delay on and off while the volume stays mounted.
        a, b, d = "ta-" + m.name, "tb-" + m.name, BASE + "/vde/" + m.name
        hub("ip", "link", "add", "bd-" + m.name, "type", "bridge")
        hub("ip", "tuntap", "add", "dev", a, "mode", "tap")
        hub("ip", "tuntap", "add", "dev", b, "mode", "tap")
        hub("ip", "link", "set", a, "master", "bd-" + m.name, "up")
        hub("ip", "link", "set", b, "master", "br0", "up")
        hub("ip", "link", "set", "bd-" + m.name, "up")
        subprocess.run(["ip", "netns", "exec", HUB, "vde_switch", "--daemon", "--hub", "--tap", a,
                        "--sock", d], stdin=subprocess.DEVNULL,
                       stdout=open(d + ".switch.log", "w"), stderr=subprocess.STDOUT, check=True)
        for _ in range(50):
            if os.path.exists(d + "/ctl"):
                break
            time.sleep(0.1)
        subprocess.run(["ip", "netns", "exec", HUB, "setsid", "-f", "sh", "-c",
                        "sleep infinity | wirefilter -v %s:tap://%s -d %s" % (d, b, DELAY)],
                       stdin=subprocess.DEVNULL, stdout=open(d + ".wire.log", "w"),
                       stderr=subprocess.STDOUT, check=True)
    # Static neighbours: no ARP among the machines, so a cut or a delay changes only what it says.
    for m in machines:
        m.mac = sh(["ip", "-n", m.ns, "-br", "link", "show", "eth0"])[1].split()[2]
    for m in machines:
        for o in machines:
            if o is not m:
                sh(["ip", "-n", m.ns, "neigh", "replace", ADDR[o.name], "lladdr", o.mac, "dev",
                    "eth0", "nud", "permanent"])


def start_holder(m, server):
    """The machine's mount namespace: private /run, its own GlusterFS state and logs."""
    for sub in ("lib/groups", "lib/hooks/1", "log", "brick", "traces"):
        os.makedirs("%s/%s" % (m.dir, sub), exist_ok=True)
    if server and os.path.isdir("/var/lib/glusterd/groups"):
        for g in os.listdir("/var/lib/glusterd/groups"):
            shutil.copy("/var/lib/glusterd/groups/" + g, m.dir + "/lib/groups/" + g)
    script = ("hostname %s && mount --make-rprivate / && mount -t tmpfs fw3run /run && "
              "mkdir -p /run/gluster && mount --bind {d}/lib /var/lib/glusterd && mount --bind {d}/log "
              "/var/log/glusterfs && echo $$ > {d}/holder.pid && exec sleep infinity").format(
                  d=m.dir) % m.ns
    # Its own host name too (a UTS namespace), as each machine of a board has.
    subprocess.Popen(["ip", "netns", "exec", m.ns, "unshare", "-m", "-u", "--propagation", "private",
                      "sh", "-c", script], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=open(m.dir + "/holder.err", "w"), start_new_session=True)
    for _ in range(100):
        try:
            m.holder = int(open(m.dir + "/holder.pid").read())
            return
        except (OSError, ValueError):
            time.sleep(0.05)
    raise RuntimeError("%s: the namespace did not start: %s" %
                       (m.name, open(m.dir + "/holder.err").read()))


# ---------------------------------------------------------------------------------------------
# The volume.

def volume_options():
    """The options from docs/gluster-volume-options, each as `gluster volume set` words; the
    README must show the same lines."""
    lines = [l.strip() for l in open(OPTIONS_FILE) if l.strip() and not l.startswith("#")]
    readme = open(os.path.join(os.path.dirname(os.path.dirname(OPTIONS_FILE)),
                               "README.md")).read()
    missing = [l for l in lines if ("gluster volume set board " + l) not in readme]
    if missing:
        raise RuntimeError("the README does not show these volume options of %s: %s" %
                           (OPTIONS_FILE, "; ".join(missing)))
    return [l.split() for l in lines]


def gluster(server, *words, timeout=120, check=True):
    return server.run(["gluster", "--mode=script"] + list(words), timeout=timeout, check=check)


def make_volume(servers):
    for s in servers:
        s.run(["glusterd", "-p", "/run/glusterd.pid"])
    for s in servers:
        for _ in range(100):
            if gluster(s, "peer", "status", check=False)[0] == 0:
                break
            time.sleep(0.2)
    s1 = servers[0]
    for s in servers[1:]:
        gluster(s1, "peer", "probe", ADDR[s.name])
    for _ in range(150):
        out = gluster(s1, "peer", "status")[1]
        if out.count("(Connected)") == len(servers) - 1:
            break
        time.sleep(0.2)
    else:
        raise RuntimeError("peers did not connect: " + out)
    bricks = ["%s:%s/brick/b" % (ADDR[s.name], s.dir) for s in servers]
    for _ in range(20):
        code, out = gluster(s1, "volume", "create", VOLUME, "replica", "3", *bricks, "force",
                            check=False)
        if code == 0:
            break
        time.sleep(1)  # a peer not yet in the cluster on every side
    else:
        raise RuntimeError("volume create: " + out)
    options = volume_options()
    for words in options:
        gluster(s1, "volume", "set", VOLUME, *words)
    gluster(s1, "volume", "start", VOLUME)
    return options


def mount(client, timeout=60):
    os.makedirs(MNT, exist_ok=True)
    client.run(["mount", "-t", "glusterfs", "%s:/%s" % (ADDR["s1"], VOLUME), MNT],
               timeout=timeout)
    for _ in range(100):
        code, out = client.run(["stat", "-f", "-c", "%T", MNT], check=False)
        if "fuse" in out:
            return
        time.sleep(0.1)
    raise RuntimeError(client.name + ": not mounted")


def remount(client):
    """The client's glusterfs process killed (every call it held then fails) and the volume
    mounted again: what the guide tells a sysop to do with calls a client never answers."""
    pid = fuse_pid(client)
    if pid:
        os.kill(pid, signal.SIGKILL)
    time.sleep(1)
    client.run(["umount", "-l", MNT], check=False, timeout=30)
    mount(client)


def fuse_pid(client):
    """The glusterfs client process serving the client's mount."""
    code, out = sh(["ip", "netns", "pids", client.ns])
    for pid in out.split():
        try:
            cmd = open("/proc/%s/cmdline" % pid).read().split("\0")
        except OSError:
            continue
        if cmd and cmd[0].endswith("glusterfs") and MNT in cmd:
            return int(pid)
    return 0


def brick_pid(server):
    code, out = sh(["ip", "netns", "pids", server.ns])
    for pid in out.split():
        try:
            comm = open("/proc/%s/comm" % pid).read().strip()
        except OSError:
            continue
        if comm == "glusterfsd":
            return int(pid)
    return 0


def heal(server):
    """Triggers heal and waits for its list to empty: (seconds, entries left, split-brain)."""
    code, out = gluster(server, "volume", "heal", VOLUME, "info", check=False)
    before = sum(int(x) for x in re.findall(r"Number of entries: (\d+)", out))
    began = time.time()
    gluster(server, "volume", "heal", VOLUME, check=False)
    left = -1
    while time.time() - began < 120:
        code, out = gluster(server, "volume", "heal", VOLUME, "info", check=False)
        counts = [int(x) for x in re.findall(r"Number of entries: (\d+)", out)]
        left = sum(counts) if len(counts) == 3 else -1
        if left == 0:
            break
        time.sleep(1)
        if int(time.time() - began) % 10 == 0:
            gluster(server, "volume", "heal", VOLUME, check=False)
    code, out = gluster(server, "volume", "heal", VOLUME, "info", "split-brain", check=False)
    split = sum(int(x) for x in re.findall(r"Number of entries in split-brain: (\d+)", out))
    return time.time() - began, left, split, before


# ---------------------------------------------------------------------------------------------
# The board and its doors.

def node_client(node):
    return CLIENTS[(node - 1) % len(CLIENTS)]


def read_locked(path, limit=120):
    """The file's bytes under a shared lock, as the servers have them: the pages this client
    cached (from an earlier read here, a door's or this checker's) are dropped after the lock,
    as the door drops them, or a change another machine made since would read as before."""
    with open(path, "rb") as f:
        began = time.time()
        while True:
            try:
                fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.time() - began > limit:
                    raise RuntimeError("%s stays locked for %d s" % (path, limit))
                time.sleep(0.05)
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        return f.read()


def board_total(client):
    """Users' credits + the ledger + every uncollected MODUSER.DAT, read through client."""
    root = client.path("%s/%s" % (MNT, BOARD))
    users = 0
    # A whole copy that a stopped stand-in left is the users' credits until the next one
    # finishes putting it in place.
    text = read_locked(root + "/host/users.txt")
    copy = root + "/host/users.txt.new"
    if os.path.exists(copy):
        whole = read_locked(copy)
        if whole.endswith(b"#end of the copy\n"):
            text = whole
    for line in text.decode().splitlines():
        if line and not line.startswith("#"):
            users += int(line.split("\t")[1])
    ledger = read_locked(root + "/door/FENWOLD.DAT") if os.path.exists(
        root + "/door/FENWOLD.DAT") else b""
    parked = sum(struct.unpack_from("<i", ledger, i + 28)[0]
                 for i in range(0, len(ledger) - 31, 32))
    uncollected = 0
    for n in range(1, NODES + 1):
        p = "%s/node%d/MODUSER.DAT" % (root, n)
        if os.path.exists(p):
            uncollected += int(read_locked(p).decode().strip() or 0)
    journal = root + "/door/FENWOLD.JNL"
    pending = os.path.getsize(journal) if os.path.exists(journal) else 0
    return users + parked + uncollected, len(ledger) % 32, pending


class Door:
    """One call: the stand-in running the door for a user on a node, on its client's mount."""
    count = 0
    count_lock = threading.Lock()

    def __init__(self, rig, node, user, keys, stop_at_marker=False):
        with Door.count_lock:
            Door.count += 1
            self.id = Door.count
        self.rig, self.node, self.user, self.keys = rig, node, user, keys
        self.client = rig.machines[node_client(node)]
        self.trace = "%s/door-%05d.trace" % (TRACES, self.id)
        self.out = "%s/door-%05d.out" % (TRACES, self.id)
        self.host_trace = "%s/door-%05d.host" % (TRACES, self.id)
        env = dict(os.environ, FW3_TRACE=self.trace,
                   FW3_STOP="-e inject=link:signal=SIGSTOP:when=1" if stop_at_marker else "")
        # The stand-in under strace too (not -f: the door has its own): its holds of users.txt.
        argv = ["strace", "-q", "-ttt", "-T", "-y", "-o", self.host_trace, "-e",
                "trace=" + TRACED, rig.host_tool, "run", "%s/%s" % (MNT, BOARD), "--node",
                str(node), "--user", str(user), "--door", BASE + "/door.sh"]
        if keys == "withdraw":
            argv += ["--", "withdraw"]
            self.keys = " "
        self.began = time.time()
        self.proc = self.client.popen(argv, stdin=subprocess.PIPE, stdout=open(self.out, "wb"),
                                      stderr=subprocess.STDOUT, env=env, start_new_session=True)
        try:
            self.proc.stdin.write(self.keys.encode() + b"    ")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # the stand-in refused the call before reading a key: its exit code tells
        self.ended = None
        self.code = None

    def wait(self, limit=DOOR_LIMIT_S):
        try:
            self.code = self.proc.wait(timeout=max(0.1, self.began + limit - time.time()))
        except subprocess.TimeoutExpired:
            self.code = None  # over its limit: ended below
            kill_tree(self.proc.pid)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                # Still in a call into the mount that its client never answers, which SIGKILL
                # cannot end: the machine's mount is given up, as a sysop would.
                self.rig.mount_wedged(self.client)
                self.proc.wait()
        self.ended = time.time()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        return self.code

    def door_pid(self):
        """The door itself: the traced fenwold under the stand-in's strace."""
        for pid in descendants(self.proc.pid):
            try:
                if open("/proc/%d/comm" % pid).read().strip() == "fenwold":
                    return pid
            except OSError:
                pass
        return 0


def open_or(path, otherwise=""):
    try:
        return open(path).read()
    except OSError:
        return otherwise


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            for t in os.listdir("/proc/%d/task" % p):
                kids = open("/proc/%d/task/%s/children" % (p, t)).read().split()
                out += [int(k) for k in kids]
                todo += [int(k) for k in kids]
        except OSError:
            pass
    return out


def kill_tree(pid):
    for p in [pid] + descendants(pid):
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


def resume(pid):
    try:
        os.kill(pid, signal.SIGCONT)
        return True
    except ProcessLookupError:
        return False



class Load:
    """Every node busy: a thread per node runs one call after another until stopped."""

    def __init__(self, rig, nodes, favour=0):
        self.rig, self.nodes, self.favour = rig, nodes, favour
        self.stop = threading.Event()
        self.doors = []
        self.busy_users = set(rig.reserved)
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.loop, args=(n,), daemon=True) for n in nodes]

    def start(self):
        for t in self.threads:
            t.start()

    def pick_user(self, rng):
        with self.lock:
            free = [u for u in range(1, USERS + 1) if u not in self.busy_users]
            u = rng.choice(free)
            self.busy_users.add(u)
            return u

    def loop(self, node):
        rng = random.Random(self.rig.seed * 100 + node + len(self.doors))
        while not self.stop.is_set():
            user = self.pick_user(rng)
            roll = rng.randrange(100)
            if roll < 60:
                others = [u for u in range(1, USERS + 1) if u != user]
                to = rng.choice(others)
                if self.favour and self.favour != user and rng.randrange(2):
                    to = self.favour
                keys = "D%d\r%d\r\r " % (to, rng.randrange(1, 61))
            elif roll < 85:
                keys = "W "
            else:
                keys = "withdraw"
            d = Door(self.rig, node, user, keys)
            with self.lock:
                self.doors.append(d)
            d.wait()
            with self.lock:
                self.busy_users.discard(user)
            if d.code != 0:
                self.stop.wait(1.0)  # a refused or broken call: the next one a little later

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(DOOR_LIMIT_S + 30)


# ---------------------------------------------------------------------------------------------
# What the traces tell.

# pid, time of entry, call, arguments, result, [duration]
# What a caller (or the stand-in, on the same screen) may be told when the file system fails.
SEEN = ["Couldn't open FENWOLD.DAT", "Can't create FENWOLD.DAT", "NOPEN: ACCESS DENIED",
        "NOPEN COLLISION", "cannot be told", "Nothing was transferred", "Error writing",
        "Error opening", "stays held by another program", "is left from an earlier call",
        "is in use", "Transport endpoint is not connected", "settle it"]

# The door's trace (strace -f) begins each line with the pid; the stand-in's (no -f) does not.
LINE = re.compile(r"^(?:(\d+) +)?(\d+\.\d+) (\w+)\((.*)\) += (-?\d+|\?)(?:.*<(\d+\.\d+)>)?$")
EXITED = re.compile(r"^(?:(\d+) +)?(\d+\.\d+) \+\+\+ (exited|killed)")


def parse_trace(path, held="/FENWOLD.DAT"):
    """(hold intervals on the file held (by its path's end) [(start, end)], writes [(time,
    call, file, ok)], first and last time, moves committed)."""
    holds, writes, first, last, moves = [], [], None, None, 0
    held_fd, held_at = None, None
    try:
        lines = open(path, errors="replace").read().splitlines()
    except OSError:
        return holds, writes, None, None, 0
    for line in lines:
        m = LINE.match(line)
        e = EXITED.match(line)
        if e:
            last = float(e.group(2))
            continue
        if not m:
            continue
        t, call, args, ret = float(m.group(2)), m.group(3), m.group(4), m.group(5)
        took = float(m.group(6) or 0)
        first = first if first is not None else t
        last = t + took
        fd = re.match(r"(\d+)<([^>]*)>", args)
        path_ = fd.group(2) if fd else ""
        # A hold counts from the return of its lock (the grant came before) to the entry of the
        # unlock or close that gives it back (the release comes after): two holds that overlap
        # so measured overlapped on the servers too.
        if call == "flock" and path_.endswith(held) and "LOCK_EX" in args and ret == "0":
            held_fd, held_at = fd.group(1), t + took
        elif (call == "close" or (call == "flock" and "LOCK_UN" in args)) and \
                held_fd is not None and fd and fd.group(1) == held_fd:
            holds.append((held_at, t))
            held_fd = None
        elif call in ("pwrite64", "write", "ftruncate", "fsync", "fdatasync", "rename",
                      "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat"):
            # A name relative to a directory descriptor is taken with that directory's path.
            names = []
            if call.startswith(("rename", "link", "unlink")):  # a write's quoted text is data
                names = [n if n.startswith("/") or not d else d + "/" + n for d, n in
                         re.findall(r'(?:(?:\d+|AT_FDCWD)<([^>]*)>, )?"([^"]*)"', args)]
            target = names[-1] if names else path_
            if MNT + "/" not in target:
                continue  # the caller's line, a pipe
            if call.startswith("rename") and target.endswith("/MODUSER.DAT") and ret == "0":
                moves += 1
            if call in ("fsync", "fdatasync"):
                continue
            writes.append((t, call, target.rsplit("/", 1)[-1], ret != "?" and int(ret) >= 0))
    if held_fd is not None:
        holds.append((held_at, last if last is not None else held_at))
    return holds, writes, first, last, moves


CREDITS_SAID = re.compile(r"fenwold-host: (.+?)'s credits (-?\d+) -> (-?\d+)")
USERS_REWRITE = re.compile(r"^(\d+\.\d+) write\(\d+<[^>]*/host/users\.txt>")


def stand_in_chains(doors):
    """Whether each stand-in changed a user's credits from what the last one left: the
    stand-ins' own words ("X's credits A -> B") in the order of their rewrites of users.txt.
    A user's A other than the B before is a change that read users.txt as an earlier writer
    left it (a stale read) and so undid the writes in between. (broken links, examples,
    stand-ins whose words and rewrites do not pair, which leave the chains unjudged)."""
    said, unpaired = [], 0
    for d in doors:
        text = open_or(d.out, "")
        words = CREDITS_SAID.findall(text)
        times = [float(m.group(1)) for m in map(USERS_REWRITE.match,
                                                 open_or(d.host_trace, "").splitlines()) if m]
        if len(words) != len(times):
            unpaired += 1
            continue
        said += [(t, d, w) for t, w in zip(times, words)]
    said.sort(key=lambda x: x[0])
    last, broken, examples = {}, 0, []
    for t, d, (user, before, after) in said:
        if user in last and last[user][0] != int(before):
            broken += 1
            if len(examples) < 5:
                examples.append("stand-in %d (node %d) found %s with %s credits where stand-in %d "
                                "had left %d: %+d" % (d.id, d.node, user, before, last[user][1],
                                                      last[user][0],
                                                      int(before) - last[user][0]))
        last[user] = (int(after), d.id)
    return broken, examples, unpaired


def judge(doors):
    """Overlapping holds, writes after a lost hold (and failed attempts), per-door figures:
    the doors' holds of the ledger, and the stand-ins' of the user list."""
    parsed = [(d, parse_trace(d.trace)) for d in doors]
    a = overlaps_and_late(parsed, "door")
    b = overlaps_and_late([(d, parse_trace(d.host_trace, "/host/users.txt")) for d in doors],
                          "stand-in")
    times = []
    moves = 0
    for d, p in parsed:
        moves += p[4]
        if p[4] and p[2] is not None:
            times.append(p[3] - p[2])
    return a[0], a[1], a[2], a[3] + b[3], moves, times, b[0], b[1]


def overlaps_and_late(parsed, who):
    holds = [(a, b, i) for i, (d, p) in enumerate(parsed) for (a, b) in p[0]]
    holds.sort()
    overlaps = 0
    lost_at = {}
    for k, (a, b, i) in enumerate(holds):
        for a2, b2, j in holds[k + 1:]:
            if a2 >= b:
                break
            if j != i:
                overlaps += 1
                lost_at[(i, a)] = min(lost_at.get((i, a), a2), a2)
    late_writes, late_tries = 0, 0
    examples = []
    for i, (d, p) in enumerate(parsed):
        for (a, b) in p[0]:
            lost = lost_at.get((i, a))
            if lost is None:
                continue
            for (t, call, name, ok) in p[1]:
                if lost < t <= b + 0.001:
                    if ok:
                        late_writes += 1
                        if len(examples) < 5:
                            examples.append("%s %d (node %d): %s %s %.1f s after another took "
                                            "its lock" % (who, d.id, d.node, call, name,
                                                          t - lost))
                    else:
                        late_tries += 1
    return overlaps, late_writes, late_tries, examples


# ---------------------------------------------------------------------------------------------
# The rig: machines, volume, board, and the schedules.

class Rig:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        args.build = os.path.abspath(args.build)
        self.host_tool = os.path.join(args.build, "fenwold-host")
        self.door = os.path.abspath(args.door) if args.door else os.path.join(args.build, "fenwold")
        self.floor = os.path.join(args.build, "fenwold-withdraw-floor")
        self.machines = {n: Machine(n) for n in SERVERS + CLIENTS}
        self.servers = [self.machines[n] for n in SERVERS]
        self.clients = [self.machines[n] for n in CLIENTS]
        self.reserved = set()
        self.rows = []
        self.failures = []
        self.wedged = []  # clients whose mount was given up in this schedule
        self.lost = []  # clients whose lost calls were ended by mounting again
        self.failures_here = []  # what a fault found wrong in this schedule
        self.wedge_lock = threading.Lock()

    def set_up(self):
        clean_up()
        shutil.rmtree(TRACES, ignore_errors=True)
        os.makedirs(TRACES)
        os.makedirs(BASE)
        with open(BASE + "/door.sh", "w") as f:
            f.write("#!/bin/sh\n# The door under strace: its locks and writes, timed.\n"
                    "exec strace -f -q -ttt -T -y -o \"$FW3_TRACE\" -e trace=%s $FW3_STOP '%s' "
                    "\"$@\"\n" % (TRACED, self.door))
        os.chmod(BASE + "/door.sh", 0o755)
        ms = list(self.machines.values())
        make_network(ms)
        for m in ms:
            start_holder(m, m.name in SERVERS)
        self.options = make_volume(self.servers)
        for c in self.clients:
            mount(c)
        c1 = self.clients[0]
        root = "%s/%s" % (MNT, BOARD)
        c1.run([self.host_tool, "create", root, "--nodes", str(NODES), "--name", "Three Machines"])
        for name in USER_NAMES[:USERS]:
            c1.run([self.host_tool, "adduser", root, name, "--credits", str(START_CREDITS),
                    "--term", "plain", "--rows", "127"])
        self.total = board_total(c1)[0]

    def tear_down(self):
        for c in self.clients:
            if c.holder:
                c.run(["umount", "-l", MNT], check=False, timeout=30)
        if self.servers[0].holder:
            gluster(self.servers[0], "volume", "stop", VOLUME, "force", check=False, timeout=30)
        clean_up(quiet=True)

    # One schedule: the load on every node while fault() runs, then the checks.
    def schedule(self, name, fault, load_s, favour=0, nodes=None, in_hold=False):
        say("-- %s" % name)
        self.in_hold_schedule = in_hold
        began = time.time()
        load = Load(self, nodes or list(range(1, NODES + 1)), favour)
        load.start()
        extra = []
        try:
            note = fault(load, extra) or ""
        finally:
            remaining = began + load_s - time.time()
            if remaining > 0:
                time.sleep(remaining)
            load.finish()
            for d in extra:
                if d.ended is None:
                    d.wait()
            for m in self.machines.values():
                m.join()
                m.set_delay(False)
        self.check(name, load.doors + extra, time.time() - began, note)

    def mount_wedged(self, c):
        """A call into c's mount that even SIGKILL cannot end: the mount's client is killed
        (every call it held then fails), and the volume mounted again, once per schedule. The
        schedule fails: its doors did not end by themselves."""
        with self.wedge_lock:
            if c.name in self.wedged:
                return
            self.wedged.append(c.name)
            stuck = [p for p in sh(["ip", "netns", "pids", c.ns], check=False)[1].split()
                     if open_or("/proc/%s/stat" % p).split(") ")[-1][:1] == "D"]
            say("   %s's mount does not answer %d calls (SIGKILL cannot end them): its client "
                "(pid %d) is killed and the volume mounted again" % (c.name, len(stuck),
                                                                     fuse_pid(c)))
            remount(c)

    def free_node(self, c, n):
        """A node a call left in use, freed as the sysop does: `node N free` finishes the ended
        call (its change applied once, MODUSER.DAT removed); only a node set in use with no
        call recorded is set waiting for a call by hand."""
        code, out = c.run([self.host_tool, "node", "%s/%s" % (MNT, BOARD), str(n), "free"],
                          check=False, timeout=30)
        if code != 0:
            c.run([self.host_tool, "node", "%s/%s" % (MNT, BOARD), str(n), "--status",
                   "waiting_for_call", "--user", "0"], check=False, timeout=30)

    def free_nodes(self):
        """Nodes a call left marked in use (its stand-in lost its mount), counted and freed, as
        a sysop would once no call is on them."""
        left = []
        for n in range(1, NODES + 1):
            c = self.machines[node_client(n)]
            code, out = c.run([self.host_tool, "node", "%s/%s" % (MNT, BOARD), str(n)],
                              check=False, timeout=30)
            if "in_use" in out:
                left.append(n)
                self.free_node(c, n)
        return left

    def settle_round(self):
        """A withdrawal on every client after the fault: the next door settles what a stopped
        one left pending."""
        for k, c in enumerate(self.clients):
            d = Door(self, k + 1, USERS - k, "withdraw")
            d.wait(60)

    def check(self, name, doors, seconds, note):
        heal_s, heal_left, split, heal_before = heal(self.servers[0])
        stuck = self.free_nodes()
        self.settle_round()
        # Past the mount's attribute timeout (1 s), so that c1's client asks the servers for the
        # files' sizes too: a record another machine added just now is read.
        time.sleep(1.5)
        total, partial, pending = board_total(self.clients[0])
        overlaps, late, tries, examples, moves, times, host_overlaps, host_late = judge(doors)
        stale, stale_examples, unpaired = stand_in_chains(doors)
        lengths = [(d.ended - d.began) for d in doors if d.ended]
        over = [d for d in doors if d.code is None]
        slow = [x for x in lengths if x > SLOW_S]
        caller_unknown = 0
        seen = {}
        for d in doors:
            try:
                text = open(d.out, "rb").read().decode("latin-1")
            except OSError:
                continue
            if "cannot be told" in text:
                caller_unknown += 1
            for words in SEEN:
                if words in text:
                    seen[words] = seen.get(words, 0) + 1
        row = dict(name=name, doors=len(doors), moves=moves, credits=total - self.total,
                   slow=len(slow), longest=max(lengths) if lengths else 0.0,
                   median=statistics.median(times) if times else 0.0, overlaps=overlaps,
                   late=late, tries=tries, split=split, heal_left=heal_left, heal_s=heal_s,
                   over=len(over), partial=partial, pending=pending, unknown=caller_unknown,
                   host_overlaps=host_overlaps, host_late=host_late, stale=stale,
                   seconds=seconds, note=note)
        row["wedged"] = list(self.wedged)
        self.rows.append(row)
        bad = []
        if row["credits"]:
            bad.append("%+d credits%s" % (row["credits"], ", a move pending" if pending else ""))
        # A door cut off in its hold still holds the ledger as it sees it while the servers give
        # it to another: there the overlap is the fault itself, and what counts is whether the
        # cut-off door wrote afterwards. Anywhere else two holds at once are locks that failed.
        if overlaps and not self.in_hold_schedule:
            bad.append("%d overlapping holds" % overlaps)
        if late:
            bad.append("%d writes after a lost hold" % late)
        if host_overlaps or host_late:
            bad.append("the stand-ins: %d overlapping holds of users.txt, %d writes after a lost "
                       "hold" % (host_overlaps, host_late))
        # A stand-in that could not say what it did leaves the chains unjudged: the total
        # still tells.
        if stale and not unpaired:
            bad.append("%d stand-ins changed credits from a stale users.txt" % stale)
        if split or heal_left:
            bad.append("split-brain %d, heal entries left %d" % (split, heal_left))
        if over:
            bad.append("%d doors over %d s" % (len(over), DOOR_LIMIT_S))
        if partial:
            bad.append("a partial ledger record")
        if self.wedged:
            bad.append("calls on %s's mount never answered (its client killed to end them)" %
                       ", ".join(self.wedged))
        bad += self.failures_here
        say("   %d doors, %d moves, credits %+d, over %.0f s: %d (longest %.1f s), door time "
            "per move median %.2f s, overlapping holds %d, writes after a lost hold %d (%d "
            "refused), split-brain %d, heal %.0f s for %d entries (%d left), callers told 'cannot be told' %d; "
            "the stand-ins' holds of users.txt overlapping %d, writes after a lost one %d, "
            "changes from a stale users.txt %d%s%s"
            % (row["doors"], moves, row["credits"], SLOW_S, row["slow"], row["longest"],
               row["median"], overlaps, late, tries, split, heal_s, heal_before, heal_left,
               caller_unknown, host_overlaps, host_late, stale,
               " (%d stand-ins unpaired: not judged)" % unpaired if unpaired else "",
               (", " + note) if note else ""))
        if stuck or pending:
            say("   nodes left in use: %s; the journal after the settling withdrawals: %d bytes%s"
                % (", ".join(map(str, stuck)) or "none", pending,
                   " (a move still pending)" if pending else ""))
        if seen:
            say("   callers and stand-ins saw: " + "; ".join(
                "\"%s\" %d" % (w, n) for w, n in sorted(seen.items(), key=lambda x: -x[1])))
        for e in examples + stale_examples:
            say("   " + e)
        if row["credits"]:
            self.keep_board(name)
        if bad:
            self.failures.append("%s: %s" % (name, ", ".join(bad)))
            say("   FAILED: " + ", ".join(bad))
        self.total = total  # the next schedule is judged from here
        self.wedged, self.lost, self.failures_here = [], [], []

    def keep_board(self, name):
        """The board's shared files as they are, for a look after the run."""
        to = "%s/board after %s" % (TRACES, name)
        root = self.clients[0].path("%s/%s" % (MNT, BOARD))
        shutil.copytree(root, to, ignore_dangling_symlinks=True, dirs_exist_ok=True)

    # ---- the faults
    def none(self, load, extra):
        return ""

    def delayed(self, load, extra):
        for m in self.machines.values():
            m.set_delay(True)
        return "rtt %s" % self.rtt()

    def rtt(self):
        """The median of 5 TCP connects from c1 to s1's glusterd: one round trip each."""
        probe = ("import socket,time,statistics\nt=[]\nfor i in range(5):\n s=socket.socket()\n"
                 " a=time.time()\n s.connect(('%s',24007))\n t.append(time.time()-a)\n s.close()"
                 "\nprint('%%.0f ms'%%(statistics.median(t)*1000))" % ADDR["s1"])
        code, out = sh(["ip", "netns", "exec", self.clients[0].ns, sys.executable, "-c", probe],
                       check=False)
        return out.strip() if code == 0 else "?"

    def client_cut(self, load, extra, seconds=20):
        time.sleep(5)
        c3 = self.clients[2]
        c3.cut()
        time.sleep(seconds)
        c3.join()
        back = self.wait_mount(c3)
        lost = self.lost_calls(c3)
        note = "c3 cut off %d s, its mount answered again %.0f s later" % (seconds, back)
        if lost:
            note += "; %d calls c3's client never answered: %s; its client killed and the " \
                    "volume mounted again" % (len(lost), ", ".join(lost))
        return note

    def lost_calls(self, c, settle=30, look=5):
        """Calls into c's mount that its client lost: `settle` s after its mount answers again,
        processes still in the same system call `look` s apart, waiting for the client's answer
        (or behind such a call). GlusterFS's client was seen to forget requests made while it
        reconnected (an unlink, an open), which leaves their callers unkillable. They are ended as
        the guide tells a sysop: the client killed, the volume mounted again. A blocking lock
        request among them is the door's doing (it never makes one on a shared mount) and fails
        the schedule."""
        def snapshot():
            calls = {}
            for p in sh(["ip", "netns", "pids", c.ns], check=False)[1].split():
                wchan = open_or("/proc/%s/wchan" % p)
                state = open_or("/proc/%s/stat" % p).split(") ")[-1][:1]
                if wchan == "request_wait_answer" or state == "D":
                    calls[p] = (open_or("/proc/%s/comm" % p).strip(),
                                open_or("/proc/%s/syscall" % p).split()[:3])
            return calls
        time.sleep(settle)
        first = snapshot()
        time.sleep(look)
        stuck = {p: v for p, v in snapshot().items() if first.get(p) == v}
        if not stuck:
            return []
        names = {"73": "flock", "257": "openat", "87": "unlink", "1": "write", "0": "read",
                 "82": "rename", "86": "link", "75": "fdatasync", "74": "fsync"}
        lost = []
        for comm, call in stuck.values():
            name = names.get(call[0] if call else "", "call %s" % (call[:1] or ["?"])[0])
            blocking_lock = name == "flock" and len(call) > 2 and not int(call[2], 16) & 4
            if blocking_lock:
                self.failures_here.append("a blocking lock request on %s never answered" %
                                          c.name)
            lost.append("%s in %s%s" % (comm, name, " (blocking)" if blocking_lock else ""))
        with self.wedge_lock:
            self.lost.append(c.name)
            remount(c)
        return sorted(lost)

    def client_server_cut(self, load, extra, seconds=25):
        """c3 loses s3 alone: its writes reach s1 and s2, and s3 stays a turn behind until heal,
        while c1 and c2 still read from all three."""
        time.sleep(5)
        c3 = self.clients[2]
        c3.cut(only="s3")
        time.sleep(seconds)
        c3.join()
        note = "c3 cut off from s3 %d s" % seconds
        # Then every machine, as the guide tells the sysop: calls on c1 and c2 were once seen to
        # stay waiting after c3's client had been ended.
        for c, settle in ((c3, 30), (self.clients[0], 0), (self.clients[1], 0)):
            lost = self.lost_calls(c, settle=settle)
            if lost:
                note += "; %d calls %s's client never answered: %s; its client killed and the " \
                        "volume mounted again" % (len(lost), c.name, ", ".join(lost))
        return note

    def server_cut(self, load, extra, seconds=50):
        time.sleep(5)
        self.servers[2].cut()
        time.sleep(seconds)
        self.servers[2].join()
        return "s3 cut off %d s" % seconds

    def brick_kill(self, load, extra, seconds=15):
        time.sleep(5)
        pid = brick_pid(self.servers[1])
        if pid:
            os.kill(pid, signal.SIGKILL)
        time.sleep(seconds)
        gluster(self.servers[0], "volume", "start", VOLUME, "force")
        return "s2's brick (pid %d) killed, restarted after %d s" % (pid, seconds)

    def fuse_kill(self, load, extra):
        time.sleep(5)
        c = self.clients[1]
        pid = fuse_pid(c)
        if pid:
            os.kill(pid, signal.SIGKILL)
        time.sleep(3)
        c.run(["umount", "-l", MNT], check=False)
        mount(c)
        return "c2's FUSE process (pid %d) killed, remounted" % pid

    def hold(self, load, extra, idle):
        """A deposit on c3 stopped between its marker and its ledger write; c3 cut off; busy:
        the door goes on at once, into the cut; idle: it stays stopped while the servers drop
        its lock and the other clients use the ledger, and goes on after c3 is back."""
        victim_node = self.victim_node()
        payer, payee = self.reserved_pair
        time.sleep(2)
        d = Door(self, victim_node, payer, "D%d\r%d\r\r " % (payee, 37), stop_at_marker=True)
        extra.append(d)
        pid = 0
        deadline = time.time() + 60
        while time.time() < deadline:
            # A traced door shows "t" at each of its traced calls; only strace's own line says
            # that the injected SIGSTOP has stopped it.
            pid = d.door_pid()
            try:
                stopped = "--- stopped by SIGSTOP ---" in open(d.trace, errors="replace").read()
            except OSError:
                stopped = False
            if pid and stopped:
                break
            if d.proc.poll() is not None:
                raise RuntimeError("the door to be caught in its hold ended before its marker "
                                   "(exit %s): see %s" % (d.proc.returncode, d.out))
            time.sleep(0.05)
        else:
            raise RuntimeError("the door to be caught in its hold did not stop there")
        stopped_at = time.time()
        c3 = self.clients[2]
        c3.cut()
        if not idle:
            resume(pid)
        time.sleep(self.args.hold_cut)
        c3.join()
        back = self.wait_mount(c3)
        if idle:
            time.sleep(self.args.hold_after)
            if not resume(pid):
                say("   the stopped door %d was gone before it was continued" % d.id)
        d.wait()
        return ("victim door %d on node %d (c3) %s, c3 cut off %d s, its mount answered again "
                "%.0f s later; the door ended %.0f s after its stop" % (
                    d.id, victim_node, "busy" if not idle else "idle until %d s after c3's mount "
                    "answered" % self.args.hold_after, self.args.hold_cut, back,
                    d.ended - stopped_at))

    def wait_mount(self, c, limit=120):
        """Seconds until a fresh look at the board through c's mount succeeds again."""
        began = time.time()
        while time.time() - began < limit:
            code, out = c.run(["stat", "-c", "%s", "%s/%s/door/FENWOLD.DAT" % (MNT, BOARD)],
                              check=False, timeout=10)
            if code == 0:
                break
            time.sleep(0.5)
        return time.time() - began

    def victim_node(self):
        """One of c3's nodes for the door caught in its hold: one without a change the stand-in
        left unapplied, set waiting for a call (an earlier victim's stand-in may have left it in
        use when its mount failed)."""
        c3 = self.clients[2]
        nodes = [n for n in range(1, NODES + 1) if node_client(n) == "c3"]
        self.victim_turn = getattr(self, "victim_turn", -1) + 1
        for k in range(len(nodes)):
            n = nodes[(self.victim_turn + k) % len(nodes)]
            if not os.path.exists(c3.path("%s/%s/node%d/MODUSER.DAT" % (MNT, BOARD, n))):
                break
        # Every c3 node is freed: the payer may still be "on line" on an earlier victim's node.
        left = []
        for k in nodes:
            code, out = c3.run([self.host_tool, "node", "%s/%s" % (MNT, BOARD), str(k)],
                               check=False)
            if "in_use" in out:
                left.append(k)
                self.free_node(c3, k)
            else:
                c3.run([self.host_tool, "node", "%s/%s" % (MNT, BOARD), str(k), "--status",
                        "waiting_for_call", "--user", "0"], check=False)
        if left:
            say("   c3's node%s %s left in use by an earlier call: set waiting for a call" %
                ("s" if len(left) > 1 else "", ", ".join(map(str, left))))
        return n


    # ---- the cluster's figure: a paying withdrawal on the delayed links against the floor
    def copies_probe(self, seconds=20):
        """What the door relies on of a replica when one client reaches only two servers: c3,
        cut off from s3, rewrites ten files one after another under their locks, while c1 and
        c2 read them in a loop under theirs, as a door reads the ledger. A read that returns
        less than the last write finished before its lock was granted read a copy left behind
        (s3's, unless the client was told to look again). Ten files, so that some are read from
        s3 whichever server each client picks for a file."""
        c1, c2, c3 = self.clients
        d = MNT + "/probe"
        c1.run(["mkdir", "-p", d])
        c1.run([sys.executable, "-c", PROBE_CODE, "write", d, "0"])
        logs = "%s/probe" % TRACES
        os.makedirs(logs, exist_ok=True)
        readers = [c.popen([sys.executable, "-c", PROBE_CODE, "read", d, str(seconds + 30)],
                           stdout=open("%s/reads-%s" % (logs, c.name), "w"))
                   for c in (c1, c2)]
        time.sleep(3)
        c3.cut(only="s3")
        try:
            time.sleep(15)  # past the ping timeout: c3's client writes to s1 and s2 alone
            with open(logs + "/writes", "w") as w:
                began, k = time.time(), 0
                while time.time() - began < seconds:
                    k += 1
                    w.write(c3.run([sys.executable, "-c", PROBE_CODE, "write", d, str(k)],
                                   check=False, timeout=60)[1])
        finally:
            c3.join()
        for r in readers:
            r.wait(timeout=120)
        writes = [l.split() for l in open(logs + "/writes") if l.startswith("W ")]
        old = short = reads = 0
        for c in (c1, c2):
            for line in open("%s/reads-%s" % (logs, c.name)):
                x = line.split()
                if x[:1] != ["R"]:
                    continue
                reads += 1
                granted, name, got = float(x[1]), x[2], (x[3] if len(x) > 3 else "")
                done = [w[3] for w in writes if w[2] == name and float(w[1]) < granted]
                want = done[-1] if done else "0"
                if got != want and int(got or 0) < int(want):
                    if want.startswith(got):
                        short += 1
                    else:
                        old += 1
        heal_s, heal_left, split, heal_before = heal(self.servers[0])
        say("-- %s" % PROBE)
        say("   %d writes by c3 (cut off from s3), %d reads under locks on c1 and c2: %d read a "
            "copy left behind, %d read short; heal %.0f s for %d entries (%d left), split-brain "
            "%d" % (len(writes), reads, old, short, heal_s, heal_before, heal_left, split))
        bad = []
        if old or short:
            bad.append("%d reads of a copy left behind, %d short" % (old, short))
        if not writes or not reads:
            bad.append("nothing was written or read")
        if split or heal_left:
            bad.append("split-brain %d, heal entries left %d" % (split, heal_left))
        if bad:
            self.failures.append("%s: %s" % (PROBE, ", ".join(bad)))
            say("   FAILED: " + ", ".join(bad))

    def floor_figure(self, runs):
        """The same paying withdrawal as make bench times, by the door and by the floor program
        (the system calls of a crash-safe withdrawal and nothing else), each on a board of its
        own on c1's mount, the links delayed: time, and the system calls on the mount (each a
        round trip at least) of one run under strace."""
        c = self.clients[0]
        boards = {}
        for label, program in (("door", self.door), ("floor", self.floor)):
            root = "%s/t%s" % (MNT, label)
            boards[label] = (root, program)
            c.run([self.host_tool, "create", root, "--nodes", "1", "--name", "Timed"])
            c.run([self.host_tool, "adduser", root, "Ann Archer", "--credits", "0", "--term",
                   "plain", "--rows", "127"])
        # One stand-in run, before the delay, writes the drop file; the floor's board gets the
        # same with its own paths. The timed runs start each program straight, as a host would.
        p = c.popen([self.host_tool, "run", boards["door"][0], "--node", "1", "--user", "1",
                     "--door", self.door], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
        p.communicate(b"Q    ", timeout=120)
        drop = open(c.path(boards["door"][0] + "/node1/XTRN.DAT")).read()
        with open(c.path(boards["floor"][0] + "/node1/XTRN.DAT"), "w") as f:
            f.write(drop.replace(boards["door"][0], boards["floor"][0]))

        def one(root, program, tracer=""):
            with open(c.path(root + "/door/FENWOLD.DAT"), "wb") as f:
                f.write(struct.pack("<h26si", 1, b"Ann Archer", 100))
                os.fsync(f.fileno())
            change = c.path(root + "/node1/MODUSER.DAT")
            if os.path.exists(change):
                os.unlink(change)
            began = time.time()
            q = c.popen(["env", "SBBSNODE=%s/node1/" % root, "sh", "-c",
                         "cd %s/door && exec %s %s 1 60 WITHDRAW" % (root, tracer, program)],
                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
            q.communicate(b" ", timeout=600)
            ms = (time.time() - began) * 1000
            paid = open(change).read().strip() if os.path.exists(change) else ""
            if paid != "100":
                raise RuntimeError("%s's timed withdrawal did not pay: %r" % (program, paid))
            return ms

        for m in self.machines.values():
            m.set_delay(True)
        try:
            rtt = self.rtt()
            res = {}
            for label, (root, program) in boards.items():
                times = [one(root, program) for _ in range(runs)]
                tr = "%s/%s-calls.trace" % (TRACES, label)
                one(root, program, "strace -f -y -T -o " + tr)
                lines = [l for l in open(tr).read().splitlines() if "+++" not in l]
                on_mount = sum(1 for l in lines if MNT + "/" in l)
                res[label] = (statistics.median(times), len(lines), on_mount)
            d, f = res["door"], res["floor"]
            say("Paying withdrawal on delayed links (ping c1->s1 %s), median of %d: door %.0f ms, "
                "floor %.0f ms: %.2fx (goal <= 1.5x; shown, not judged); system calls %d, %d of "
                "them on the mount, against the floor's %d, %d" % (
                    rtt, runs, d[0], f[0], d[0] / f[0], d[1], d[2], f[1], f[2]))
            self.floor_row = (rtt, d, f)
        finally:
            for m in self.machines.values():
                m.set_delay(False)


SCHEDULES = {
    # name: (fault, load seconds in the short set, in the soak)
    "none": ("none", 20, 40),
    "delayed links": ("delayed", 40, 120),
    "client cut off": ("client_cut", 35, 45),
    "client cut off from one server": ("client_server_cut", 35, 45),
    "server cut off": ("server_cut", 60, 70),
    "brick killed": ("brick_kill", 30, 40),
    "FUSE process killed": ("fuse_kill", 25, 35),
    "client cut off in a busy hold": ("hold_busy", 0, 0),
    "client cut off in an idle hold": ("hold_idle", 0, 0),
}
FLOOR = "withdrawal against its floor"
PROBE = "reads after writes that missed a server"
# The probe's writer and readers, run on a client: the lock, then the cached pages dropped and
# the bytes read or written, as the door does. Each line: what, when the lock was granted (a
# write: when it was done), the file, the value.
PROBE_CODE = r"""
import fcntl, os, sys, time
what, d = sys.argv[1], sys.argv[2]
names = ["F%d" % i for i in range(10)]
def held(name, fn):
    fd = os.open(os.path.join(d, name), os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    granted = time.time()
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    got = fn(fd)
    fcntl.flock(fd, fcntl.LOCK_UN)
    os.close(fd)
    return granted, got
if what == "write":
    v = sys.argv[3].encode()
    for n in names:
        held(n, lambda fd: (os.pwrite(fd, v, 0), os.ftruncate(fd, len(v)), os.fsync(fd)))
        print("W %.4f %s %s" % (time.time(), n, sys.argv[3]), flush=True)
else:
    end = time.time() + float(sys.argv[3])
    while time.time() < end:
        for n in names:
            t, got = held(n, lambda fd: os.pread(fd, 32, 0).decode())
            print("R %.4f %s %s" % (t, n, got), flush=True)
        time.sleep(0.02)
"""
# "client cut off from one server" runs in the soak only: in a run of the short set c3's client
# never answered four calls made while s3 was silent, and doors on c1 and c2 then stayed in their
# calls past the door's limit even after c3's client was ended; the probe shows the reads that
# schedule is about, in a fraction of its time and every time.
SHORT = [PROBE, "none", "client cut off", "client cut off in an idle hold", FLOOR]


def missing_prerequisite():
    if os.geteuid() != 0:
        return "not running as root (it makes network namespaces and mounts GlusterFS volumes)"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "no usable /dev/fuse"
    for tool, package in (("glusterd", "glusterfs-server"), ("gluster", "glusterfs-server"),
                          ("mount.glusterfs", "glusterfs-client"), ("vde_switch", "vde2"),
                          ("wirefilter", "vde2"), ("nft", "nftables"), ("strace", "strace"),
                          ("nsenter", "util-linux"), ("ip", "iproute2")):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            return "%s is missing (tools/install-deps.sh installs %s)" % (tool, package)
    p = subprocess.run(["ip", "netns", "add", INSTANCE + "-probe"], capture_output=True, text=True)
    if p.returncode != 0:
        return "network namespaces cannot be made here: " + p.stderr.strip()
    subprocess.run(["ip", "netns", "del", INSTANCE + "-probe"], capture_output=True)
    return ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--door", help="the door program (default: BUILD/fenwold)")
    ap.add_argument("--set", choices=("short", "soak"), default="short")
    ap.add_argument("--only", help="schedules to run, by name, comma-separated (%s)" %
                    ", ".join([PROBE] + list(SCHEDULES) + [FLOOR]))
    ap.add_argument("--repeat", type=int, default=0, help="runs of each hold schedule")
    ap.add_argument("--hold-cut", type=int, default=60, help="seconds a hold's client is cut off")
    ap.add_argument("--hold-after", type=int, default=5,
                    help="seconds an idle hold stays stopped after its client's mount answers")
    ap.add_argument("--floor-runs", type=int, default=0,
                    help="timed withdrawals of each (default: 1 in the short set, 5 in the soak)")
    ap.add_argument("--seed", type=int, default=27)
    ap.add_argument("--expect-flagged", action="store_true",
                    help="pass when the checker flags the build (a build known to be unsafe)")
    ap.add_argument("--source", default=ROOT,
                    help="the source tree whose docs/gluster-volume-options and README.md are "
                         "used (default: the one holding this script)")
    ap.add_argument("--instance", default="fw3",
                    help="names the namespaces (NAME-s1 ...) and the directory /tmp/NAME")
    args = ap.parse_args()
    if not re.fullmatch(r"[a-z][a-z0-9]{0,7}", args.instance):
        ap.error("--instance: a letter and at most 7 more letters or digits")
    set_instance(args.instance)
    global OPTIONS_FILE
    OPTIONS_FILE = os.path.join(os.path.abspath(args.source), "docs", "gluster-volume-options")
    if os.environ.get("PATH", "").find("/usr/sbin") < 0:
        os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    why = missing_prerequisite()
    if why:
        print("three-machine test skipped: " + why, flush=True)
        return 0
    names = args.only.split(",") if args.only else (SHORT if args.set == "short" else
                                                     [PROBE] + list(SCHEDULES) + [FLOOR])
    repeat = args.repeat or (1 if args.set == "short" else 10)
    # One run of an instance at a time: the start of a run removes what an earlier one left.
    lock = open("/tmp/%s.lock" % INSTANCE, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    rig = Rig(args)
    # The hold schedules' payer and payee take no part in the load; the load favours the payee.
    rig.reserved_pair = (USERS - 3, USERS - 4)

    def on_signal(sig, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    began = time.time()
    try:
        rig.set_up()
        say("three machines: servers %s, clients %s, volume %s (replica 3, options: %s), %d "
            "nodes over %d clients, door %s" % (
                " ".join("%s %s" % (s.name, ADDR[s.name]) for s in rig.servers),
                " ".join("%s %s" % (c.name, ADDR[c.name]) for c in rig.clients), VOLUME,
                "; ".join(" ".join(w) for w in rig.options), NODES, len(CLIENTS), rig.door))
        for name in names:
            if name == PROBE:
                rig.copies_probe()
                continue
            if name == FLOOR:
                rig.floor_figure(args.floor_runs or (1 if args.set == "short" else 5))
                continue
            fault, short_s, soak_s = SCHEDULES[name]
            load_s = short_s if args.set == "short" else soak_s
            runs = repeat if fault.startswith("hold") else 1
            for k in range(runs):
                label = name + ("" if runs == 1 else " (%d of %d)" % (k + 1, runs))
                try:
                    run_schedule(rig, name, fault, label, load_s)
                except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                    rig.failures.append("%s: the rig failed: %s" % (label, e))
                    say("   the rig failed: %s" % e)
                    for m in rig.machines.values():
                        m.join()
                        m.set_delay(False)
    except KeyboardInterrupt:
        rig.failures.append("interrupted")
    except Exception as e:  # a rig that could not be built or a tool that failed
        rig.failures.append("the rig failed: %s" % e)
        say("the rig failed: %s" % e)
    finally:
        rig.tear_down()
    print_table(rig, time.time() - began)
    if args.expect_flagged:
        if rig.failures:
            say("the checker flagged this build, as expected: " + "; ".join(rig.failures))
            return 0
        say("FAILED: the checker did not flag a build it was told is unsafe")
        return 1
    if rig.failures:
        say("three-machine test FAILED: " + "; ".join(rig.failures))
        return 1
    say("three-machine test passed")
    return 0


def run_schedule(rig, name, fault, label, load_s):
    if fault.startswith("hold"):
        rig.reserved = set(rig.reserved_pair)
        fn = lambda load, extra, idle=(fault == "hold_idle"): rig.hold(load, extra, idle)
        # The load on c1 and c2 alone: c3's other nodes stay idle while it is cut.
        nodes = [n for n in range(1, NODES + 1) if node_client(n) != "c3"]
        try:
            rig.schedule(label, fn, 0, favour=rig.reserved_pair[1], nodes=nodes, in_hold=True)
        finally:
            rig.reserved = set()
    else:
        rig.schedule(label, getattr(rig, fault), load_s)


def print_table(rig, seconds):
    say("\n| Schedule | Doors | Moves | Credits | Runs over %d s (longest) | Door time per move, "
        "median | Overlapping holds | Writes after a lost hold | Split-brain / heal |" % SLOW_S)
    say("|---|---|---|---|---|---|---|---|---|")
    for r in rig.rows:
        say("| %s | %d | %d | %+d | %d (%.1f s) | %.2f s | %d | %d | %d / %.0f s%s |" % (
            r["name"], r["doors"], r["moves"], r["credits"], r["slow"], r["longest"],
            r["median"], r["overlaps"], r["late"], r["split"], r["heal_s"],
            "" if not r["heal_left"] else ", %d left" % r["heal_left"]))
    say("(%.0f s in all)" % seconds)


if __name__ == "__main__":
    sys.exit(main())
