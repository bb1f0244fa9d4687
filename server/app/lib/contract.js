'use strict';
// What the server and the desktop application agree on, written once: where
// the server lies in the bundle, its process name, its pid files and their
// keys, the ready notification and the bus names it goes out on, the
// private folder with the access key, the header that carries the key, the
// browser link and the pages; and the helper daemon's state file, which
// the server reads. No other module spells these names. The application's
// side is its TRServerContract.h, the helper daemon's its helper_protocol.h;
// `TroviaServer run.js -contract`, `Trovia -contract` and the daemon's
// --contract print them, and a test holds them together.

const path = require('node:path');

const PROCESS_NAME = 'TroviaServer';
// The script, below the bundle's Resources folder: this module's place
// gives it.
const SCRIPT = path.posix.join(path.basename(path.dirname(__dirname)), 'run.js');

// Pid files: <folder>/TroviaServer.<pid>, INI text with these keys.
const PID_DIR = '/var/tmp/Trovia';
const PID_PREFIX = `${PROCESS_NAME}.`;
const PID_KEYS = Object.freeze({ HTTP_PORT: 'httpPort', LOG_FILE: 'logFile', USER_NAME: 'userName' });

// Posted once the server serves, as the session bus signal below.
const READY = 'com.trovia.ready';
const NOTIFY = Object.freeze({
  PATH: '/com/trovia/DistributedNotifications',
  INTERFACE: 'com.trovia.DistributedNotifications',
  MEMBER: 'Notification',
});

// Below the user's data folder: the server's data folder, and in it the
// private folder (0700) with the access key of the run.
const DATA_FOLDER = ['Trovia', 'Server'];
const PRIVATE_FOLDER = 'private';
const ACCESS_KEY_FILE = 'access-key';
// The header the application sends the access key in (HTTP header names
// are read in lower case).
const KEY_HEADER = 'X-Trovia-Key';
// POST: a one-time link that lets a plain browser in.
const BROWSER_LINK = '/api/browser-link';

// The pages the application opens, by name.
const PAGES = Object.freeze({
  library: '/face/index.html',
  preferences: '/face/prefs.html',
  info: '/face/minfo.html',
  about: '/face/about.html',
});

// The helper daemon's record of the account the server runs as: INI text,
// one line "userName=<name>".
const HELPER_STATE = Object.freeze({ FILE: '/var/lib/trovia/com.trovia.server.helper.ini', USER_NAME_KEY: 'userName' });

// This side, in the form the application and the helper daemon print
// theirs. `execPath`: the running server's executable, placed against the
// bundle this module lies in.
function describe(execPath = process.execPath) {
  const bundle = path.resolve(__dirname, '..', '..', '..', '..');
  return {
    app: {
      executable: path.relative(bundle, execPath),
      script: SCRIPT,
      process: PROCESS_NAME,
      pidFolder: PID_DIR,
      pidPrefix: PID_PREFIX,
      pidKeys: [PID_KEYS.HTTP_PORT, PID_KEYS.LOG_FILE, PID_KEYS.USER_NAME],
      ready: READY,
      notifyPath: NOTIFY.PATH,
      notifyInterface: NOTIFY.INTERFACE,
      notifyMember: NOTIFY.MEMBER,
      privateFolder: [...DATA_FOLDER, PRIVATE_FOLDER].join('/'),
      accessKeyFile: ACCESS_KEY_FILE,
      keyHeader: KEY_HEADER,
      browserLink: BROWSER_LINK,
      pages: { ...PAGES },
    },
    helper: { stateFile: HELPER_STATE.FILE, userNameKey: HELPER_STATE.USER_NAME_KEY },
  };
}

module.exports = {
  PROCESS_NAME, SCRIPT, PID_DIR, PID_PREFIX, PID_KEYS, READY, NOTIFY, DATA_FOLDER, PRIVATE_FOLDER, ACCESS_KEY_FILE,
  KEY_HEADER, BROWSER_LINK, PAGES, HELPER_STATE, describe,
};
