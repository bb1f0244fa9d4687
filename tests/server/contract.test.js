'use strict';
// The contracts between the programs, held together from both sides: each
// program prints its own side, and the sides must agree.
//  - the application and the server: `Trovia -contract` against
//    `TroviaServer run.js -contract` (where the server lies in the bundle,
//    its pid files, the ready notification and its bus names, the private
//    folder, the key header, the browser link, the pages);
//  - the helper daemon's state file: the daemon's --contract against what
//    the server reads (and a file the daemon's format gives, read by the
//    server's reader);
//  - the script commands: every command a page calls is in the
//    application's command table, and every command in the table is called
//    by a page or says in the table that no page calls it.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support');

const EXECUTABLES = path.join(S.BUNDLE, 'Contents', 'Executables');
const RESOURCES = path.join(S.BUNDLE, 'Contents', 'Resources');
const SOURCE = path.resolve(__dirname, '..', '..');

function printed(file, ...args) {
  return JSON.parse(execFileSync(file, args, { encoding: 'utf8' }));
}

test('the application and the server print the same contract, and it names what the bundle holds', () => {
  const app = printed(path.join(EXECUTABLES, 'Trovia'), '-contract');
  const server = printed(S.SERVER, S.RUN_JS, '-contract');
  assert.deepStrictEqual(app, server.app);
  assert.ok(fs.statSync(path.join(S.BUNDLE, app.executable)).isFile(), 'the server executable is in the bundle');
  assert.strictEqual(path.join(RESOURCES, app.script), S.RUN_JS);
  assert.strictEqual(path.basename(S.SERVER), app.process);
  for (const [name, page] of Object.entries(app.pages)) {
    assert.ok(fs.statSync(path.join(RESOURCES, page)).isFile(), `the ${name} page ${page} is in the bundle`);
  }
});

test('the helper daemon and the server agree on the state file, and the server reads what the daemon writes', (t) => {
  const helper = printed(path.join(EXECUTABLES, 'com.trovia.server.helper'), '--contract');
  const server = printed(S.SERVER, S.RUN_JS, '-contract');
  assert.deepStrictEqual(helper, server.helper);
  // The daemon writes one line "<key>=<name>".
  const config = require(path.join(path.dirname(S.RUN_JS), 'lib', 'config.js'));
  const file = path.join(S.tempDir(t), 'state.ini');
  fs.writeFileSync(file, `${helper.userNameKey}=media-user\n`);
  assert.strictEqual(config.recordedRunUser(file), 'media-user');
});

// The script command names of the pages: Trovia.call('x', ...) in the
// server's page scripts, and window.trovia('x') in the application's own
// status page.
function pageCalls() {
  const calls = new Map();
  const folders = [path.join(SOURCE, 'server', 'face'), path.join(SOURCE, 'Trovia', 'gui')];
  for (const folder of folders) {
    for (const name of fs.readdirSync(folder)) {
      if (!/\.(js|html)$/.test(name)) continue;
      const text = fs.readFileSync(path.join(folder, name), 'utf8');
      for (const m of text.matchAll(/(?:\bTrovia\.call|\bapp\.call|\bwindow\.trovia)\(\s*(['"`])([^'"`]*)\1/g)) {
        if (!calls.has(m[2])) calls.set(m[2], []);
        calls.get(m[2]).push(name);
      }
    }
  }
  return calls;
}

// The table in app/TRCommands.cpp: one line `{"name", handler, flags},` per
// command, with `// called by no page: <why>` on the lines of those no page
// calls.
function commandTable() {
  const text = fs.readFileSync(path.join(SOURCE, 'Trovia', 'src', 'app', 'TRCommands.cpp'), 'utf8');
  const table = new Map();
  for (const m of text.matchAll(/^\s*\{"([A-Za-z]+)",\s*TRCmd\w+,[^}]*\},\s*(?:\/\/\s*(.*))?$/gm)) {
    table.set(m[1], { uncalled: /^called by no page: \S/.test(m[2] || '') });
  }
  return table;
}

test('every command a page calls is in the command table, and every command is called or says why not', () => {
  const calls = pageCalls();
  const table = commandTable();
  assert.ok(table.size > 0 && calls.size > 0, 'the table and the pages are read');
  for (const [name, pages] of calls) {
    assert.ok(table.has(name), `${pages.join(', ')} call "${name}", which the command table does not have`);
  }
  for (const [name, entry] of table) {
    if (calls.has(name)) {
      assert.ok(!entry.uncalled, `"${name}" is called by ${calls.get(name).join(', ')} but marked as called by no page`);
    } else {
      assert.ok(entry.uncalled, `no page calls "${name}": its table line must say "// called by no page: <why>"`);
    }
  }
});
