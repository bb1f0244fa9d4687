'use strict';
// The slideshow's clock: the next picture comes a pace after the one shown
// has loaded (or failed), so a slow picture still shows for the whole pace.
// The pace is the person's, kept in the browser; what "next" means is the
// page's.

const SLIDE_PACES = [3, 5, 10];
const slidePace = {
  // Seconds a picture; any stored value up to a minute is taken as it is.
  get seconds() {
    const s = Number(localStorage.getItem('viewer.pace'));
    return s > 0 && s <= 60 ? s : 5;
  },
  set seconds(s) { localStorage.setItem('viewer.pace', String(s)); },
};

class Slideshow {
  // `advance()` shows the next picture; `loaded()` says whether the one
  // shown has loaded.
  constructor({ advance, loaded }) {
    this.advance = advance;
    this.loaded = loaded;
    this.running = false;
    this.paused = false;
    this.timer = null;
  }

  start() {
    this.running = true;
    this.paused = false;
    this.shown();
  }

  end() {
    clearTimeout(this.timer);
    this.running = false;
    this.paused = false;
  }

  togglePause() {
    this.paused = !this.paused;
    clearTimeout(this.timer);
    if (!this.paused) this.shown();
  }

  // Another picture is on its way (the person moved on): its pace starts
  // once it has loaded.
  hold() { clearTimeout(this.timer); }

  // The picture shown has loaded, or its pace is asked again (a new pace).
  shown() {
    clearTimeout(this.timer);
    if (!this.running || this.paused || !this.loaded()) return;
    this.timer = setTimeout(() => {
      if (this.running && !this.paused) this.advance();
    }, slidePace.seconds * 1000);
  }
}

window.Slideshow = Slideshow;
window.slidePace = slidePace;
window.SLIDE_PACES = SLIDE_PACES;
