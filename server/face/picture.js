'use strict';
// A picture in the viewer, zoomed and panned. At "fit" the whole picture
// shows in its stage; zooming in enlarges it around a point (the stage's
// centre for keys, the pointer for the wheel and pinch), and panning moves
// it within the stage. The picture is asked for at the size the screen
// shows it: the server's view at 1280 px first, then, as the zoom grows, a
// sharper one: the original file where the browser decodes it and it is no
// larger than ORIGINAL_MAX px, else the server's view of the size needed,
// up to the picture's own pixels and never more than VIEW_PIXELS pixels
// (a 4096 px square; a panorama's longer side may pass 4096 px). Zoomed
// past that largest view, the part of the picture the stage shows is asked
// for at the screen's scale (a region of the server's view, on a grid so
// that small pans reuse it) and laid over the picture, sharp at any zoom.
// So a huge picture is never decoded whole at once for the viewer.

const ORIGINAL_MAX = 4096;
const VIEW_PIXELS = 4096 * 4096;
// The sizes asked of the server: few, so that the server's cache keeps few.
const VIEW_STEPS = [1280, 2048, 3072, 4096, 6144, 8192, 12288, 16384];
const VIEW_ROUND = 256;
const ZOOM_STEP = 1.25;
// Parts are cut on a grid of this many pixels of their scale.
const PART_GRID = 512;
// How far past its own pixels a picture may be enlarged.
const OVERZOOM = 4;
// Image types the browser decodes itself.
const BROWSER_TYPES = new Set(['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'image/bmp', 'image/avif']);

class PictureView {
  // `stage`: the element the picture is shown in; `img`: the picture.
  // `onZoom(zoom)` is told each change of zoom (1 is fit).
  constructor(stage, img, onZoom = () => {}) {
    this.stage = stage;
    this.img = img;
    this.onZoom = onZoom;
    this.source = null;
    this.zoom = 1;
    this.x = 0;
    this.y = 0;
    this.pointers = new Map();
    this.timer = null;
    this.partTimer = null;
    // The sharp part laid over the picture, and what it shows.
    this.part = document.createElement('img');
    this.part.className = 'picture-part';
    this.part.alt = '';
    this.part.setAttribute('aria-hidden', 'true');
    Object.assign(this.part.style, { position: 'absolute', left: '0', top: '0', pointerEvents: 'none', display: 'none', maxWidth: 'none', maxHeight: 'none' });
    this.partShown = null;
    if (getComputedStyle(stage).position === 'static') stage.style.position = 'relative';
    stage.append(this.part);
    this.watchInput();
    new ResizeObserver(() => this.layout()).observe(stage);
  }

  // Shows a picture. `source`: { view(size) → URL of the server's view of
  // that size, file → URL of the original or null, mime, width and
  // height → the original's pixels once known (a page has none), page }.
  show(source) {
    this.source = source;
    this.zoom = 1;
    this.x = 0;
    this.y = 0;
    this.loaded = VIEW_STEPS[0];
    this.aspect = null;
    // The picture before this one stays in the element until this one has
    // loaded: nothing is measured until then.
    this.ready = false;
    clearTimeout(this.timer);
    this.token = (this.token || 0) + 1;
    for (const p of ['width', 'height', 'maxWidth', 'maxHeight']) this.img.style[p] = '';
    this.img.style.transform = '';
    this.img.src = source.view(VIEW_STEPS[0]);
    this.hidePart();
    this.onZoom(1);
  }

  clear() {
    this.source = null;
    this.token = (this.token || 0) + 1;
    this.img.removeAttribute('src');
    this.hidePart();
  }

  hidePart() {
    clearTimeout(this.partTimer);
    this.partShown = null;
    this.part.style.display = 'none';
    this.part.removeAttribute('src');
  }

  get zoomed() { return this.source !== null && this.zoom > 1.001; }

  // The picture's own size once it is known (from the first view).
  measured() {
    if (!this.ready || !this.img.naturalWidth || !this.img.naturalHeight) return false;
    if (!this.aspect) {
      this.aspect = this.img.naturalWidth / this.img.naturalHeight;
      // A view smaller than asked for is the picture's own size: the
      // server does not enlarge pictures.
      const { naturalWidth: w, naturalHeight: h } = this.img;
      if (!this.source.width && !this.source.page && Math.max(w, h) < VIEW_STEPS[0]) Object.assign(this.source, { width: w, height: h });
      this.loaded = Math.max(w, h);
    }
    return true;
  }

  // The picture's size on the screen at fit: as large as the stage allows,
  // never larger than its own pixels (a page has none of its own: it fills
  // the stage).
  fitSize() {
    const w = this.stage.clientWidth;
    const h = this.stage.clientHeight;
    let fw = w;
    let fh = w / this.aspect;
    if (fh > h) { fh = h; fw = h * this.aspect; }
    const long = this.own();
    if (long) {
      const own = this.aspect >= 1 ? long : long * this.aspect;
      if (fw > own) { fh *= own / fw; fw = own; }
    }
    return { fw, fh };
  }

  // The largest zoom: the picture's pixels OVERZOOM times over (a page's:
  // those of its largest view).
  maxZoom() {
    const { fw, fh } = this.fitSize();
    const long = this.own() || this.largest();
    return Math.max(1, Math.min(32, (long * OVERZOOM) / Math.max(fw, fh)));
  }

  // The zoom as people read it: 100 % is one of the picture's pixels to one
  // of the screen's (a page: 100 % is its fit).
  percent() {
    if (!this.source || !this.aspect) return 100;
    const own = this.own();
    if (!own) return Math.round(this.zoom * 100);
    const { fw, fh } = this.fitSize();
    return Math.round((Math.max(fw, fh) * this.zoom * (window.devicePixelRatio || 1) * 100) / own);
  }

  // The original's longer side, once known.
  own() { return this.source.width ? Math.max(this.source.width, this.source.height) : 0; }

  // The longest side a view of the picture may have: its own pixels, and
  // no more than VIEW_PIXELS in all.
  largest() {
    const { width: w, height: h } = this.source;
    if (w > 0 && h > 0) return Math.floor(Math.max(w, h) * Math.min(1, Math.sqrt(VIEW_PIXELS / (w * h))));
    const ratio = this.aspect ? Math.min(this.aspect, 1 / this.aspect) : 1;
    return Math.floor(Math.sqrt(VIEW_PIXELS / ratio));
  }

  layout() {
    if (!this.source || !this.measured()) return;
    const { fw, fh } = this.fitSize();
    const w = fw * this.zoom;
    const h = fh * this.zoom;
    // The picture keeps to the stage: no edge comes inside it while the
    // picture is larger, and a smaller one stays in its middle.
    const sx = Math.max(0, (w - this.stage.clientWidth) / 2);
    const sy = Math.max(0, (h - this.stage.clientHeight) / 2);
    this.x = Math.min(sx, Math.max(-sx, this.x));
    this.y = Math.min(sy, Math.max(-sy, this.y));
    this.img.style.maxWidth = 'none';
    this.img.style.maxHeight = 'none';
    this.img.style.width = `${w}px`;
    this.img.style.height = `${h}px`;
    this.img.style.transform = `translate(${this.x}px, ${this.y}px)`;
    this.stage.classList.toggle('zoomed', this.zoomed);
    this.onZoom(this.zoom);
    const need = Math.ceil(Math.max(w, h) * (window.devicePixelRatio || 1));
    this.sharpenSoon(need);
    this.placePart();
    this.partSoon(need);
  }

  // Where the picture's top left corner is in the stage, and its size.
  placed() {
    const { fw, fh } = this.fitSize();
    const w = fw * this.zoom;
    const h = fh * this.zoom;
    return { left: this.stage.clientWidth / 2 + this.x - w / 2, top: this.stage.clientHeight / 2 + this.y - h / 2, w, h };
  }

  // Lays the part shown over the picture where it belongs.
  placePart() {
    const p = this.partShown;
    if (!p) return;
    const { left, top, w } = this.placed();
    const k = w / p.wholeWidth;
    Object.assign(this.part.style, {
      display: '', left: `${left + p.x * k}px`, top: `${top + p.y * k}px`, width: `${p.w * k}px`, height: `${p.h * k}px`,
    });
  }

  // Once the zoom and pan have rested a moment: the part of the picture
  // the stage shows at the screen's scale, where the largest view is not
  // sharp enough for `need` pixels; else no part.
  partSoon(need) {
    clearTimeout(this.partTimer);
    const source = this.source;
    const own = this.own();
    const largest = this.largest();
    if (!source.region || !own || own <= largest || need <= largest * 1.05) {
      if (this.partShown) this.hidePart();
      return;
    }
    this.partTimer = setTimeout(() => this.askPart(need), 150);
  }

  askPart(need) {
    const source = this.source;
    if (!source) return;
    const own = this.own();
    // The scale: the smallest step that covers the need, at most the
    // picture's own pixels.
    const side = Math.min(own, VIEW_STEPS.find((s) => s >= need) || Math.ceil(need / VIEW_ROUND) * VIEW_ROUND);
    const wholeWidth = Math.round((source.width * side) / own);
    const wholeHeight = Math.round((source.height * side) / own);
    const { left, top, w } = this.placed();
    const k = wholeWidth / w; // the part's pixels per screen pixel
    const grid = (v, up) => (up ? Math.ceil(v / PART_GRID) : Math.floor(v / PART_GRID)) * PART_GRID;
    const x0 = Math.max(0, grid(-left * k, false));
    const y0 = Math.max(0, grid(-top * k, false));
    const x1 = Math.min(wholeWidth, grid((this.stage.clientWidth - left) * k, true));
    const y1 = Math.min(wholeHeight, grid((this.stage.clientHeight - top) * k, true));
    if (x1 <= x0 || y1 <= y0 || (x1 - x0) * (y1 - y0) > VIEW_PIXELS) return;
    const p = this.partShown;
    if (p && p.wholeWidth === wholeWidth && p.x <= x0 && p.y <= y0 && p.x + p.w >= x1 && p.y + p.h >= y1) return;
    const want = { wholeWidth, x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
    const url = source.region(side, want.x, want.y, want.w, want.h);
    const token = this.token;
    const next = new Image();
    next.onload = () => {
      if (token !== this.token || !this.zoomed) return;
      this.part.src = url;
      this.partShown = want;
      this.placePart();
    };
    next.src = url;
  }

  // Zooms to `zoom` keeping the point (cx, cy) of the stage, from its
  // centre, where it is.
  zoomTo(zoom, cx = 0, cy = 0) {
    if (!this.source || !this.measured()) return;
    const z = Math.min(this.maxZoom(), Math.max(1, zoom));
    const k = z / this.zoom;
    this.x = cx - (cx - this.x) * k;
    this.y = cy - (cy - this.y) * k;
    this.zoom = z;
    this.layout();
  }

  zoomBy(factor, cx, cy) { this.zoomTo(this.zoom * factor, cx, cy); }
  zoomIn() { this.zoomBy(ZOOM_STEP); }
  zoomOut() { this.zoomBy(1 / ZOOM_STEP); }
  fit() { this.zoomTo(1); }

  // Moves the picture by (dx, dy) pixels; says whether it moved.
  pan(dx, dy) {
    const { x, y } = this;
    this.x += dx;
    this.y += dy;
    this.layout();
    return x !== this.x || y !== this.y;
  }

  // A tenth of the stage, for the arrow keys.
  panStep() { return Math.max(40, Math.round(Math.min(this.stage.clientWidth, this.stage.clientHeight) / 10)); }

  // A sharper picture once the zoom has rested a moment: the smallest
  // step that covers `need` pixels, loaded aside and put in place whole.
  sharpenSoon(need) {
    clearTimeout(this.timer);
    if (need <= this.loaded * 1.05 || this.loaded >= this.largest()) return;
    this.timer = setTimeout(() => this.sharpen(need), 120);
  }

  sharpen(need) {
    const source = this.source;
    if (!source) return;
    const { width: w, height: h } = source;
    const largest = this.largest();
    // The original, when the browser reads it and it is small enough;
    // else the server's view of the step needed, or of the picture's
    // largest where the step is past it.
    const original = source.file && BROWSER_TYPES.has(source.mime) && w > 0
      && Math.max(w, h) <= ORIGINAL_MAX && w * h <= VIEW_PIXELS;
    const step = VIEW_STEPS.find((s) => s >= need) || VIEW_STEPS[VIEW_STEPS.length - 1];
    const size = original ? Math.max(w, h) : Math.min(step, largest);
    if (size <= this.loaded) return;
    const url = original ? source.file : source.view(step < largest ? step : Math.ceil(largest / VIEW_ROUND) * VIEW_ROUND);
    const token = this.token;
    this.loaded = size;
    const next = new Image();
    next.onload = () => { if (token === this.token) this.img.src = url; };
    next.src = url;
  }

  // The wheel with Ctrl (and a touchpad's pinch, which the browser gives
  // as such) zooms at the pointer; the plain wheel pans a zoomed picture.
  // A drag pans; two fingers pinch.
  watchInput() {
    const centre = (e) => {
      const r = this.stage.getBoundingClientRect();
      return [e.clientX - r.left - r.width / 2, e.clientY - r.top - r.height / 2];
    };
    this.stage.addEventListener('wheel', (e) => {
      if (!this.source) return;
      if (e.ctrlKey) {
        e.preventDefault();
        this.zoomBy(Math.exp(-e.deltaY * 0.0025), ...centre(e));
      } else if (this.zoomed) {
        e.preventDefault();
        this.pan(-e.deltaX, -e.deltaY);
      }
    }, { passive: false });
    this.img.addEventListener('load', () => {
      if (!this.source) return;
      this.ready = true;
      this.layout();
    });
    this.img.addEventListener('dragstart', (e) => e.preventDefault());
    // A double click zooms in at the pointer, or back to the fit.
    this.stage.addEventListener('dblclick', (e) => {
      if (!this.source) return;
      if (this.zoomed) this.fit(); else this.zoomTo(2.5, ...centre(e));
    });
    this.stage.addEventListener('pointerdown', (e) => {
      if (!this.source) return;
      this.dragged = false;
      this.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
      this.stage.setPointerCapture(e.pointerId);
      this.pinch = this.pointers.size === 2 ? this.spread() : null;
    });
    this.stage.addEventListener('pointermove', (e) => {
      const was = this.pointers.get(e.pointerId);
      if (!was) return;
      const now = { x: e.clientX, y: e.clientY };
      this.pointers.set(e.pointerId, now);
      if (this.pointers.size === 2 && this.pinch) {
        const spread = this.spread();
        this.zoomBy(spread.d / this.pinch.d, ...centre({ clientX: spread.x, clientY: spread.y }));
        this.pinch = spread;
        this.dragged = true;
      } else if (this.pointers.size === 1 && this.zoomed) {
        if (this.pan(now.x - was.x, now.y - was.y)) this.dragged = true;
      }
    });
    const up = (e) => { this.pointers.delete(e.pointerId); this.pinch = null; };
    this.stage.addEventListener('pointerup', up);
    this.stage.addEventListener('pointercancel', up);
  }

  // The two pointers' distance and middle.
  spread() {
    const [a, b] = [...this.pointers.values()];
    return { d: Math.max(1, Math.hypot(a.x - b.x, a.y - b.y)), x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
  }
}

window.PictureView = PictureView;
