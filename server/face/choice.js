'use strict';
// The first run: which folders make the library.

const KIND_NAMES = { image: 'Pictures', video: 'Videos', audio: 'Music', document: 'Documents' };

function showChoice(on) {
  $('choice').classList.toggle('hidden', !on);
  document.querySelector('.layout').classList.toggle('choosing', on);
  if (on) {
    $('grid').textContent = '';
    $('count').textContent = '';
    $('more').classList.add('hidden');
    $('progress').classList.add('hidden');
    showMessage('');
    $('heading').textContent = 'Choose Your Library';
  }
}

// One folder of the choice, chosen or not.
function choiceItem(folder, chosen) {
  const box = el('input', { type: 'checkbox', value: folder.path });
  box.checked = chosen;
  box.dataset.path = folder.path;
  const what = folder.kind ? KIND_NAMES[folder.kind] : readableName(folder.name);
  return el('li', {}, el('label', {}, box, el('span', { class: 'what' }, what),
    fitName(shownName(folder.path), 'where muted')));
}

// The user's own folders that exist, each chosen to begin with.
async function loadChoice() {
  const list = $('choice-list');
  let folders = [];
  try {
    folders = (await api('/api/user-folders')).folders;
  } catch (e) {
    $('choice-status').textContent = `Your folders cannot be listed: ${e.message}`;
  }
  list.textContent = '';
  for (const f of folders) list.append(choiceItem(f, true));
  if (!folders.length) $('choice-status').textContent = 'Add the folders that hold your pictures, videos, music or documents.';
  const first = list.querySelector('input') || (Trovia.present() ? $('choice-add') : $('choice-path'));
  if (state.navigated) focusSafely(first);
}

function addChoice(folder) {
  if (!folder || typeof folder !== 'string') return;
  if (!folder.startsWith('/')) {
    $('choice-status').textContent = 'Type the whole path of the folder, beginning with /.';
    return;
  }
  const known = [...$('choice-list').querySelectorAll('input')].find((b) => b.dataset.path === folder);
  if (known) {
    known.checked = true;
    $('choice-status').textContent = 'That folder is already in the list.';
    known.focus();
    return;
  }
  const item = choiceItem({ path: folder, name: folder.split('/').filter(Boolean).pop() || folder }, true);
  $('choice-list').append(item);
  $('choice-status').textContent = `Added ${readableName(folder)}.`;
}

async function finishChoice() {
  const folders = [...$('choice-list').querySelectorAll('input:checked')].map((b) => b.dataset.path);
  $('choice-done').disabled = true;
  try {
    await api('/api/prefs', { folders });
    state.navigated = true;
    await show();
  } catch (e) {
    $('choice-status').textContent = e.message;
  } finally {
    $('choice-done').disabled = false;
  }
}

$('choice-add').addEventListener('click', () => addChoice(Trovia.call('chooseFolder', 'Choose a Library Folder')));
$('choice-add-typed').addEventListener('click', () => { addChoice($('choice-path').value.trim()); $('choice-path').value = ''; });
$('choice-path').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('choice-add-typed').click(); });
$('choice-done').addEventListener('click', finishChoice);
