#!/usr/bin/python3
"""The installed application as its user sees it, for the release test.

Runs as the normal account under a display and session bus of its own, and
reads the application's windows on the accessibility bus as a screen reader
does, answering its alerts through the bus. TROVIA_RELEASE_PHASE says what
is on offer:

  update  1.0.0 is installed and 1.1.0 offered: the automatic check soon
          after the launch shows 1.1.0 with its release notes and size;
          "Install Update" installs it (through pkexec) and the application
          relaunches into 1.1.0, which shows the library.
  refuse  1.1.0 is installed and a critical 1.2.0 offered that does not
          verify: "Check for Updates" shows it as critical, without "Skip
          This Version"; installing it is refused with the maker's message,
          nothing is left in the download folder, and the application goes
          on running.

  running 1.2.0 (TROVIA_RELEASE_VERSION) is installed: the application
          starts from it and shows the library, served by a server that
          runs from the installed bundle.
Ends with status 0 when all of it happened.
"""

import os
import signal
import subprocess
import sys
import time

import pyatspi

APP = '/usr/bin/trovia'
BUNDLE_PROGRAM = '/opt/Trovia/Contents/Executables/Trovia'
NOT_SIGNED = 'The update is not signed by the maker of Trovia and was not installed.'
# Generous: these limits only end waits for what would never come, on a
# machine that may be busy.
LIMIT = 300


def say(text):
    print(f'drive: {text}', flush=True)


def wait_for(what, test, timeout=LIMIT):
    end = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f'timed out waiting for {what}')
        time.sleep(0.2)


def children(acc):
    out = []
    try:
        count = acc.childCount
    except Exception:  # gone
        return out
    for i in range(count):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            out.append(child)
    return out


def role(acc):
    try:
        return acc.getRoleName()
    except Exception:
        return ''


def name(acc):
    try:
        return acc.name or ''
    except Exception:
        return ''


def find_all(acc, test, depth=30):
    found = [acc] if test(acc) else []
    if depth:
        for child in children(acc):
            found.extend(find_all(child, test, depth - 1))
    return found


def press(acc, action_name='Press'):
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == action_name:
            return action.doAction(i)
    raise AssertionError(f'{name(acc)!r} has no {action_name} action')


def pid_of(acc):
    try:
        return acc.get_process_id()
    except Exception:
        return None


SERVER_PROGRAM = '/opt/Trovia/Contents/Executables/TroviaServer'
SERVER_SCRIPT = '/opt/Trovia/Contents/Resources/app/run.js'


def servers():
    """The ids of the media servers running from the installed bundle."""
    found = set()
    for entry in os.listdir('/proc'):
        if not entry.isdigit() or not running(int(entry)):
            continue
        try:
            exe = os.readlink(f'/proc/{entry}/exe')
            with open(f'/proc/{entry}/cmdline', 'rb') as f:
                args = f.read().split(b'\0')
        except OSError:
            continue
        if exe == SERVER_PROGRAM and SERVER_SCRIPT.encode() in args:
            found.add(int(entry))
    return found


def installed_version():
    with open('/opt/Trovia/Contents/Info.ini') as f:
        for line in f:
            if line.startswith('CFBundleVersion='):
                return line.strip().split('=', 1)[1]
    return None


class App:
    """The application of one process on the accessibility bus."""

    def __init__(self, pid):
        self.pid = pid
        desktop = pyatspi.Registry.getDesktop(0)

        def find():
            if not running(pid):
                raise AssertionError(f'the application {pid} ended before it showed up')
            return next((a for a in children(desktop) if name(a) == 'Trovia' and pid_of(a) == pid), None)
        self.tree = wait_for(f'the application {pid} on the accessibility bus', find)

    def main_window(self):
        return wait_for('the main window with the library', lambda: next(
            (f for f in children(self.tree) if role(f) == 'frame' and name(f) == 'Trovia Library'), None))

    def alert(self, text):
        """The alert whose text is `text`, with its labels and buttons."""
        def find():
            for a in children(self.tree):
                if role(a) != 'alert':
                    continue
                labels = [name(x) for x in find_all(a, lambda x: role(x) == 'label')]
                if text in labels:
                    return a, labels, find_all(a, lambda x: role(x) == 'push button')
            return None
        return wait_for(f'the alert "{text}"', find)

    def alerts(self):
        return [[name(x) for x in find_all(a, lambda x: role(x) == 'label')]
                for a in children(self.tree) if role(a) == 'alert']

    def check_for_updates(self):
        bar = next(c for c in children(self.main_window()) if role(c) == 'menu bar')
        menu = next(m for m in children(bar) if name(m) == 'Trovia')
        item = next(i for p in children(menu) for i in children(p) if name(i) == 'Check for Updates\u2026')
        press(item)


