"""The desktop window, as a person uses it: the real quillmarsh binary in its
default mode on a private X server (Xvfb) with a private D-Bus session bus,
both started here. The tests look at the window through X (xwininfo, xprop),
drive it with the keyboard and mouse (xdotool), save a screenshot under the
build directory, and follow the page through two hooks of the shell that are
off unless named in the environment: QUILLMARSH_DESKTOP_TRACE logs the
page's requests, events and the shutdown; QUILLMARSH_DESKTOP_TEST_SCRIPT runs
a script in the loaded page, whose reports arrive on standard output.
"""

import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import BINARY, free_port, tcp_accepting, wait_for

BUILD_DIR = os.path.dirname(os.path.abspath(BINARY)) if BINARY else ""
TOOLS = ("Xvfb", "dbus-daemon", "xdotool", "xprop", "xwininfo", "import")

# The page's script: the runtime module is imported from the shell's own
# prefix and every outcome is printed on standard output as one "QMTEST <json>" line.
PRELUDE = r"""
const qmReport = (kind, value) =>
  window.__quillmarsh_bridge.call("TestReport", [JSON.stringify({kind, value})]);
// A script injected by the shell has no URL of its own to resolve against.
const RUNTIME = new URL("/qm-shell/runtime.js", location.href).href;
const qmSettle = (p) => p.then((v) => ({ok: true, value: v === undefined ? null : v}),
                               (e) => ({ok: false, error: String(e && e.message), isError: e instanceof Error}));
"""


class Display:
    """One Xvfb server and one D-Bus session bus for the whole module."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qm-desktop-x-")
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.bus_address = self.bus.stdout.readline().strip()

    def env(self):
        e = dict(os.environ)
        for k in ("WAYLAND_DISPLAY", "XAUTHORITY"):
            e.pop(k, None)
        e["DISPLAY"] = self.display
        e["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return e

    def close(self):
        for p in (self.bus, self.xvfb):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.bus.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


DISPLAY = None


def setUpModule():
    global DISPLAY
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        raise unittest.SkipTest("missing tools (scripts/install-deps.sh installs them): " + " ".join(missing))
    DISPLAY = Display()


def tearDownModule():
    if DISPLAY is not None:
        DISPLAY.close()


class Window:
    """One quillmarsh process in the desktop mode."""

    def __init__(self, home, env, script=None, name="app"):
        self.home = home
        self.err_path = os.path.join(home, name + ".stderr")
        self.out_path = os.path.join(home, name + ".stdout")
        env = dict(env)
        env["QUILLMARSH_DESKTOP_TRACE"] = "1"
        if script is not None:
            path = os.path.join(home, name + ".js")
            with open(path, "w") as f:
                f.write(PRELUDE + script)
            env["QUILLMARSH_DESKTOP_TEST_SCRIPT"] = path
        self.started = time.monotonic()
        with open(self.err_path, "wb") as err, open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([BINARY, "-dlq", os.path.join(home, "dlq.jsonl")], cwd=home, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err, umask=0o022)

    def log(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def reports(self, kind=None):
        with open(self.out_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        found = []
        for m in re.finditer(r"QMTEST (\{.*\})", text):
            r = json.loads(m.group(1))
            if kind is None or r["kind"] == kind:
                found.append(r["value"])
        return found

    def wait_report(self, kind, timeout=30):
        wait_for(lambda: self.reports(kind) or self.proc.poll() is not None, timeout=timeout,
                 what="the page's report " + kind)
        if not self.reports(kind):
            raise AssertionError(f"no report {kind}; exit {self.proc.poll()}\n{self.log()}")
        return True

    def exited(self):
        return self.proc.poll() is not None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def x(*args):
    return subprocess.run(args, env=DISPLAY.env(), capture_output=True, text=True, timeout=30).stdout


def main_windows():
    """The application windows on the screen: (id, width, height), the
    1x1 client leader left out."""
    found = []
    for line in x("xwininfo", "-root", "-tree").splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "QuillMarsh": \("QuillMarsh" "QuillMarsh"\)\s+(\d+)x(\d+)', line)
        if m and int(m.group(2)) > 1:
            found.append((m.group(1), int(m.group(2)), int(m.group(3))))
    return found


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(wid):
    """Asks the window to close as a window manager does when its close
    button is clicked: a WM_DELETE_WINDOW message of the WM_PROTOCOLS kind."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.POINTER(_XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(DISPLAY.display.encode())
    if not dpy:
        raise AssertionError("cannot open " + DISPLAY.display)
    ev = _XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = int(wid, 16)
    ev.xclient.message_type = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = xlib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0  # CurrentTime
    xlib.XSendEvent(dpy, int(wid, 16), 0, 0, ctypes.byref(ev))
    xlib.XFlush(dpy)
    xlib.XCloseDisplay(dpy)


