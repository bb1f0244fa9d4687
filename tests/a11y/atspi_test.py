#!/usr/bin/python3
"""The running application as a screen reader sees it on the accessibility bus.

The bus reports a screen reader, as Orca does; the real application then
starts under the display with a library folder of its own, and the test
reads its accessibility tree: the main window by name, the menu bar's menus
and items with their roles and access keys (none used twice in one menu),
the pages' content inside the window with its headings and landmarks, and
an alert opened with the keyboard, its text and buttons, answered through
the bus, and the zoom keys. Without a screen reader the pages stay out of
the tree.
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import pyatspi

BUNDLE = os.environ.get('TROVIA_BUNDLE', '')
APP = os.path.join(BUNDLE, 'Contents', 'Executables', 'Trovia')


def wait_for(what, test, timeout=120):
    end = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f'timed out waiting for {what}')
        time.sleep(0.1)


def png(width, height):
    rows = b''.join(b'\0' + bytes([200, 60, 40]) * width for _ in range(height))
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))
    header = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(rows))
            + chunk(b'IEND', b''))


def children(acc):
    out = []
    for i in range(acc.childCount):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:  # gone while walking
            continue
        if child is not None:
            out.append(child)
    return out


def find_all(acc, test, depth=40):
    found = []
    if test(acc):
        found.append(acc)
    if depth:
        for child in children(acc):
            found.extend(find_all(child, test, depth - 1))
    return found


def role(acc):
    try:
        return acc.getRoleName()
    except Exception:  # gone since it was listed (a closed alert)
        return ''


def key_bindings(acc):
    try:
        action = acc.queryAction()
    except NotImplementedError:
        return []
    return [action.getKeyBinding(i) for i in range(action.nActions)]


def access_key(acc):
    """The item's access key letter (lower case) as the bus reports it, or None."""
    for binding in key_bindings(acc):
        if binding.startswith('Alt+') and len(binding) == 5:
            return binding[4].lower()
    return None


def press(acc, name='Press'):
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == name:
            return action.doAction(i)
    raise AssertionError(f'{acc.name!r} has no {name} action')


class RunningApp(unittest.TestCase):
    """Starts the application once for the class, with the screen reader
    reported or not, and finds it and its main window on the bus."""
    screen_reader = True

    @classmethod
    def setUpClass(cls):
        if not os.environ.get('DISPLAY'):
            raise unittest.SkipTest('needs a display')
        cls.home = tempfile.mkdtemp(prefix='trovia-atspi-')
        pictures = os.path.join(cls.home, 'Pictures')
        os.makedirs(pictures)
        with open(os.path.join(pictures, 'sunset.png'), 'wb') as f:
            f.write(png(48, 32))
        server_data = os.path.join(cls.home, 'data', 'Trovia', 'Server')
        os.makedirs(server_data)
        with open(os.path.join(server_data, 'settings.json'), 'w') as f:
            f.write('{"folders": ["%s"]}' % pictures)
        # What the bus reports before the application starts (a screen
        # reader such as Orca sets it); asking starts the accessibility bus.
        subprocess.run(['gdbus', 'call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus',
                        '--method', 'org.freedesktop.DBus.Properties.Set', 'org.a11y.Status',
                        'ScreenReaderEnabled', '<%s>' % ('true' if cls.screen_reader else 'false')],
                       check=True, stdout=subprocess.DEVNULL, timeout=30)
        env = dict(os.environ, HOME=cls.home, XDG_CONFIG_HOME=os.path.join(cls.home, 'config'),
                   XDG_DATA_HOME=os.path.join(cls.home, 'data'), XDG_CACHE_HOME=os.path.join(cls.home, 'cache'))
        env.pop('QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY', None)
        env.pop('QT_LINUX_ACCESSIBILITY_ALWAYS_ON', None)
        cls.log = open(os.path.join(cls.home, 'app.log'), 'wb')
        cls.app = subprocess.Popen([APP], env=env, stdout=cls.log, stderr=subprocess.STDOUT)
        desktop = pyatspi.Registry.getDesktop(0)

        # The only application of that name on this session's bus (its process
        # id there is seen from outside the test's process namespace).
        def application():
            if cls.app.poll() is not None:
                cls.log.flush()
                with open(os.path.join(cls.home, 'app.log'), 'rb') as f:
                    tail = f.read()[-4000:].decode('utf-8', 'replace')
                raise AssertionError(f'the application ended: {cls.app.returncode}\n{tail}')
            return next((a for a in children(desktop) if a.name == 'Trovia'), None)
        try:
            cls.tree = wait_for('the application on the accessibility bus', application)
            # The main window: the frame with the menu bar, once the library
            # page is in it.
            cls.window = wait_for('the main window with the library', lambda: next(
                (f for f in children(cls.tree) if role(f) == 'frame' and f.name == 'Trovia Library'
                 and any(role(c) == 'menu bar' for c in children(f))), None))
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.app.poll() is None:
            cls.app.send_signal(signal.SIGTERM)
            try:
                cls.app.wait(60)
            except subprocess.TimeoutExpired:
                cls.app.kill()
                cls.app.wait()
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def app_log(self):
        with open(os.path.join(self.home, 'app.log'), errors='replace') as f:
            return f.read()[-4000:]

    def focus_main_window(self):
        window_ids = wait_for('the main window on the display', lambda: subprocess.run(
            ['xdotool', 'search', '--pid', str(self.app.pid), '--name', '^Trovia Library$'],
            capture_output=True, text=True).stdout.split())
        subprocess.run(['xdotool', 'windowfocus', '--sync', window_ids[0]], check=True, timeout=30)

    def document(self):
        documents = find_all(self.window, lambda a: role(a) == 'document web')
        self.assertEqual(len(documents), 1, self.app_log())
        return documents[0]