def running(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


def end(pid):
    """Ends the application of `pid` as the session's end would."""
    if running(pid):
        os.kill(pid, signal.SIGTERM)
        wait_for(f'process {pid} to end', lambda: not running(pid))


def main():
    phase = os.environ['TROVIA_RELEASE_PHASE']
    home = os.environ['HOME']
    # The accessibility bus is on and reports no screen reader: windows
    # and alerts are there, page contents are not built.
    subprocess.run(['gdbus', 'call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus',
                    '--method', 'org.freedesktop.DBus.Properties.Set', 'org.a11y.Status', 'IsEnabled', '<true>'],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON='1')
    log = open(os.path.join(home, f'app-{phase}.log'), 'ab')
    app = subprocess.Popen([APP], env=env, stdout=log, stderr=subprocess.STDOUT)
    failures = []

    def expect(ok, what):
        say(('ok: ' if ok else 'FAILED: ') + what)
        if not ok:
            failures.append(what)

    try:
        first = App(app.pid)
        first.main_window()
        version = installed_version()
        if phase == 'update':
            expect(version == '1.0.0', f'1.0.0 runs first (found {version})')
            old_servers = wait_for('the server of 1.0.0', servers)
            # The first automatic check comes soon after the launch.
            alert, labels, buttons = first.alert('A new version of Trovia is available!')
            text = '\n'.join(labels)
            expect('Trovia 1.1.0 is now available\u2014you have 1.0.0.' in text, 'the offer names 1.1.0 and 1.0.0')
            expect('Thumbnails of HEIC photos & faster folder scans.' in text and
                   'The library remembers its sort order.' in text, 'the offer shows the release notes')
            expect('Download size:' in text, 'the offer shows the size')
            expect([name(b) for b in buttons] == ['Install Update', 'Remind Me Later', 'Skip This Version'],
                   f'the offer has Install, Later and Skip ({[name(b) for b in buttons]})')
            press(next(b for b in buttons if name(b) == 'Install Update'))
            # Downloaded, verified, installed through pkexec; then the
            # application ends and the relaunch starts the new version. An
            # alert instead (the install failed) ends the wait at once.
            outcome = wait_for('the end of 1.0.0 for the relaunch', lambda: (
                'ended' if app.poll() is not None else
                next((('alert', a) for a in first.alerts() if any(t.startswith('The update') for t in a)), None)))
            if outcome != 'ended':
                raise AssertionError(f'the install failed instead: {outcome[1]}')
            code = app.wait(LIMIT)
            expect(code == 0, f'1.0.0 ended for the relaunch (status {code})')
            desktop = pyatspi.Registry.getDesktop(0)
            new_pid = wait_for('the relaunched application', lambda: next(
                (pid_of(a) for a in children(desktop) if name(a) == 'Trovia' and pid_of(a) not in (None, app.pid)),
                None))
            second = App(new_pid)
            second.main_window()
            expect(os.readlink(f'/proc/{new_pid}/exe') == BUNDLE_PROGRAM, 'the relaunch runs the installed program')
            expect(installed_version() == '1.1.0', f'1.1.0 is installed (found {installed_version()})')
            expect(bool(wait_for('the server of 1.1.0', lambda: servers() - old_servers)),
                   'a new server runs from the installed bundle')
            expect(not second.alerts(), f'the new version shows no alert ({second.alerts()})')
            end(new_pid)
        elif phase == 'refuse':
            expect(version == '1.1.0', f'1.1.0 runs (found {version})')
            first.check_for_updates()
            alert, labels, buttons = first.alert('A critical update of Trovia is available!')
            text = '\n'.join(labels)
            expect('Trovia 1.2.0 is now available' in text, 'the offer names 1.2.0')
            expect('critical update' in text, 'the offer says it is critical')
            expect([name(b) for b in buttons] == ['Install Update', 'Remind Me Later'],
                   f'a critical update cannot be skipped ({[name(b) for b in buttons]})')
            press(next(b for b in buttons if name(b) == 'Install Update'))
            alert, labels, buttons = first.alert(NOT_SIGNED)
            expect(True, 'the refusal is shown')
            press(buttons[0])
            downloads = os.path.join(home, '.cache', 'Trovia', 'Updates')
            left = os.listdir(downloads) if os.path.isdir(downloads) else []
            expect(not left, f'nothing is left in the download folder ({left})')
            expect(app.poll() is None, 'the application goes on running')
            expect(installed_version() == '1.1.0', '1.1.0 is still installed')
            end(app.pid)
        elif phase == 'running':
            want = os.environ['TROVIA_RELEASE_VERSION']
            expect(version == want, f'{want} runs (found {version})')
            expect(bool(wait_for('the server', servers)), 'its server runs from the installed bundle')
            expect(not first.alerts(), f'it shows no alert ({first.alerts()})')
            end(app.pid)
        else:
            raise AssertionError(f'no phase {phase}')
    except Exception as e:  # the log tells what the application did
        failures.append(str(e))
        say(f'FAILED: {e}')
    finally:
        if app.poll() is None:
            end(app.pid)
        log.close()
    if failures:
        with open(os.path.join(home, f'app-{phase}.log'), errors='replace') as f:
            sys.stdout.write(f.read()[-6000:])
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