def screenshot(name):
    """The whole screen as a PNG under the build directory; returns its path."""
    path = os.path.join(BUILD_DIR, name)
    tmp = f"{path}.{os.getpid()}.png"
    subprocess.run(["import", "-window", "root", tmp], env=DISPLAY.env(), check=True, timeout=60)
    os.replace(tmp, path)
    return path


def pixel(path, px, py):
    """The (red, green, blue) of one pixel of a picture."""
    raw = subprocess.run(["convert", path, "-crop", f"1x1+{px}+{py}", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True, timeout=30).stdout
    return tuple(raw[:3])


def popover(window_size=(1200, 800)):
    """An open menu of the menu bar: (id, x, y, width, height), or None; the
    main window is the one of window_size."""
    for line in x("xwininfo", "-root", "-tree").splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "QuillMarsh": \("QuillMarsh" "QuillMarsh"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)',
                     line)
        if (m and int(m.group(2)) > 1 and (int(m.group(2)), int(m.group(3))) != window_size
                and "IsViewable" in x("xwininfo", "-id", m.group(1))):
            return (m.group(1), int(m.group(4)), int(m.group(5)), int(m.group(2)), int(m.group(3)))
    return None


def window_named(title, other_than=()):
    """A shown window of that title, other than those given, or None."""
    for line in x("xwininfo", "-root", "-tree").splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "([^"]*)"', line)
        if (m and m.group(2) == title and m.group(1) not in other_than
                and "IsViewable" in x("xwininfo", "-id", m.group(1))):
            return m.group(1)
    return None


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    """The processes started by pid, and theirs (the web view's helpers)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parents.items() if pp == p]
        found += kids
        todo += kids
    return found


class DesktopTest(unittest.TestCase):

    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.fail("QM_BINARY must name the built quillmarsh binary")
        self.home = tempfile.mkdtemp(prefix="qm-desktop-")
        self.env = DISPLAY.env()
        # Everything the program and its web view keep goes under the
        # scratch directory.
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache")):
            self.env[var] = os.path.join(self.home, sub)
            os.makedirs(self.env[var], exist_ok=True)
        self.windows = []

    def tearDown(self):
        for w in self.windows:
            w.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def open(self, script=None, name="app"):
        w = Window(self.home, self.env, script, name)
        self.windows.append(w)
        return w

    def wait_window(self, w):
        wins = wait_for(lambda: main_windows() or w.exited(), timeout=30, what="the window")
        if w.exited():
            self.fail(f"exited with {w.proc.returncode}:\n{w.log()}")
        return wins[0]

    def wait_trace(self, w, pattern, timeout=30):
        try:
            wait_for(lambda: re.search(pattern, w.log()) or w.exited(), timeout=timeout,
                     what="the trace line " + pattern)
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- stderr:\n{w.log()}") from None
        if not re.search(pattern, w.log()):
            self.fail(f"exited with {w.proc.returncode} before {pattern}:\n{w.log()}")

    def listener_script(self, port):
        return f"""
