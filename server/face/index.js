'use strict';
// The media library: folders chosen in the preferences, browsed with the
// thumbnails the server makes. The folder shown is kept in the address
// (#path=..., or the view: see views.js), so going back and reloading work
// as expected. What changes on disk shows as it changes.

for (const n of document.querySelectorAll('.native-only')) n.classList.toggle('hidden', !Trovia.present());
for (const n of document.querySelectorAll('.browser-only')) n.classList.toggle('hidden', Trovia.present());
// The folder list stays below the page's header, whatever its height.
new ResizeObserver(() => {
  document.documentElement.style.setProperty('--top', `${document.querySelector('header.top').offsetHeight}px`);
}).observe(document.querySelector('header.top'));
window.addEventListener('hashchange', () => { state.navigated = true; show(); });
show();
listen();
