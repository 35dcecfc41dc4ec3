#!/usr/bin/python3
"""End-to-end run of the kelvaro window on a real X display.

Starts its own Xvfb, D-Bus session and accessibility bus, starts kelvaro
with generated OGG files, finds the widgets through the accessibility tree
and drives them with real pointer and key events (xdotool): choose MP3,
press "转换!", check the rows, the caption, the end-of-run notification (a
small notification service of its own receives it and clicks its action)
and that the results decode; then convert again, answer the question,
pause the run while its first file converts, save a screenshot and stop
it, which keeps the cut file under its partial name; then a run from the
keyboard alone; close the window during a run, keep converting, close
again, stop and quit; last, a second window converts a video, and a
screenshot while it is paused shows the picture being converted in the
preview. Exits 77 (skipped) when the display tools are not
installed.
"""
import ctypes
import ctypes.util
import json
import argparse
import glob
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
BASE_CAPTION = "Kelvaro转换器OGG转MP3"
MP3 = "MP3 MPEG Layer-3 (*.mp3)"
# Bounds only keep a broken build from hanging CI; nothing asserts on time.
WAIT_BOUND_S = int(os.environ.get("KELVARO_E2E_BOUND", "120"))


class Failure(Exception):
    pass


def skip(reason):
    # CI installs every tool; there a missing one is a failure, not a skip.
    if os.environ.get("KELVARO_REQUIRE_WINDOW_TEST"):
        print("FAILED: " + reason)
        sys.exit(1)
    print("skipped: " + reason)
    sys.exit(SKIPPED)


def wait_until(condition, what, bound_s=WAIT_BOUND_S, last_seen=None):
    deadline = time.monotonic() + bound_s
    while True:
        try:
            value = condition()
        except Failure:
            raise
        except Exception as error:  # the tree changes under us while widgets come and go
            if os.environ.get("KELVARO_E2E_DEBUG"):
                print("waiting for %s: %r" % (what, error))
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("gave up waiting for " + what + (" (last seen: %r)" % (last_seen(),) if last_seen else ""))
        time.sleep(0.05)


def read_line_from(fd, bound_s=30):
    data = b""
    deadline = time.monotonic() + bound_s
    while not data.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            raise Failure("no answer from a helper process")
        chunk = os.read(fd, 256)
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


