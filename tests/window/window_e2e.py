#!/usr/bin/env python3
"""The real server window under Xvfb: corvelpc (its window shows the missing
virtual-pad driver on this machine) and window_host (the same window around a
dry-run receive loop, so a phone can connect). On Windows both run under Wine
in a prefix of their own, whose wine server is started with the display and
ended afterwards.

Checks: the window is 400 x 400 (times the scale); zbar reads the pairing text from the QR card
in a screenshot; corvelpc shows the driver failure in the error colour; with a
phone sending frames over UDP the status line turns to the accent colour of
"1 device connected"; a click on "Feedback" opens "Send Feedback" and "Send"
with no e-mail shows the error line in it, which is gone when the dialog is
closed and opened again; in corvelpc a typed message is sent once to the
feedback service (a local HTTP server) and the program runs on; closing the window ends the
program with exit code 0; without a display the reason is printed, the
program keeps running and phones are still acknowledged; a set-up that fails
after the window exists leaves no window behind.

With --scale 1.5 the display's scale factor is 150 % (Xft.dpi 144 on Linux,
LogPixels 144 in the Wine prefix) and every size is expected 1.5 times as
large.

Usage: window_e2e.py --corvelpc EXE --host EXE [--wine WINE64 --wineprefix DIR] [--scale S]
"""
import argparse
import ctypes
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONVERT = "/usr/bin/convert-im6.q16"
SCREEN_W, SCREEN_H = 1024, 768
KEY = "0a1b2c3d"
LAN_IP = "192.168.1.20"

ACCENT = (255, 85, 0)
ERROR = (255, 107, 91)
BORDER = (63, 46, 40)
RAISED = (54, 38, 31)
SURFACE = (37, 26, 23)
BRIGHT = (246, 237, 233)
BACKGROUND_TEXT_ON_ACCENT = (26, 18, 16)
DEEP = (20, 13, 11)  # the text fields' fill
SURFACE = (37, 26, 23)  # a plain button's fill

failures = []
S = 1.0  # the display's scale factor


def px(points):
    return int(round(points * S))


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


# --- the X server and pictures of it ---------------------------------------