(async () => {{
  const r = await fetch("/api/v1/listener/start", {{method: "POST", headers: {{"Content-Type": "application/json"}},
                                                   body: JSON.stringify({{tcp: "127.0.0.1:{port}"}})}});
  qmReport("listener", {{status: r.status, body: await r.json()}});
}})();
"""

    def test_without_a_display_the_mode_fails_with_status_1(self):
        env = dict(self.env)
        env.pop("DISPLAY")
        p = subprocess.run([BINARY, "-dlq", os.path.join(self.home, "dlq.jsonl")], env=env, cwd=self.home,
                           capture_output=True, text=True, timeout=60)
        if "not available in this build" in p.stderr:
            self.skipTest("built without the desktop window")
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertRegex(p.stderr, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d desktop: cannot open display$")
        self.assertIn("QuillMarsh starting (formats=leef,cef,ecs)", p.stderr)

    def test_window_page_runtime_and_sigterm(self):
        port = free_port()
        target = os.path.join(self.home, "export.bin")
        w = self.open(self.listener_script(port) + f"""
(async () => {{
  qmReport("bridge", typeof window.__quillmarsh_bridge);
  const rt = await import(RUNTIME);
  qmReport("shell", rt.shellName);
  rt.EventsOn("navigate", (name) => qmReport("navigate", name));
  const results = {{
    write: await qmSettle(rt.WriteFile({json.dumps(target)}, "aGVsbG8AAf8=")),
    emptyPath: await qmSettle(rt.WriteFile("", "aGVsbG8=")),
    badBase64: await qmSettle(rt.WriteFile({json.dumps(target + ".bad")}, "aGVsbG8")),
    revealEmpty: await qmSettle(rt.RevealPath("")),
    badArgs: await qmSettle(rt.WriteFile(42, "aGk=")),
  }};
  qmReport("calls", results);
  // A multipart upload with a file part crosses the scheme intact.
  const form = new FormData();
  form.append("file", new Blob(["<38>Oct 11 22:14:15 web1 sshd[4242]: Accepted password for bob from 10.0.0.7 port 52113 ssh2\\n",
                                "<38>Oct 11 22:14:16 web1 sshd[4243]: Failed password for root from 10.0.0.8 port 52114 ssh2\\n"]),
              "auth.log");
  form.append("formats", "leef");
  const up = await fetch("/api/v1/parse/file", {{method: "POST", body: form}});
  const text = await up.text();
  qmReport("upload", {{status: up.status, leef: (text.match(/LEEF:2\\.0/g) || []).length, text}});
  // A body over the network server's limit gets its answer too.
  const big = await fetch("/api/v1/parse", {{method: "POST", body: new Uint8Array((64 << 20) + 1)}});
  qmReport("big", {{status: big.status, text: await big.text()}});
}})();
""")
        wid, width, height = self.wait_window(w)
        self.assertEqual((width, height), (1200, 800))
        props = x("xprop", "-id", wid)
        self.assertIn('WM_NAME(STRING) = "QuillMarsh"', props)
        self.assertIn('WM_CLASS(STRING) = "QuillMarsh", "QuillMarsh"', props)
        self.assertIn("program specified minimum size: 1024 by 720", props)
        self.assertRegex(props, r"_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_MAXIMIZED_VERT")
        self.assertRegex(props, r"_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_MAXIMIZED_HORZ")
        self.assertRegex(props, r"_NET_WM_ICON\(CARDINAL\) = \s*Icon \(\d+ x \d+\)")

        # The page came through the custom scheme and made its API calls.
        self.wait_trace(w, r"desktop: GET / -> 200", timeout=60)
        first = time.monotonic() - w.started
        # The page polls the listener status and the counters.
        for line in ("GET /api/v1/listener/status -> 200", "GET /api/v1/metrics -> 200",
                     "GET /qm-shell/runtime.js -> 200",
                     "POST /api/v1/listener/start -> 200"):
            self.wait_trace(w, re.escape("desktop: " + line))
        w.wait_report("listener")
        listener = w.reports("listener")
        self.assertEqual(listener[0]["status"], 200, listener)
        self.assertTrue(listener[0]["body"]["running"], listener)
        wait_for(lambda: tcp_accepting(port), what="the listener the page started")

        self.assertTrue(w.wait_report("calls"))
        self.assertEqual(w.reports("bridge"), ["object"])
        self.assertEqual(w.reports("shell"), ["GTK 4 / WebKitGTK 6"])
        calls = w.reports("calls")[0]
        self.assertEqual(calls["write"], {"ok": True, "value": None})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"hello\x00\x01\xff")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o644)
        self.assertEqual(calls["emptyPath"], {"ok": False, "error": "empty path", "isError": True})
        self.assertEqual(calls["badBase64"],
                         {"ok": False, "error": "illegal base64 data at input byte 4", "isError": True})
        self.assertFalse(os.path.exists(target + ".bad"))
        self.assertEqual(calls["revealEmpty"], {"ok": False, "error": "empty path", "isError": True})
        self.assertFalse(calls["badArgs"]["ok"])
        w.wait_report("upload")
        upload = w.reports("upload")[0]
        self.assertEqual((upload["status"], upload["leef"]), (200, 2), upload["text"])
        w.wait_report("big")
        self.assertEqual(w.reports("big"), [{"status": 413, "text": "request body too large (limit 64 MiB)\n"}])

        # Let the page draw, then keep a picture of it.
        time.sleep(1)
        shot = screenshot("desktop-window.png")
        self.assertGreater(os.path.getsize(shot), 10000)

        own = rss_kib(w.proc.pid)
        web = sum(rss_kib(pid) for pid in descendants(w.proc.pid))
        print(f"\ndesktop: the page requested within {first:.2f}s of the start; RSS at idle: "
              f"{own // 1024} MiB the window process, {web // 1024} MiB its web view processes", flush=True)

        w.proc.send_signal(signal.SIGTERM)
        self.assertEqual(w.proc.wait(timeout=30), 0, w.log())
        log = w.log()
        self.assertIn("desktop: shutdown stopped the listener (running now: false)", log)
        self.assertRegex(log, r"metrics: map\[dropped:0 emitted:0 errors:0 parsed:0 unknown:0\]")
        self.assertFalse(tcp_accepting(port))
        wait_for(lambda: not main_windows(), what="the window to close")

    def test_view_menu_switches_the_page(self):
        # Each event is reported with the screen the page shows a moment
        # later: the page's own handler switches it.
        w = self.open("""