class Session:
    """The X server, the buses and the program, torn down in reverse order."""

    def __init__(self, work):
        self.work = work
        self.processes = []
        self.env = dict(os.environ)

    def spawn(self, command, **kwargs):
        process = subprocess.Popen(command, env=self.env, **kwargs)
        self.processes.append(process)
        return process

    def start_display(self):
        read_end, write_end = os.pipe()
        # -noreset: the server otherwise resets when its last client leaves
        # (the accessibility launcher is one), and a program connecting
        # during that reset fails to open the display.
        self.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                    "-noreset"],
                   pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        display = read_line_from(read_end)
        os.close(read_end)
        self.env["DISPLAY"] = ":" + display

    def start_notifications(self):
        service = self.spawn([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                           "notification_service.py"), "--invoke-action"],
                             stdout=subprocess.PIPE)
        if read_line_from(service.stdout.fileno()) != "ready":
            raise Failure("the notification service did not start")
        return service

    def start_buses(self):
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = read_line_from(bus.stdout.fileno())
        launcher = next((path for path in ("/usr/libexec/at-spi-bus-launcher",
                                           "/usr/lib/at-spi2-core/at-spi-bus-launcher") if os.path.exists(path)), None)
        if launcher is None:
            skip("at-spi-bus-launcher is not installed")
        # Asking for its address starts the accessibility bus through the
        # session bus; a program started before it answers never joins the
        # tree.
        wait_until(lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"], env=self.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0, "the accessibility bus")

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvaro", required=True)
    parser.add_argument("--media-tool", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()

    for tool in ("Xvfb", "xdotool", "dbus-daemon", "dbus-send", "import"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed")

    work = tempfile.mkdtemp(prefix="kelvaro-e2e-")
    session = Session(work)
    # A settings file left beside the program by a user would change the
    # start state; it is put back afterwards.
    settings = os.path.join(os.path.dirname(os.path.abspath(args.kelvaro)), "Kelvaro.ini")
    saved_settings = settings + ".e2e-saved"
    if os.path.exists(settings):
        os.replace(settings, saved_settings)
    try:
        home = os.path.join(work, "home")
        runtime = os.path.join(work, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        session.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=runtime,
                           QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                           LANG="C.UTF-8", NO_AT_BRIDGE="0")
        session.start_display()
        session.start_buses()
        os.environ.update({key: session.env[key] for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")})
        try:
            import pyatspi  # needs the buses of this session
        except ImportError:
            skip("python3-pyatspi is not installed")
        try:
            run(args, session, pyatspi, session.start_notifications())
        except Failure:
            # What the display showed when it went wrong.
            base, ext = os.path.splitext(args.screenshot)
            subprocess.run(["import", "-window", "root", base + "-failure" + ext], env=session.env)
            raise
    finally:
        session.close()
        shutil.rmtree(work, ignore_errors=True)
        if os.path.exists(saved_settings):
            os.replace(saved_settings, settings)
        elif os.path.exists(settings):
            os.remove(settings)


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", XClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(window_id, env):
    """Sends WM_DELETE_WINDOW as a window manager's close button does; the
    X server here has no window manager to do it."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(env["DISPLAY"].encode())
    if not display:
        raise Failure("cannot open the display")
    event = XEvent()
    event.client.type = 33  # ClientMessage
    event.client.window = window_id
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def run(args, session, pyatspi, notifications):
    media = os.path.join(session.work, "media")
    os.makedirs(media)
    # The long file is first, so that the second run is still on it when it
    # is paused and stopped.
    sources = [("long.ogg", 240.0), ("a.ogg", 1.0), ("b.ogg", 2.0)]
    for name, seconds in sources:
        subprocess.run([args.media_tool, "tone", os.path.join(media, name), str(seconds)], check=True)
    app_process = session.spawn([args.kelvaro] + [os.path.join(media, name) for name, _ in sources],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def frame():
        if app_process.poll() is not None:
            raise Failure("kelvaro ended: " + app_process.stderr.read().decode(errors="replace"))
        desktop = pyatspi.Registry.getDesktop(0)
        for application in desktop:
            if application is None:
                continue
            for window in application:
                if window is not None and window.name.startswith(BASE_CAPTION):
                    return window
        return None

    def find(root, role, name=None):
        if root is None:
            return None
        for child in root:
            if child is None:
                continue
            if child.getRole() == role and (name is None or child.name == name):
                return child
            found = find(child, role, name)
            if found is not None:
                return found
        return None

    def find_anywhere(role, names):
        for application in pyatspi.Registry.getDesktop(0):
            for window in application or []:
                for name in names:
                    found = find(window, role, name)
                    if found is not None:
                        return found
        return None

    def click(accessible):
        extents = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = extents.x + extents.width // 2, extents.y + extents.height // 2
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True,
                       env=session.env)

    def caption():
        window = frame()
        return window.name if window is not None else ""

    def rows():
        table = find(frame(), pyatspi.ROLE_TABLE, "文件列表").queryTable()
        return [[table.getAccessibleAt(row, column).name for column in range(3)] for row in range(table.nRows)]

    def statuses():
        return [row[1] for row in rows()]

    def button(name):
        return wait_until(lambda: find(frame(), pyatspi.ROLE_PUSH_BUTTON, name), "the button " + name)

    def expect(condition, message):
        if not condition:
            raise Failure(message)

    screenshot_base, screenshot_ext = os.path.splitext(args.screenshot)

    def screenshot(suffix=""):
        path = screenshot_base + suffix + screenshot_ext
        subprocess.run(["import", "-window", "root", path], check=True, env=session.env)
        return path

    def press(*keys):
        subprocess.run(["xdotool", "key", "--delay", "80"] + list(keys), check=True, env=session.env)

    wait_until(lambda: caption() == BASE_CAPTION + " [准备]", "the files to be listed", last_seen=caption)
    expect([row[0] for row in rows()] == [name for name, _ in sources], "rows: %s" % rows())
    expect(statuses() == ["准备"] * 3, "statuses at start: %s" % statuses())
    expect(frame().getRole() == pyatspi.ROLE_FRAME, "the window's role: %s" % frame().getRoleName())

    # Choose MP3: open the box, type the first letters, confirm.
    def format_box():
        return find(frame(), pyatspi.ROLE_COMBO_BOX)

    def popup_showing():
        return format_box()[0].getState().contains(pyatspi.STATE_SHOWING)

    click(wait_until(format_box, "the format box"))
    wait_until(popup_showing, "the format list to open")
    subprocess.run(["xdotool", "type", "--delay", "50", "MP3"], check=True, env=session.env)
    subprocess.run(["xdotool", "key", "Return"], check=True, env=session.env)
    wait_until(lambda: not popup_showing() and format_box().name == MP3, "MP3 to be chosen")
    # The list with its columns, the estimates for MP3 among them.
    wait_until(lambda: rows()[0][1] == "准备", "the rows")
    shots = [screenshot("-list")]

    # First run: every file converts into the default folder under $HOME.
    click(button("转换!"))
    wait_until(lambda: caption() == BASE_CAPTION + " [完成]", "the first run to end")
    expect(statuses() == ["完成"] * 3, "statuses after the first run: %s" % statuses())
    # The end of the run reaches the desktop's notification service, with
    # the counts and an action that opens the output folder.
    notice = json.loads(read_line_from(notifications.stdout.fileno()))
    expect(notice["body"] == "3 个完成，0 个失败，0 个已停止", "the notification: %r" % notice)
    expect(notice["actions"][:1] == ["default"] and len(notice["actions"]) == 2, "its action: %r" % notice)
    expect(find(frame(), pyatspi.ROLE_PUSH_BUTTON, "转换!") is not None, "the convert button came back")
    output_folder = os.path.join(session.env["HOME"], "Kelvaro")
    for name, seconds in sources:
        output = os.path.join(output_folder, name[:-len(".ogg")] + " (MP3 MPEG Layer-3).mp3")
        decoded = subprocess.run([args.media_tool, "decode", output], check=True, capture_output=True,
                                 text=True).stdout.split()
        facts = dict(item.split("=") for item in decoded)
        expect(facts["codec"] == "mp3", "%s: codec %s" % (output, facts["codec"]))
        expect(abs(float(facts["seconds"]) - seconds) < 0.25, "%s: %s s instead of %s" % (output, facts["seconds"],
                                                                                           seconds))

    # Second run of the same list to the same format: the window asks first.
    click(button("转换!"))
    yes = wait_until(lambda: find_anywhere(pyatspi.ROLE_PUSH_BUTTON, ("Yes", "&Yes")), "the Yes/No question")
    click(yes)
    wait_until(lambda: caption() == BASE_CAPTION + " [转换ing...]", "the second run to start")
    # Far enough in for the screenshot to show the bar, far from the end.
    wait_until(lambda: statuses()[0].endswith("%") and int(statuses()[0][:-1]) >= 15,
               "the first file's progress cell", last_seen=statuses)
    click(button("暂停"))
    wait_until(lambda: caption() == BASE_CAPTION + " [暂停]", "the pause")
    time.sleep(0.3)  # progress events queued before the pause land first
    paused_at = statuses()[0]
    expect(int(paused_at[:-1]) < 100, "the first file had already finished: %s" % paused_at)
    shots.append(screenshot())

    # Stop while paused: nothing of the run is done, so every row is
    # cancelled; the first file keeps what it had under its partial name.
    click(button("停止"))
    wait_until(lambda: caption() == BASE_CAPTION + " [Job Canceled]", "the stopped run to end")
    wait_until(lambda: statuses()[0].startswith("取消 — ") and statuses()[0].endswith(" of 4:00")
               and statuses()[1:] == ["取消"] * 2, "the rows to read 取消", last_seen=statuses)
    stopped_name = "long (MP3 MPEG Layer-3 [1])"
    expect(not os.path.exists(os.path.join(output_folder, stopped_name + ".mp3")), "a cut file named as finished")
    kept = os.path.join(output_folder, stopped_name + " (partial).mp3")
    decoded = subprocess.run([args.media_tool, "decode", kept], check=True, capture_output=True,
                             text=True).stdout.split()
    kept_seconds = float(dict(item.split("=") for item in decoded)["seconds"])
    expect(0 < kept_seconds < 240, "the partial file holds %s s" % kept_seconds)
    button("转换!")
    pause = find(frame(), pyatspi.ROLE_PUSH_BUTTON, "暂停")
    expect(pause is None or not pause.getState().contains(pyatspi.STATE_SHOWING), "the pause button is hidden")
    read_line_from(notifications.stdout.fileno())  # the stopped run's notice

    # A run from the keyboard alone: Alt+F to the format box, type the
    # format's first letters, Shift+Tab back to the list, Enter converts.
    press("alt+f")
    subprocess.run(["xdotool", "type", "--delay", "80", "FLAC"], check=True, env=session.env)
    wait_until(lambda: format_box().name.startswith("FLAC"), "FLAC to be chosen from the keyboard",
               last_seen=lambda: format_box().name)
    press("shift+Tab", "Return")
    wait_until(lambda: caption() == BASE_CAPTION + " [完成]", "the keyboard run to end", last_seen=caption)
    expect(statuses() == ["完成"] * 3, "statuses after the keyboard run: %s" % statuses())
    for name, seconds in sources:
        output = os.path.join(output_folder, name[:-len(".ogg")] + " (FLAC Free Lossless Audio Codec).flac")
        decoded = subprocess.run([args.media_tool, "decode", output], check=True, capture_output=True,
                                 text=True).stdout.split()
        expect(dict(item.split("=") for item in decoded)["codec"] == "flac", output)
    read_line_from(notifications.stdout.fileno())

    # Closing during a run asks; "keep converting" goes on, "stop and quit"
    # finishes the cut file under its partial name and quits. The run is
    # paused first, so that it cannot end by itself meanwhile.
    click(button("转换!"))
    wait_until(lambda: find_anywhere(pyatspi.ROLE_PUSH_BUTTON, ("Yes", "&Yes")), "the Yes/No question")
    press("Return")
    wait_until(lambda: caption() == BASE_CAPTION + " [转换ing...]", "the last run to start")
    wait_until(lambda: statuses()[0].endswith("%") and int(statuses()[0][:-1]) >= 1,
               "the last run's progress", last_seen=statuses)
    # Clicked: with no window manager the window is not active again after
    # the question box, and window shortcuts wait for an active window.
    click(button("暂停"))
    wait_until(lambda: caption() == BASE_CAPTION + " [暂停]", "the last run's pause")
    window_id = int(subprocess.run(["xdotool", "search", "--name", BASE_CAPTION], check=True, capture_output=True,
                                   text=True, env=session.env).stdout.split()[0])

    def close_button(prefix):
        for application in pyatspi.Registry.getDesktop(0):
            for window in application or []:
                stack = [window]
                while stack:
                    node = stack.pop()
                    for child in node or []:
                        if child is None:
                            continue
                        if child.getRole() == pyatspi.ROLE_PUSH_BUTTON and child.name.startswith(prefix):
                            return child
                        stack.append(child)
        return None

    ask_to_close(window_id, session.env)
    click(wait_until(lambda: close_button("继续转换"), "the close question"))
    wait_until(lambda: close_button("继续转换") is None, "the question to go")
    expect(app_process.poll() is None and caption() == BASE_CAPTION + " [暂停]", "the run goes on")
    ask_to_close(window_id, session.env)
    quit_button = wait_until(lambda: close_button("停止并退出"), "the close question again")
    shots.append(screenshot("-close"))
    click(quit_button)
    try:
        code = app_process.wait(timeout=WAIT_BOUND_S)
    except subprocess.TimeoutExpired:
        raise Failure("the window did not quit after stop and quit")
    expect(code == 0, "kelvaro ended with %s" % code)
    cut = "long (FLAC Free Lossless Audio Codec [1])"
    partials = glob.glob(os.path.join(glob.escape(output_folder), glob.escape(cut) + "*"))
    expect(partials == [os.path.join(output_folder, cut + " (partial).flac")],
           "the file cut by quitting: %s" % partials)

    # A video converting: the preview shows the picture being converted.
    # A window of its own, chosen and started from the keyboard, paused for
    # the screenshot and stopped.
    clip = os.path.join(media, "clip.mp4")
    subprocess.run([args.media_tool, "video", clip, "120"], check=True)
    app_process = session.spawn([args.kelvaro, clip], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_until(lambda: caption() == BASE_CAPTION + " [准备]", "the video to be listed", last_seen=caption)
    # The new window is not active (no window manager) until clicked: the
    # format box's list is opened with the pointer and searched by typing.
    click(format_box())
    wait_until(popup_showing, "the format list to open")
    subprocess.run(["xdotool", "type", "--delay", "80", "AVI"], check=True, env=session.env)
    press("Return")
    wait_until(lambda: format_box().name.startswith("AVI Video"), "AVI to be chosen",
               last_seen=lambda: format_box().name)
    press("shift+Tab", "Return")
    wait_until(lambda: caption() == BASE_CAPTION + " [转换ing...]", "the video run to start", last_seen=caption)
    wait_until(lambda: statuses()[0].endswith("%") and int(statuses()[0][:-1]) >= 5,
               "the video's progress", last_seen=statuses)
    click(button("暂停"))
    wait_until(lambda: caption() == BASE_CAPTION + " [暂停]", "the video run's pause")
    time.sleep(0.5)  # the last picture handed out lands first
    shots.append(screenshot("-preview"))
    click(button("停止"))
    wait_until(lambda: caption() == BASE_CAPTION + " [Job Canceled]", "the video run to stop")
    window_id = int(subprocess.run(["xdotool", "search", "--name", BASE_CAPTION], check=True, capture_output=True,
                                   text=True, env=session.env).stdout.split()[0])
    ask_to_close(window_id, session.env)
    try:
        code = app_process.wait(timeout=WAIT_BOUND_S)
    except subprocess.TimeoutExpired:
        raise Failure("the window did not close after the video run")
    expect(code == 0, "kelvaro ended with %s" % code)
    print("window end to end: ok; screenshots at " + ", ".join(shots))


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
