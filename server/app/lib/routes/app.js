'use strict';
// The server's own endpoints: what it is (about), its preferences, the
// account it runs as, and the one-time link that lets a browser in.

const fs = require('node:fs');
const path = require('node:path');
const { recordedRunUser, SORT_NAMES, ORDERS } = require('../config');
const { userFolders } = require('../userfolders');
const { LINK_PATH } = require('../auth');
const { BROWSER_LINK } = require('../contract');
const { CMD, isNotFound, setRunUserArgs } = require('../protocol');
const { HttpError, sendJson } = require('../reply');

// `ctx`: the server's context; `web`: the server itself, for the host
// names and port it answers on (see web.js).
function appRoutes(ctx, web) {
  async function getAbout({ res }) {
    const { agent } = ctx;
    const [help, sysinfo] = await Promise.all([
      agent.request(CMD.HELP, undefined, { urgent: true }),
      agent.request(CMD.SYSINFO, undefined, { urgent: true }),
    ]);
    sendJson(res, 200, {
      ...ctx.info(),
      commands: help.res ?? null,
      sysinfo: sysinfo.res ?? null,
      sysinfoError: sysinfo.err ?? null,
    });
    return 200;
  }

  function prefs() {
    const { settings } = ctx;
    const info = ctx.info();
    return {
      folders: settings.folders,
      foldersChosen: settings.foldersChosen,
      thumbSize: settings.thumbSize,
      httpPort: settings.httpPort,
      userName: info.userName,
      runUser: recordedRunUser(),
      // Whether this copy has an updater (a feed and its key in the bundle).
      hasUpdater: Boolean(info.updates && info.updates.feed),
    };
  }

  async function postPrefs({ res, body }) {
    const { settings, roots, log } = ctx;
    if (!body || !Array.isArray(body.folders) || body.folders.length > 100) throw new HttpError(400, 'folders must be a list');
    const folders = [];
    for (const f of body.folders) {
      if (typeof f !== 'string' || !path.isAbsolute(f) || f.includes('\0')) throw new HttpError(400, `Not an absolute path: ${f}`);
      let st;
      try { st = fs.statSync(f); } catch { throw new HttpError(400, `No such folder: ${f}`); }
      if (!st.isDirectory()) throw new HttpError(400, `Not a folder: ${f}`);
      folders.push(path.resolve(f));
    }
    // Saved first: the library changes only once the change will last.
    try {
      settings.update({ folders, foldersChosen: true });
    } catch (e) {
      log.error(`Settings not saved: ${e.message}`);
      throw new HttpError(500, `The preferences cannot be saved: ${e.code || e.message}`);
    }
    roots.set(settings.folders);
    ctx.index.rootsChanged();
    log.info(`Library folders: ${settings.folders.join(', ') || '(none)'}`);
    sendJson(res, 200, prefs());
    return 200;
  }

  // The sort the library page shows a folder in, kept in the settings so
  // that it outlives the page's origin (a new port at each start).
  function sortedFolder(value) {
    if (typeof value !== 'string' || !path.isAbsolute(value) || value.includes('\0') || value.length > 4096) {
      throw new HttpError(400, 'path must be an absolute path');
    }
    return path.resolve(value);
  }

  function getSort({ res, params }) {
    sendJson(res, 200, ctx.settings.folderSort(sortedFolder(params.filePath)));
    return 200;
  }

  function postSort({ res, body }) {
    const folder = sortedFolder(body && body.path);
    if (!SORT_NAMES.includes(body.sort)) throw new HttpError(400, `sort must be one of ${SORT_NAMES.join(', ')}`);
    if (!ORDERS.includes(body.order)) throw new HttpError(400, 'order must be asc or desc');
    try {
      ctx.settings.setFolderSort(folder, body.sort, body.order);
    } catch (e) {
      ctx.log.error(`Settings not saved: ${e.message}`);
      throw new HttpError(500, `The sort cannot be kept: ${e.code || e.message}`);
    }
    sendJson(res, 200, ctx.settings.folderSort(folder));
    return 200;
  }

  // A one-time token that lets a plain browser of this user in: `action`
  // is where the application's private page posts it. `url` names the
  // application's own way to open it (the pages hand it to the application,
  // which never puts the token or the browser's host name on a command line).
  function postBrowserLink({ res }) {
    sendJson(res, 200, {
      action: `http://${web.browserHost()}${LINK_PATH}`,
      token: ctx.access.newLink(),
      url: `http://127.0.0.1:${web.port}${LINK_PATH}`,
    });
    return 200;
  }

  async function postRunUser({ res, body }) {
    const userName = body && body.userName;
    if (typeof userName !== 'string' || !/^[A-Za-z0-9._][A-Za-z0-9._-]{0,31}$/.test(userName)) {
      throw new HttpError(400, 'Invalid user name');
    }
    const reply = await ctx.agent.request(CMD.HELPER, setRunUserArgs(userName), { urgent: true });
    ctx.log.info(`setRunUser ${userName}: ${reply.err || 'sent'}`);
    sendJson(res, 200, { sent: reply.res === true, available: !isNotFound(reply), error: reply.err ?? null });
    return 200;
  }

  // The user's folders a library is usually made of, for the first choice.
  async function getUserFolders({ res }) {
    sendJson(res, 200, { folders: await userFolders(ctx.agent) });
    return 200;
  }

  return {
    'GET /api/about': getAbout,
    'GET /api/user-folders': getUserFolders,
    'GET /api/prefs': ({ res }) => { sendJson(res, 200, prefs()); return 200; },
    'POST /api/prefs': postPrefs,
    'GET /api/sort': getSort,
    'POST /api/sort': postSort,
    'POST /api/runuser': postRunUser,
    [`POST ${BROWSER_LINK}`]: postBrowserLink,
  };
}

module.exports = { appRoutes };