(async () => {
  const rt = await import(RUNTIME);
  rt.EventsOn("navigate", (name) => setTimeout(() => {
    const shown = document.querySelector("section.screen:not([hidden])");
    qmReport("navigate", name);
    qmReport("shown", {hash: location.hash, screen: shown && shown.dataset.screen,
                       title: document.getElementById("screen-title").textContent});
  }, 300));
  qmReport("ready", true);
})();
""")
        wid, _, _ = self.wait_window(w)
        w.wait_report("ready")
        # The menu bar sits at the window's top left; View is its second entry.
        # Its items are chosen with the keyboard (the menu opens with the
        # first item selected; the separator is skipped) and with the mouse.
        cases = (("Settings", ["Down"] * 3, "settings"), ("Parser lab", ["Down"], "lab"),
                 ("Destinations", "click", "destinations"), ("Capture", [], "capture"))
        for n, (item, keys, name) in enumerate(cases, 1):
            x("xdotool", "mousemove", "--sync", "62", "12", "click", "1")
            menu = wait_for(popover, timeout=10, what="the View menu")
            if keys == "click":
                # Destinations is the third of four rows, above the separator.
                _, px, py, pw, ph = menu
                x("xdotool", "mousemove", "--sync", str(px + pw // 2), str(py + ph * 55 // 100), "click", "1")
            else:
                x("xdotool", "key", *keys, "Return")
            wait_for(lambda: len(w.reports("navigate")) >= n, what="the navigate event of " + item)
            self.assertEqual(w.reports("navigate")[-1], name, item)
            shown = w.reports("shown")[-1]
            self.assertEqual((shown["hash"], shown["screen"], shown["title"]),
                             ("#" + name, name, item), item)
            # The closed menu's surface goes away on the next pointer event.
            x("xdotool", "mousemove", "--sync", "600", "400")
            wait_for(lambda: popover() is None, timeout=10, what="the View menu to close")
        self.assertIn("desktop: event navigate destinations", w.log())

    def test_every_screen_in_both_themes_at_the_smallest_size(self):
        # As a person does it: the window made as small as it goes, each
        # screen chosen from the View menu, the light look picked on the
        # Settings screen. Every screen is kept as a picture; nothing on it
        # may reach past the right edge, and the menu bar above takes the
        # page's look (dark: the window's background; light: the side rail's).
        w = self.open("""