class Xvfb:
    def __init__(self):
        start = random.randint(200, 900)
        for n in list(range(start, 1000)) + list(range(200, start)):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten", "tcp", "-noreset"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if proc.poll() is not None:
                    break
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    self.proc, self.display = proc, f":{n}"
                    time.sleep(0.2)
                    return
                time.sleep(0.05)
            proc.kill()
            proc.wait()
        raise RuntimeError("no free X display")

    def close(self):
        self.proc.terminate()
        self.proc.wait()

    def set_dpi(self, dpi):
        """What a desktop's settings daemon does: Xft.dpi in the root window's
        resource database, read by GLFW for the content scale."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        dpy = x11.XOpenDisplay(self.display.encode())
        data = f"Xft.dpi:\t{dpi}\n".encode()
        # XA_RESOURCE_MANAGER = 23, XA_STRING = 31, PropModeReplace = 0
        x11.XChangeProperty(dpy, x11.XDefaultRootWindow(dpy), 23, 31, 8, 0, data, len(data))
        x11.XFlush(dpy)
        x11.XCloseDisplay(dpy)


def screenshot(display):
    xwd = subprocess.run(["xwd", "-root", "-display", display, "-silent"], check=True, capture_output=True).stdout
    rgb = subprocess.run([CONVERT, "xwd:-", "-depth", "8", "rgb:-"], input=xwd, check=True,
                         capture_output=True).stdout
    return Picture(SCREEN_W, SCREEN_H, rgb)


class Picture:
    def __init__(self, w, h, rgb):
        self.w, self.h, self.rgb = w, h, rgb

    def px(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.rgb[i:i + 3])

    def crop(self, x0, y0, w, h):
        rows = [self.rgb[((y0 + y) * self.w + x0) * 3:((y0 + y) * self.w + x0 + w) * 3] for y in range(h)]
        return Picture(w, h, b"".join(rows))

    def count_text(self, colour, x0=0, y0=0, x1=None, y1=None, background=(26, 18, 16)):
        """Pixels of text in that colour over the background, anti-aliased
        edges included: the blend of the two at 50 % coverage or more."""
        x1 = self.w if x1 is None else x1
        y1 = self.h if y1 is None else y1
        n = 0
        span = colour[0] - background[0]
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                p = self.px(x, y)
                a = (p[0] - background[0]) / span
                if a < 0.5 or a > 1.05:
                    continue
                if all(abs(background[i] + a * (colour[i] - background[i]) - p[i]) <= 12 for i in (1, 2)):
                    n += 1
        return n

    def save_png(self, path, scale=1):
        args = [CONVERT, "-size", f"{self.w}x{self.h}", "-depth", "8", "rgb:-"]
        if scale != 1:
            args += ["-filter", "point", "-resize", f"{scale * 100}%"]
        subprocess.run(args + [f"png:{path}"], input=self.rgb, check=True)


def zbar(picture, tmp):
    path = os.path.join(tmp, "qr.png")
    picture.save_png(path, scale=2)
    out = subprocess.run(["zbarimg", "--raw", "-q", path], capture_output=True, text=True)
    return out.stdout.strip()


# --- windows ----------------------------------------------------------------

def find_window(display, timeout):
    """The X window named "Corvel Server": (id, x, y, w, h)."""
    end = time.time() + timeout
    env = dict(os.environ, DISPLAY=display)
    while time.time() < end:
        ids = subprocess.run(["xdotool", "search", "--name", "^Corvel Server$"], env=env, capture_output=True,
                             text=True).stdout.split()
        for wid in ids:
            geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env, capture_output=True,
                                 text=True).stdout
            vals = dict(line.split("=", 1) for line in geo.split() if "=" in line)
            if "WIDTH" in vals and int(vals["WIDTH"]) > 1:
                return int(wid), int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])
        time.sleep(0.2)
    return None


def find_settled_window(display, timeout, size):
    """find_window, then up to 5 s more for its geometry to settle at `size`:
    on a loaded machine Wine may map the window at its framed size first and
    shrink it to the client area a moment later."""
    win = find_window(display, timeout)
    end = time.time() + 5
    while win is not None and win[3:] != size and time.time() < end:
        time.sleep(0.2)
        win = find_window(display, 1) or win
    return win


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close_window(display, wid):
    """What a window manager's close button sends: WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = wid
    ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def click(display, x, y, rest):
    """Moves there and holds the left button ~100 ms (ImGui drops a press and
    release that fall in one frame), then moves the pointer to rest."""
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], env=env, check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "mousedown", "1"], env=env, check=True)
    time.sleep(0.1)
    subprocess.run(["xdotool", "mouseup", "1"], env=env, check=True)
    time.sleep(0.1)
    subprocess.run(["xdotool", "mousemove", str(rest[0]), str(rest[1])], env=env, check=True)


# --- programs and phones ----------------------------------------------------

def ephemeral_ports():
    """The range the kernel hands out for sockets bound to port 0."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A UDP and TCP port that is free now, from below the kernel's ephemeral
    range: between this check and the program's own bind, any socket on the
    machine bound to port 0 (a phone, a DNS look-up, another test's client)
    could otherwise be given the same port, and the program would end with
    "bind failed" instead of serving."""
    low, _ = ephemeral_ports()
    while True:
        port = random.randint(20000, max(20001, low - 1))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            u.bind(("0.0.0.0", port))
            t.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            t.close()
            u.close()