class WithoutScreenReaderTest(RunningApp):
    """Without a screen reader the web engine builds no tree for the pages
    (it would cost every page time), while the window and menus are there."""
    screen_reader = False

    def test_pages_are_not_given_to_the_bus(self):
        self.assertTrue(find_all(self.window, lambda a: role(a) == 'menu bar'))
        self.assertEqual(children(self.document()), [])


class ScreenReaderTest(RunningApp):
    def test_menu_bar_items_have_names_roles_and_distinct_access_keys(self):
        bar = next(c for c in children(self.window) if role(c) == 'menu bar')
        menus = children(bar)
        self.assertEqual([m.name for m in menus], ['Trovia', 'Server', 'Tools'])
        titles = [access_key(m) for m in menus]
        self.assertNotIn(None, titles, 'every menu has an access key')
        self.assertEqual(len(set(titles)), len(titles), f'menu access keys clash: {titles}')
        expected = {
            'Trovia': ['About Trovia', 'Preferences\u2026', 'Start at Login', 'Quit and Keep Server Running',
                       'Quit Trovia'],
            'Server': ['Stop Server', 'Restart Server', 'Open Server Log', 'Open in Browser'],
            'Tools': ['Clear User Interface Cache', 'Clear Preferences', 'Install Server Helper (Administrator)\u2026',
                      'Remove Server Helper (Administrator)\u2026'],
        }
        for menu in menus:
            self.assertEqual(role(menu), 'menu item')
            popup = children(menu)
            self.assertEqual([role(p) for p in popup], ['popup menu'], menu.name)
            items = [i for i in children(popup[0]) if role(i) != 'separator']
            names = [i.name for i in items]
            for name in expected[menu.name]:
                self.assertIn(name, names, f'{menu.name} menu')
            keys = []
            for item in items:
                self.assertIn(role(item), ('menu item', 'check menu item'), item.name)
                self.assertTrue(item.name, f'an item of the {menu.name} menu has no name')
                key = access_key(item)
                if key is None:
                    # An item with a shortcut reports the shortcut instead.
                    self.assertTrue(any(b.startswith('Ctrl+') for b in key_bindings(item)), item.name)
                    continue
                self.assertIn(key, item.name.lower(), item.name)
                keys.append(key)
            self.assertEqual(len(set(keys)), len(keys), f'access keys clash in the {menu.name} menu: {names} {keys}')

    def test_web_content_has_headings_landmarks_and_named_thumbnails(self):
        page = self.document()
        self.assertEqual(page.name, 'Trovia Library')
        # The folder's heading, and the landmarks: the pages' navigation,
        # the folder list and the main region named by the heading.
        wait_for('the library heading', lambda: find_all(page, lambda a: role(a) == 'heading' and a.name == 'Pictures'))
        landmarks = {a.name for a in find_all(page, lambda a: role(a) in ('landmark', 'section', 'panel') and a.name)}
        for name in ('Pages', 'Library', 'Pictures'):
            self.assertIn(name, landmarks)
        tiles = wait_for('the thumbnail of sunset.png', lambda: find_all(
            page, lambda a: role(a) == 'push button' and a.name.startswith('sunset.png')))
        self.assertEqual(len(tiles), 1)
        # The zoom keys make the pages larger and back again.
        heading = find_all(page, lambda a: role(a) == 'heading' and a.name == 'Pictures')[0]
        height = lambda: heading.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).height
        normal = height()
        self.focus_main_window()
        subprocess.run(['xdotool', 'key', '--clearmodifiers', 'ctrl+equal', 'ctrl+equal'], check=True, timeout=30)
        wait_for('larger pages', lambda: height() >= normal * 1.2)
        subprocess.run(['xdotool', 'key', '--clearmodifiers', 'ctrl+0'], check=True, timeout=30)
        wait_for('pages at 100 %', lambda: height() == normal)

    def test_alert_opened_by_keyboard_has_text_and_buttons(self):
        # Quit by its shortcut, typed into the main window.
        self.focus_main_window()
        subprocess.run(['xdotool', 'key', '--clearmodifiers', 'ctrl+q'], check=True, timeout=30)
        alert = wait_for('the quit alert', lambda: next((a for a in children(self.tree) if role(a) == 'alert'), None))
        texts = [a.name for a in find_all(alert, lambda a: role(a) == 'label')]
        self.assertIn('Quit Trovia?', texts)
        self.assertIn('The server can keep running after Trovia quits, so that your library stays available to your other devices.', texts)
        buttons = find_all(alert, lambda a: role(a) == 'push button')
        self.assertEqual([b.name for b in buttons], ['Keep Server Running', 'Cancel', 'Stop Server and Quit'])
        checks = find_all(alert, lambda a: role(a) == 'check box')
        self.assertEqual([c.name for c in checks], ['Remember my choice and do not show this message again'])
        keys = [access_key(c) for c in buttons + checks]
        self.assertNotIn(None, keys)
        self.assertEqual(len(set(keys)), len(keys), f'access keys clash in the alert: {keys}')
        # Answered through the bus: Cancel keeps the application running.
        press(next(b for b in buttons if b.name == 'Cancel'))
        wait_for('the alert to close', lambda: not any(role(a) == 'alert' for a in children(self.tree)))
        self.assertIsNone(self.app.poll(), 'Cancel ended the application')


if __name__ == '__main__':
    unittest.main(verbosity=2)