(async () => {
  const rt = await import(RUNTIME);
  rt.EventsOn("navigate", (name) => setTimeout(() => {
    const wide = [...document.querySelectorAll("body *")]
      .filter((e) => e.getBoundingClientRect().right > innerWidth + 0.5)
      .map((e) => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.className ? "." + e.className : ""));
    const light = document.querySelector('input[name="theme"][value="light"]').getBoundingClientRect();
    qmReport("screen", {name, theme: document.documentElement.dataset.theme, wide,
                        overflow: document.documentElement.scrollWidth - innerWidth, height: innerHeight,
                        light: [Math.round(light.x + light.width / 2), Math.round(light.y + light.height / 2)]});
  }, 500));
  qmReport("ready", true);
})();
""")
        wid, _, _ = self.wait_window(w)
        w.wait_report("ready")
        size = (1024, 720)
        x("xdotool", "windowsize", "--sync", wid, *map(str, size))
        wait_for(lambda: main_windows() and main_windows()[0][1:] == size, what="the window at its minimum size")
        screens = (("capture", []), ("lab", ["Down"]), ("destinations", ["Down"] * 2), ("settings", ["Down"] * 3))
        seen = 0
        for theme, bar in (("dark", (15, 20, 25)), ("light", (238, 240, 243))):
            for name, keys in screens:
                x("xdotool", "mousemove", "--sync", "62", "12", "click", "1")
                wait_for(lambda: popover(size), timeout=10, what="the View menu")
                x("xdotool", "key", *keys, "Return")
                seen += 1
                wait_for(lambda: len(w.reports("screen")) >= seen, what=f"the {name} screen")
                r = w.reports("screen")[-1]
                self.assertEqual((r["name"], r["theme"]), (name, theme))
                self.assertEqual((r["wide"], r["overflow"]), ([], 0), f"{name} {theme}")
                x("xdotool", "mousemove", "--sync", "600", "400")
                wait_for(lambda: popover(size) is None, timeout=10, what="the View menu to close")
                shot = screenshot(f"desktop-{name}-{theme}.png")
                self.assertEqual(pixel(shot, 600, 12), bar, f"the menu bar on {name} {theme}")
            if theme == "dark":
                # The last screen of the round is Settings: its Light choice.
                lx, ly = r["light"]
                x("xdotool", "mousemove", "--sync", str(lx), str(ly + size[1] - r["height"]), "click", "1")

    def test_control_q_and_a_second_start(self):
        port = free_port()
        w = self.open(self.listener_script(port))
        wid, _, _ = self.wait_window(w)
        w.wait_report("listener")
        wait_for(lambda: tcp_accepting(port), what="the listener the page started")

        # A second start hands over to the running window and ends.
        second = self.open(name="second")
        self.assertEqual(second.proc.wait(timeout=60), 0, second.log())
        self.wait_trace(w, r"desktop: another start was ignored")
        self.assertEqual(len(main_windows()), 1)

        x("xdotool", "windowfocus", "--sync", wid)
        x("xdotool", "key", "ctrl+q")
        self.assertEqual(w.proc.wait(timeout=30), 0, w.log())
        log = w.log()
        self.assertIn("desktop: shutdown stopped the listener (running now: false)", log)
        # Ended by the user, not by a signal: no counter line.
        self.assertNotIn("metrics:", log)
        self.assertFalse(tcp_accepting(port))

    def test_closing_the_window_and_sigint_end_with_status_0(self):
        for how in ("close", "SIGINT"):
            port = free_port()
            w = self.open(self.listener_script(port), name=how)
            wid, _, _ = self.wait_window(w)
            w.wait_report("listener")
            wait_for(lambda: tcp_accepting(port), what="the listener the page started")
            if how == "close":
                close_window(wid)
            else:
                w.proc.send_signal(signal.SIGINT)
            self.assertEqual(w.proc.wait(timeout=30), 0, how + ":\n" + w.log())
            log = w.log()
            self.assertIn("desktop: shutdown stopped the listener (running now: false)", log, how)
            # Only the end of the shutdown context writes the counters.
            self.assertEqual("metrics: map[" in log, how == "SIGINT", how)
            self.assertFalse(tcp_accepting(port), how)
            wait_for(lambda: not main_windows(), what="the window to go")

    def test_local_storage_survives_a_restart(self):
        # The page keeps its preferences (theme, export folder) there.
        script = """