class Program:
    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out, self.err = [], []
        self.threads = [threading.Thread(target=self._read, args=(s, sink), daemon=True)
                        for s, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.threads:
            t.start()

    @staticmethod
    def _read(stream, sink):
        for line in iter(stream.readline, b""):
            sink.append(line.decode("utf-8", "replace").rstrip("\r\n"))

    def wait_err(self, text, timeout):
        return self._wait_line(self.err, text, timeout)

    def wait_out(self, text, timeout):
        return self._wait_line(self.out, text, timeout)

    @staticmethod
    def _wait_line(lines, text, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if any(text in line for line in lines):
                return True
            time.sleep(0.05)
        return False

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Phone:
    """Sends 20-byte cleartext frames carrying the pairing token every 20 ms,
    and with a name its device-name packet every second."""

    def __init__(self, port, name=None, address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.sock.settimeout(0.05)
        self.port, self.seq, self.acks, self.name = port, 1000, 0, name
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        token = int(KEY, 16)
        while self.running:
            self.seq += 1
            frame = struct.pack("<QHBBBBBBI", self.seq, 0, 0, 0, 128, 128, 128, 128, token)
            self.sock.sendto(frame, ("127.0.0.1", self.port))
            if self.name and self.seq % 50 == 1:
                raw = self.name.encode()
                self.sock.sendto((b"KVN\x01" + bytes([len(raw)]) + raw).ljust(48, b"\0"), ("127.0.0.1", self.port))
            try:
                data, _ = self.sock.recvfrom(2048)
                if data[:3] == b"ACK":
                    self.acks += 1
            except socket.timeout:
                pass
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class FeedbackService:
    """The feedback endpoint on 127.0.0.1: keeps every POST's body, answers 201."""

    def __init__(self):
        posts = self.posts = []

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                posts.append(self.rfile.read(length).decode("utf-8", "replace"))
                self.send_response(201)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/api/support/ticket"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Target:
    def __init__(self, args):
        self.feedback_url = None
        self.wine = args.wine
        self.prefix = args.wineprefix
        self.wineserver = os.path.join(os.path.dirname(args.wine), "wineserver") if args.wine else None

    def argv(self, exe, *rest):
        return ([self.wine, exe] if self.wine else [exe]) + list(rest)

    def env(self, display, home):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        if display:
            env["DISPLAY"] = display
        env["HOME"] = home
        env["XDG_RUNTIME_DIR"] = home  # the single-instance lock of this run only
        env["CORVEL_UPDATE_URL"] = "http://127.0.0.1:9/api/version"  # nothing listens there
        if self.feedback_url:
            env["CORVEL_FEEDBACK_URL"] = self.feedback_url
        for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            env.pop(proxy, None)
        if self.wine:
            env["WINEPREFIX"] = self.prefix
            env["WINEDEBUG"] = "-all"
        return env

    def start_session(self, display, home):
        """Under Wine: a wine server of the prefix's own, bound to this display."""
        if not self.wine:
            return
        env = self.env(display, home)
        subprocess.run([self.wineserver, "-k"], env=env, capture_output=True)
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            subprocess.run([self.wine, "wineboot", "-i"], env=env, timeout=240, **quiet)
        subprocess.run([self.wine, "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                        "/d", str(px(96)), "/f"], env=env, timeout=60, **quiet)
        subprocess.run([self.wineserver, "-w"], env=env, timeout=60, **quiet)
        subprocess.run([self.wineserver, "-p"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def end_session(self, display, home):
        if self.wine:
            subprocess.run([self.wineserver, "-k"], env=self.env(display, home), capture_output=True)


# --- the tests --------------------------------------------------------------

def window_shot(display, win):
    _, x, y, w, h = win
    return screenshot(display).crop(x, y, w, h)


def shot_when(display, win, shows, timeout=6.0):
    """The window's picture once shows(picture) holds, or the last one taken
    when timeout seconds pass first: a click's effect is looked for until
    it appears, since a loaded machine (Wine most of all) can take well
    over a second to draw the frame that answers it."""
    end = time.time() + timeout
    while True:
        shot = window_shot(display, win)
        if shows(shot) or time.time() >= end:
            return shot
        time.sleep(0.2)


def test_corvelpc_window(t, corvelpc, display, home, tmp, feedback):
    port = free_port()
    prog = Program(t.argv(corvelpc, "--key", KEY, "--lan-ip", LAN_IP, "--port", str(port), "--no-ws"),
                   t.env(display, home))
    try:
        win = find_settled_window(display, 60 if t.wine else 20, (px(400), px(400)))
        if not check(win is not None, "corvelpc opens its window"):
            print("\n".join(prog.err))
            return
        check(win[3:] == (px(400), px(400)), f"corvelpc's window is {px(400)} x {px(400)} (is {win[3]} x {win[4]})")
        time.sleep(1.5)
        shot = window_shot(display, win)
        shot.save_png(os.path.join(tmp, "corvelpc.png"))
        text = zbar(shot, tmp)
        check(text == f"{LAN_IP},{port},{KEY}", f"zbar reads the pairing text from the QR card ({text!r})")
        check(shot.count_text(ERROR, 0, px(270), px(400), px(400)) > 30,
              "the driver failure stands under the card in the error colour")
        send_feedback_once(prog, display, win, tmp, feedback)
        close_window(display, win[0])
        code = prog.wait_exit(15)
        check(code == 0, f"closing corvelpc's window ends it with exit code 0 (got {code})")
    finally:
        prog.kill()


def separator_row(shot):
    """The panel's separator: a row of the border colour across the width."""
    for y in range(px(200), shot.h):
        if sum(1 for x in range(px(20), px(380), 4) if shot.px(x, y) == BORDER) > px(80):
            return y
    return None


def changed_box(before, after):
    """The bounding box of the pixels that differ: the dialog that opened."""
    xs, ys = [], []
    for y in range(0, before.h):
        for x in range(0, before.w):
            if before.px(x, y) != after.px(x, y):
                xs.append(x)
                ys.append(y)
    if len(xs) < 1000:
        return None
    return min(xs), min(ys), max(xs), max(ys)


def fill_runs(shot, x, y0, y1, colour):
    """The runs of rows, top to bottom, whose pixel at x has that colour."""
    runs, start = [], None
    for y in range(max(0, y0), min(shot.h, y1)):
        if shot.px(x, y) == colour:
            if start is None:
                start = y
        elif start is not None:
            runs.append((start, y - 1))
            start = None
    return runs


def open_feedback(display, win, rest):
    """Clicks "Feedback" under a settled panel: the panel's picture, the
    separator row and the dialog's box, or None where one was not found."""
    shot = window_shot(display, win)
    end = time.time() + 10
    while time.time() < end:
        time.sleep(0.7)
        again = window_shot(display, win)
        if again.rgb == shot.rgb:
            break
        shot = again
    sep = separator_row(shot)
    if sep is None:
        return shot, None, None
    click(display, win[1] + px(298), win[2] + sep + px(23), rest)
    opened = shot_when(display, win, lambda now: changed_box(shot, now) is not None)
    return shot, sep, changed_box(shot, opened)


def send_feedback_once(prog, display, win, tmp, service):
    """Types an address and a message into the dialog and presses "Send": the
    program's own feedback worker posts the ticket once, and the program
    runs on without an error in the dialog."""
    rest = (win[1] + 2, win[2] + 2)
    env = dict(os.environ, DISPLAY=display)
    # corvelpc's panel is taller than the window with the driver's failure
    # text: scrolled to its end, the toolbar shows.
    subprocess.run(["xdotool", "mousemove", str(win[1] + px(200)), str(win[2] + px(200))], env=env)
    time.sleep(0.3)
    for _ in range(20):
        subprocess.run(["xdotool", "click", "5"], env=env)
        time.sleep(0.05)
    subprocess.run(["xdotool", "mousemove", str(rest[0]), str(rest[1])], env=env)
    panel, sep, box = open_feedback(display, win, rest)
    if not check(box is not None, f'corvelpc: "Feedback" opens the dialog (at {box})'):
        return
    left, top, right, bottom = box
    shot = window_shot(display, win)
    column = left + px(20)
    fields = fill_runs(shot, column, top, shot.h, DEEP)
    if not check(len(fields) >= 2, f"the dialog's two text fields are found ({fields})"):
        shot.save_png(os.path.join(tmp, "corvelpc-feedback.png"))
        return
    for (y0, y1), text in zip(fields, ("me@example.org", "The pad works fine over USB.")):
        click(display, win[1] + column, win[2] + (y0 + y1) // 2, rest)
        subprocess.run(["xdotool", "type", "--delay", "40", text], env=env, check=True)
        time.sleep(0.3)
    buttons = fill_runs(shot, column, fields[1][1], shot.h, SURFACE)
    if not check(bool(buttons), f'"Send" is found under the message ({buttons})'):
        return
    click(display, win[1] + column, win[2] + (buttons[0][0] + buttons[0][1]) // 2, rest)
    end = time.time() + 30
    while time.time() < end and not service.posts:
        time.sleep(0.1)
    time.sleep(2.0)
    shot = window_shot(display, win)
    shot.save_png(os.path.join(tmp, "corvelpc-feedback-sent.png"))
    check(len(service.posts) == 1 and '"email": "me@example.org"' in service.posts[0],
          f'"Send" posts the ticket once ({len(service.posts)} posts: {service.posts!r})')
    check(prog.proc.poll() is None, "corvelpc runs on after sending")
    # The thanks may close the dialog at once; an open one shows no error.
    closed = changed_box(panel, shot) is None
    check(closed or shot.count_text(ERROR, left, top, right, bottom) == 0,
          "the dialog shows no error after the send (no \"Sending…\" left)")


def test_host_window(t, host, display, home, tmp):
    port = free_port()
    prog = Program(t.argv(host, str(port), KEY, LAN_IP), t.env(display, home))
    phone = None
    try:
        win = find_settled_window(display, 60 if t.wine else 20, (px(400), px(400)))
        if not check(win is not None, "the window host opens the window"):
            print("\n".join(prog.err))
            return
        check(win[3:] == (px(400), px(400)), f"the host's window is {px(400)} x {px(400)} (is {win[3]} x {win[4]})")
        time.sleep(1.5)
        before = window_shot(display, win)
        before.save_png(os.path.join(tmp, "waiting.png"))
        check(zbar(before, tmp) == f"{LAN_IP},{port},{KEY}", "zbar reads the host's pairing text")
        check(before.count_text(ACCENT, 0, px(270), px(400), px(300)) == 0, "no phone: no connected count")

        # A phone connects: the count shows in the accent colour.
        phone = Phone(port)
        started = time.time()
        seen = None
        while time.time() - started < 3.0:
            shot = window_shot(display, win)
            if shot.count_text(ACCENT, 0, px(270), px(400), px(300)) > 20:
                seen = time.time() - started
                break
            time.sleep(0.05)
        check(seen is not None and seen < 2.0,
              f"with a phone the status line turns to the connected count (after {seen} s)")
        if seen is not None:
            window_shot(display, win).save_png(os.path.join(tmp, "connected.png"))
        check(phone.acks > 0, f"the phone is acknowledged ({phone.acks} ACKs)")
        phone.stop()
        phone = None

        # "Feedback" opens the dialog; "Send" without an address refuses.
        rest = (win[1] + 2, win[2] + 2)
        subprocess.run(["xdotool", "mousemove", str(rest[0]), str(rest[1])], env=dict(os.environ, DISPLAY=display))
        # The phone's session ends a few seconds after its last frame: wait
        # until the panel stays as it is.
        shot = window_shot(display, win)
        end = time.time() + 10
        while time.time() < end:
            time.sleep(0.7)
            again = window_shot(display, win)
            if again.rgb == shot.rgb and again.count_text(ACCENT, 0, px(270), px(400), px(300)) == 0:
                break
            shot = again
        sep = separator_row(shot)
        if check(sep is not None, "the toolbar's separator is found"):
            click(display, win[1] + px(298), win[2] + sep + px(23), rest)
            panel = shot
            shot = shot_when(display, win, lambda now: changed_box(panel, now) is not None)
            box = changed_box(panel, shot)
            if check(box is not None, f'"Feedback" opens the "Send Feedback" window (at {box})'):
                shot.save_png(os.path.join(tmp, "feedback.png"))
                left, top, right, bottom = box
                check(shot.count_text(ERROR, left, top, right, bottom) == 0,
                      "the dialog opens without a status line")
                click(display, win[1] + left + px(34), win[2] + bottom - px(22), rest)
                shot = shot_when(display, win, lambda now: now.count_text(ERROR, left, top, right, bottom) > 20)
                shot.save_png(os.path.join(tmp, "feedback-refused.png"))
                check(shot.count_text(ERROR, left, top, right, bottom) > 20,
                      '"Send" with no e-mail shows the refusal in the error colour')
                # Closed with its title bar's close button and opened again:
                # the old refusal is gone.
                click(display, win[1] + right - px(19), win[2] + top + px(14), rest)
                closed = shot_when(display, win, lambda now: changed_box(panel, now) is None)
                if check(changed_box(panel, closed) is None, "the dialog's close button closes it"):
                    click(display, win[1] + px(298), win[2] + sep + px(23), rest)
                    shot = shot_when(display, win, lambda now: changed_box(panel, now) is not None)
                    shot.save_png(os.path.join(tmp, "feedback-reopened.png"))
                    check(changed_box(panel, shot) is not None, '"Feedback" opens the dialog again')
                    check(shot.count_text(ERROR, left, top, right, bottom) == 0,
                          "the dialog opens again without the old status line")

        close_window(display, win[0])
        code = prog.wait_exit(15)
        check(code == 0, f"closing the host's window ends it with exit code 0 (got {code})")
    finally:
        if phone:
            phone.stop()
        prog.kill()


def test_installer_launch(t, host, display, home, tmp):
    """ "Install update" with a downloaded installer: Windows starts it, puts
    the Wi-Fi settings back and exits with 0; Linux cannot start a Windows
    installer and says so in the error colour."""
    installer = r"C:\windows\system32\hostname.exe" if t.wine else os.path.join(tmp, "CorvelServer-Setup.exe")
    port = free_port()
    prog = Program(t.argv(host, str(port), KEY, LAN_IP, installer), t.env(display, home))
    try:
        win = find_settled_window(display, 60 if t.wine else 20, (px(400), px(400)))
        if not check(win is not None, "the window host opens the window with an update on offer"):
            return
        time.sleep(1.5)
        shot = window_shot(display, win)
        sep = separator_row(shot)
        if not check(sep is not None and shot.count_text(BACKGROUND_TEXT_ON_ACCENT, 0, sep, px(200), sep + px(40),
                                                         background=ACCENT) > 10,
                     '"Install update" is offered on the accent fill'):
            return
        click(display, win[1] + px(102), win[2] + sep + px(23), (win[1] + 2, win[2] + 2))
        if t.wine:
            code = prog.wait_exit(20)
            check(code == 0, f"a started installer ends the program with exit code 0 (got {code})")
            check("restored the Wi-Fi settings" in prog.out, "... after the Wi-Fi settings were put back")
        else:
            shot = shot_when(display, win,
                             lambda now: now.count_text(ERROR, 0, sep + px(40), px(400), sep + px(60)) > 10)
            check(shot.count_text(ERROR, 0, sep + px(40), px(400), sep + px(60)) > 10,
                  "Linux says in the error colour that it cannot start the installer")
            check(prog.proc.poll() is None and "restored the Wi-Fi settings" not in prog.out,
                  "... and the window stays")
    finally:
        prog.kill()


def test_without_display(t, corvelpc, host, home):
    port = free_port()
    prog = Program(t.argv(corvelpc, "--key", KEY, "--lan-ip", LAN_IP, "--port", str(port), "--no-ws", "--no-qr"),
                   t.env(None, home))
    try:
        if not check(prog.wait_err("could not open the server window: ", 60), "corvelpc without a display says why"):
            print(f"exit code {prog.proc.poll()}; standard error:\n" + "\n".join(prog.err))
        # The virtual-pad driver is missing here too, so no server runs either:
        # the program ends as a headless one would, releasing its guard.
        code = prog.wait_exit(30)
        check(code == 1, f"... and, with no server running either, ends with exit code 1 (got {code})")
        check(prog.wait_err("Cannot start:", 1), "... after the reason on standard error")
    finally:
        prog.kill()

    port = free_port()
    prog = Program(t.argv(host, str(port), KEY, LAN_IP), t.env(None, home))
    try:
        if not check(prog.wait_err("Continuing without a window; the server is still running.", 60),
                     "the window host without a display goes on without a window"):
            print(f"exit code {prog.proc.poll()}; standard error:\n" + "\n".join(prog.err))
        check_phone_served(port, "without a window")
    finally:
        prog.kill()


def check_phone_served(port, when):
    """A phone that sends for 1.5 s is acknowledged."""
    phone = Phone(port)
    try:
        time.sleep(1.5)
        check(phone.acks > 0, f"phones are still acknowledged {when} ({phone.acks} ACKs)")
    finally:
        phone.stop()


def scrollbar_pixels(shot):
    """Pixels of a scroll bar (its track and grab colours) in the panel's
    rightmost column strip."""
    return sum(1 for y in range(0, shot.h, 2) for x in range(shot.w - px(6), shot.w)
               if shot.px(x, y) in (SURFACE, RAISED))


def accent_box(shot, y0, y1):
    """The box of the accent-coloured text pixels in those rows."""
    xs, ys = [], []
    for y in range(y0, y1):
        for x in range(0, shot.w):
            p = shot.px(x, y)
            if p[0] >= 200 and abs(p[1] - p[0] // 3) <= 12 and p[2] <= 40:
                xs.append(x)
                ys.append(y)
    return (min(xs), min(ys), max(xs), max(ys)) if xs else None


def drag(display, start, end, rest):
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "mousemove", str(start[0]), str(start[1])], env=env, check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "mousedown", "1"], env=env, check=True)
    time.sleep(0.2)
    for i in range(1, 6):
        x = start[0] + (end[0] - start[0]) * i // 5
        y = start[1] + (end[1] - start[1]) * i // 5
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], env=env, check=True)
        time.sleep(0.1)
    subprocess.run(["xdotool", "mouseup", "1"], env=env, check=True)
    time.sleep(0.1)
    subprocess.run(["xdotool", "mousemove", str(rest[0]), str(rest[1])], env=env, check=True)


def test_panel_states(t, host, display, home, tmp):
    """After a failed check (note and link) and with four phones, one named
    in Chinese: the panel fits without a scroll bar; a drag released on the
    link opens nothing, a click on it opens the download page."""
    port = free_port()
    prog = Program(t.argv(host, "--failed-check", str(port), KEY, LAN_IP), t.env(display, home))
    phones = []
    try:
        win = find_settled_window(display, 60 if t.wine else 20, (px(400), px(400)))
        if not check(win is not None, "the window host opens the window after a failed check"):
            return
        rest = (win[1] + 2, win[2] + 2)
        subprocess.run(["xdotool", "mousemove", str(rest[0]), str(rest[1])], env=dict(os.environ, DISPLAY=display))
        time.sleep(1.5)
        shot = window_shot(display, win)
        shot.save_png(os.path.join(tmp, "failed-check.png"))
        check(scrollbar_pixels(shot) == 0, "after a failed check the panel has no scroll bar")
        sep = separator_row(shot)
        link = accent_box(shot, sep + px(50), shot.h) if sep else None
        if check(link is not None, f"the download link is drawn under the note (at {link})"):
            check(link[0] <= px(12), "the link starts the row's next line at its left edge")
            on = (win[1] + link[0] + px(20), win[2] + (link[1] + link[3]) // 2)
            drag(display, (win[1] + px(200), win[2] + px(30)), on, rest)
            time.sleep(0.8)
            check(not any(line.startswith("open ") for line in prog.out), "a drag released on the link opens nothing")
            click(display, on[0], on[1], rest)
            check(prog.wait_out("open https://corvel.example/#download", 6), "a click on the link opens the download page")

        names = ["小米手机 红米Note 12 Pro", "Pixel 7 Pro", None, "Galaxy S23 Ultra"]
        # One loopback address each: the server tells phones apart by address.
        phones = [Phone(port, name, f"127.0.0.{2 + i}") for i, name in enumerate(names)]
        end = time.time() + 8
        four = None
        while time.time() < end:
            time.sleep(0.5)
            shot = window_shot(display, win)
            if shot.count_text(ACCENT, 0, px(240), px(400), px(300)) > 60:
                time.sleep(2.5)
                four = window_shot(display, win)
                break
        if check(four is not None, "four phones show in the device row"):
            four.save_png(os.path.join(tmp, "four-phones.png"))
            check(scrollbar_pixels(four) == 0, "with four phones and a failed check the panel has no scroll bar")
        close_window(display, win[0])
        code = prog.wait_exit(15)
        check(code == 0, f"closing the host's window ends it with exit code 0 (got {code})")
    finally:
        for phone in phones:
            phone.stop()
        prog.kill()


def test_failed_set_up(t, host, display, home):
    """A set-up that fails once the window exists takes it down again: no
    window named "Corvel Server" is left, shown or hidden, and the server
    keeps serving."""
    port = free_port()
    prog = Program(t.argv(host, "--fail-set-up", str(port), KEY, LAN_IP), t.env(display, home))
    try:
        check(prog.wait_err("Continuing without a window; the server is still running.", 60),
              "a window set-up that fails late goes on without a window")
        check(any("the window's application could not be made" in line for line in prog.err),
              "... and says why")
        time.sleep(1.0)
        env = dict(os.environ, DISPLAY=display)
        left = subprocess.run(["xdotool", "search", "--name", "^Corvel Server$"], env=env, capture_output=True,
                              text=True).stdout.split()
        check(not left, f"no window is left behind ({left})")
        check_phone_served(port, "after the failed set-up")
    finally:
        prog.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvelpc", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--wine")
    ap.add_argument("--wineprefix")
    ap.add_argument("--keep", help="copy the screenshots into this folder")
    ap.add_argument("--scale", type=float, default=1.0)
    args = ap.parse_args()
    global S
    S = args.scale
    t = Target(args)
    tmp = tempfile.mkdtemp(prefix="corvel-window-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    feedback = FeedbackService()
    t.feedback_url = feedback.url
    x = Xvfb()
    if not args.wine and S != 1.0:
        x.set_dpi(px(96))
    try:
        t.start_session(x.display, home)
        test_corvelpc_window(t, args.corvelpc, x.display, home, tmp, feedback)
        test_host_window(t, args.host, x.display, home, tmp)
        test_installer_launch(t, args.host, x.display, home, tmp)
        test_panel_states(t, args.host, x.display, home, tmp)
        test_without_display(t, args.corvelpc, args.host, home)
        test_failed_set_up(t, args.host, x.display, home)
    finally:
        t.end_session(x.display, home)
        x.close()
        feedback.close()
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for f in os.listdir(tmp):
                if f.endswith(".png"):
                    shutil.copy(os.path.join(tmp, f), args.keep)
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