qmReport("stored", localStorage.getItem("quillmarsh.export_dir"));
localStorage.setItem("quillmarsh.export_dir", "/srv/exports");
qmReport("saved", true);
"""
        for n, want in enumerate((None, "/srv/exports")):
            w = self.open(script, name=f"run{n}")
            self.wait_window(w)
            w.wait_report("saved")
            self.assertEqual(w.reports("stored"), [want])
            w.proc.send_signal(signal.SIGTERM)
            self.assertEqual(w.proc.wait(timeout=30), 0, w.log())

    def install_fake_openers(self):
        """A browser and a folder viewer of this test's own, made the user's
        defaults for web addresses and folders; each records what it was
        asked to open in opened.txt."""
        record = os.path.join(self.home, "opened.txt")
        opener = os.path.join(self.home, "fake-open.sh")
        with open(opener, "w") as f:
            f.write(f'#!/bin/sh\necho "$1 $2" >> {record}\n')
        os.chmod(opener, 0o755)
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        for name, kind, types in (("qm-fake-browser", "browser", "x-scheme-handler/http;x-scheme-handler/https;"),
                                  ("qm-fake-files", "folder", "inode/directory;")):
            with open(os.path.join(apps, name + ".desktop"), "w") as f:
                f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={opener} {kind} %u\n"
                        f"MimeType={types}\n")
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=qm-fake-browser.desktop\n"
                    "x-scheme-handler/https=qm-fake-browser.desktop\ninode/directory=qm-fake-files.desktop\n")

        def opened():
            try:
                with open(record) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        return opened

    def test_documentation_open_url_and_reveal_path(self):
        opened = self.install_fake_openers()
        folder = os.path.join(self.home, "exports")
        os.makedirs(folder)
        target = os.path.join(folder, "capture.zip")
        w = self.open(f"""
(async () => {{
  const rt = await import(RUNTIME);
  await rt.WriteFile({json.dumps(target)}, "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==");
  qmReport("open", await qmSettle(rt.OpenURL("https://example.org/docs?x=1")));
  // No file manager answers on this private bus: the folder opens instead.
  qmReport("reveal", await qmSettle(rt.RevealPath({json.dumps(target)})));
}})();
""")
        self.wait_window(w)
        w.wait_report("reveal")
        self.assertEqual(w.reports("open"), [{"ok": True, "value": None}])
        self.assertEqual(w.reports("reveal"), [{"ok": True, "value": None}])
        wait_for(lambda: len(opened()) >= 2, what="the browser and the folder to open")
        self.assertEqual(sorted(opened()), ["browser https://example.org/docs?x=1", "folder " + folder])

        # Help, Documentation: the third entry of the menu bar.
        x("xdotool", "mousemove", "--sync", "110", "12", "click", "1")
        _, px, py, pw, ph = wait_for(popover, timeout=10, what="the Help menu")
        x("xdotool", "mousemove", "--sync", str(px + pw // 2), str(py + 20), "click", "1")
        self.wait_trace(w, "desktop: menu documentation")
        wait_for(lambda: len(opened()) >= 3, what="the documentation to open")
        self.assertRegex(opened()[-1], r"^browser https://\S+$")

    def test_reveal_path_selects_the_file_in_the_file_manager(self):
        helper = os.path.join(BUILD_DIR, "qm_fake_file_manager")
        if not os.path.exists(helper):
            self.skipTest("built without the desktop window")
        opened = self.install_fake_openers()
        record = os.path.join(self.home, "shown.txt")
        fm = subprocess.Popen([helper, record], env=DISPLAY.env(), stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(fm.stdout.readline().strip(), "ready")
            target = os.path.join(self.home, "capture leef.txt")
            w = self.open(f"""
(async () => {{
  const rt = await import(RUNTIME);
  await rt.WriteFile({json.dumps(target)}, "eA==");
  qmReport("reveal", await qmSettle(rt.RevealPath({json.dumps(target)})));
}})();
""")
            self.wait_window(w)
            w.wait_report("reveal")
            self.assertEqual(w.reports("reveal"), [{"ok": True, "value": None}])
            with open(record) as f:
                shown = f.read().splitlines()
            self.assertEqual(shown, ["file://" + target.replace(" ", "%20") + " startup="])
            self.assertEqual(opened(), [])  # the folder fallback stayed unused
        finally:
            fm.terminate()
            fm.wait(timeout=10)
            fm.stdout.close()

    def test_save_dialog_then_write(self):
        folder = os.path.join(self.home, "exports")
        os.makedirs(folder)
        opts = {"filename": "capture.leef.txt", "title": "Export", "buttonText": "Save",
                "canCreateDirectories": True, "directory": folder,
                "filters": [{"displayName": "LEEF text", "pattern": "*.txt;*.leef"}]}
        w = self.open(f"""
(async () => {{
  const rt = await import(RUNTIME);
  const opts = {json.dumps(opts)};
  qmReport("cancelled", await rt.SaveFileDialog(opts));
  const path = await rt.SaveFileDialog(opts);
  qmReport("chosen", path);
  qmReport("written", await qmSettle(rt.WriteFile(path, btoa("id=1|ok\\n"))));
}})();
""")
        self.wait_window(w)
        seen = []
        for key, kind in (("Escape", "cancelled"), ("Return", "chosen")):
            wid = wait_for(lambda: window_named("Export", seen) or w.exited(), timeout=30, what="the save dialog")
            seen.append(wid)
            self.assertFalse(w.exited(), w.log())
            if key == "Return":
                time.sleep(1)  # let it draw its folder for the picture
                screenshot("desktop-save-dialog.png")
            x("xdotool", "windowfocus", "--sync", wid)
            x("xdotool", "key", key)
            w.wait_report(kind)
            wait_for(lambda: "IsViewable" not in x("xwininfo", "-id", wid), what="the dialog to close")
        self.assertEqual(w.reports("cancelled"), [""])
        chosen = os.path.join(folder, "capture.leef.txt")
        self.assertEqual(w.reports("chosen"), [chosen])
        w.wait_report("written")
        self.assertEqual(w.reports("written"), [{"ok": True, "value": None}])
        with open(chosen, "rb") as f:
            self.assertEqual(f.read(), b"id=1|ok\n")


if __name__ == "__main__":
    unittest.main()
