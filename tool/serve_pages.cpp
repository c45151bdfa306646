// The pages of rivlet serve (see serve_pages.h): plain HTML, CSS and
// JavaScript, with no build step and no framework.
#include "serve_pages.h"

namespace {

// Both pages link to this sheet, so a changed selector can affect either. The ids and classes are
// shared with the HTML pieces below and with SCRIPT: describe() toggles the class "on" that turns
// the Live button red. In #stage, touch-action: pan-y leaves vertical drags to the browser for
// scrolling, while sideways drags still reach the touchmove handler that steps through frames. The
// full-width flex basis of #seek gives the slider a row of its own above the buttons, and
// tabular-nums stops the time and frame number from shifting as their digits change.
const char STYLE[] = R"css(
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.4 system-ui, sans-serif; background: #111; color: #eee; }
a { color: #9cf; }
header { padding: 10px 14px; display: flex; gap: 14px; align-items: baseline; flex-wrap: wrap; }
h1 { font-size: 18px; margin: 0; word-break: break-all; }
ul.movies { list-style: none; margin: 0; padding: 0 10px 20px; display: grid; gap: 10px;
  grid-template-columns: repeat(auto-fill, minmax(240px, 1fr)); }
ul.movies a { display: block; text-decoration: none; color: inherit; background: #222; border-radius: 6px;
  overflow: hidden; }
ul.movies img { display: block; width: 100%; aspect-ratio: 4 / 3; object-fit: cover; background: #000; }
ul.movies .name { display: block; padding: 6px 8px 0; word-break: break-all; }
ul.movies .facts { display: block; padding: 0 8px 8px; color: #aaa; font-size: 13px; }
li.none { color: #aaa; padding: 10px; }
#stage { display: flex; justify-content: center; background: #000; touch-action: pan-y; user-select: none; }
#frame { display: block; max-width: 100%; max-height: 78vh; }
#controls { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; padding: 8px 12px; }
#controls button, #controls select { font: inherit; padding: 6px 12px; min-width: 44px; min-height: 40px;
  background: #333; color: #eee; border: 1px solid #555; border-radius: 5px; }
#controls button.on { background: #a22; border-color: #d44; }
#seek { flex: 1 1 100%; min-height: 30px; }
#time, #number { font-variant-numeric: tabular-nums; color: #ccc; }
.note { padding: 0 12px 10px; color: #fc6; }
)css";

// Stops inside an open span, so the folder text that follows lands in the header beside the
// heading. LIST_MIDDLE has to come after it to close the span.
const char LIST_HEAD[] = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Movies</title><link rel="stylesheet" href="/style.css"></head>
<body><header><h1>Movies</h1><span>)html";

// Leaves the ul open for the rows, which therefore need to be li elements. STYLE expects a link in
// each movie row, with an img and the classes name and facts inside it, and has li.none for a row
// that is only a message.
const char LIST_MIDDLE[] = R"html(</span></header>
<ul class="movies">
)html";

// Closes what LIST_MIDDLE and LIST_HEAD left open. With no rows at all the list is simply empty
// and the page is still complete.
const char LIST_TAIL[] = R"html(</ul></body></html>
)html";

// Stops inside the title element, where a browser reads tags as plain text but still decodes
// character references.
const char PLAYER_HEAD[] = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)html";

// Ends the title element and stops inside the h1, where the title goes a second time. The links
// start with a slash because a movie's name may contain folders: a relative address would resolve
// against the player page's own path and change with its depth.
const char PLAYER_MIDDLE[] = R"html(</title><link rel="stylesheet" href="/style.css"></head>
<body>
<header><a href="/">All movies</a><h1 id="title">)html";

// SCRIPT looks these elements up by id and uses them without a null check, so a renamed or removed
// id stops the player while it sets up. The speed options must agree with the list [1, 2, 4, 8] in
// the keydown handler, which finds its place by the current value. The slider starts with a range
// of 0 to 0 until describe() sets its maximum to the last frame. The piece stops inside a script
// element of type application/json, which the browser keeps as text and does not run.
const char PLAYER_INFO[] = R"html(</h1></header>
<div id="stage"><img id="frame" alt=""></div>
<div id="controls">
  <input id="seek" type="range" min="0" max="0" value="0" aria-label="Frame">
  <button id="back" title="One frame back (left arrow)">&#9664;&#9646;</button>
  <button id="play" title="Play or pause (space)">Pause</button>
  <button id="forward" title="One frame on (right arrow)">&#9646;&#9654;</button>
  <select id="speed" title="Speed (up and down arrows)">
    <option value="1">1&times;</option><option value="2">2&times;</option>
    <option value="4">4&times;</option><option value="8">8&times;</option>
  </select>
  <button id="live" title="Follow the newest frame" hidden>Live</button>
  <span id="time"></span><span id="number"></span>
</div>
<p class="note" id="audio" hidden>This movie has sound; the player shows its pictures only.</p>
<p class="note" id="state" hidden></p>
<script id="info" type="application/json">)html";

// The player script comes last because it runs as soon as the parser reaches it: by then the
// controls and the JSON block exist. Loaded the same way from the head, its lookups would return
// null.
const char PLAYER_TAIL[] = R"html(</script>
<script src="/player.js"></script>
</body></html>
)html";

// tick() runs once per animation frame and shows only frames that load() has fetched. While
// playing, the target comes from elapsed time, not a counter, so slow loading skips frames instead
// of slowing the movie: at 25 frames a second and 4x, half a second after clockFrame 100 the
// target is 100 + 50 = 150. setSpeed() must restart the clock first, or time already played would
// count at the new speed. At the end of a growing movie the clock is held at the last frame, and
// play pauses once no frame has arrived for 3 seconds.
const char SCRIPT[] = R"js('use strict';
(function () {
  const info = JSON.parse(document.getElementById('info').textContent);
  const frame = document.getElementById('frame');
  const seek = document.getElementById('seek');
  const playButton = document.getElementById('play');
  const speedSelect = document.getElementById('speed');
  const liveButton = document.getElementById('live');
  const timeText = document.getElementById('time');
  const numberText = document.getElementById('number');
  const stateText = document.getElementById('state');
  const parts = String(info.rate).split('/').map(Number);
  const fps = parts[0] > 0 && parts[1] > 0 ? parts[0] / parts[1] : 25;
  const base = '/api/frames/' + info.name.split('/').map(encodeURIComponent).join('/') + '/';
  const infoUrl = '/api/movies/' + info.name.split('/').map(encodeURIComponent).join('/');

  let frames = info.frames;  // known so far
  let whole = info.whole;    // closed: it will not grow
  let grewAt = performance.now();
  let shown = -1;            // the frame on screen
  let want = 0;              // paused: the frame to put on screen
  let playing = false;
  let live = false;
  let speed = 1;
  let clockStart = 0, clockFrame = 0; // playing: frame clockFrame at clockStart
  let started = false;       // the clock runs from the first frame shown
  const cache = new Map();   // frame number: {url, ready, failed}
  let inFlight = 0;
  const MAX_IN_FLIGHT = 6;

  function clamp(n) { return Math.max(0, Math.min(frames - 1, n)); }

  function load(n) {
    if (n < 0 || n >= frames) return;
    const had = cache.get(n);
    if (had && !had.failed) return;
    const entry = {url: null, ready: false, failed: false};
    cache.set(n, entry);
    inFlight++;
    fetch(base + n, {credentials: 'same-origin'})
      .then(r => { if (!r.ok) throw new Error(String(r.status)); return r.blob(); })
      .then(b => {
        entry.url = URL.createObjectURL(b);
        const image = new Image();
        image.src = entry.url;
        return image.decode().catch(() => {});
      })
      .then(() => { entry.ready = entry.url !== null; })
      .catch(() => { entry.failed = true; })
      .finally(() => { inFlight--; });
  }

  function ready(n) { const e = cache.get(n); return e !== undefined && e.ready; }

  // The frames a play at this speed shows: every one at 1x, fewer when faster.
  function stride() { return Math.max(1, Math.round(fps * speed / 30)); }

  function fetchAhead(from) {
    const step = stride();
    const ahead = Math.min(120, Math.ceil(fps * speed * 2 / step));
    for (let i = 0, n = from; i < ahead && n < frames && inFlight < MAX_IN_FLIGHT; ++i, n += step) load(n);
  }

  function prune(around) {
    for (const [n, e] of cache) {
      // Those still on their way are left be: their address is yet to be used.
      if ((e.ready || e.failed) && n !== shown && (n < around - 60 || n > around + 400 || e.failed)) {
        if (e.url) URL.revokeObjectURL(e.url);
        cache.delete(n);
      }
    }
  }

  function clock(seconds) {
    const s = Math.max(0, seconds);
    const m = Math.floor(s / 60);
    const rest = s - 60 * m;
    return m + ':' + (rest < 10 ? '0' : '') + rest.toFixed(1);
  }

  function describe() {
    seek.max = String(Math.max(0, frames - 1));
    if (document.activeElement !== seek) seek.value = String(Math.max(0, shown));
    timeText.textContent = clock(Math.max(0, shown) / fps) + ' / ' + clock(frames / fps);
    numberText.textContent = 'frame ' + Math.max(0, shown) + ' of ' + frames;
    playButton.textContent = playing ? 'Pause' : 'Play';
    liveButton.classList.toggle('on', live);
    liveButton.hidden = whole;
    frame.dataset.frames = String(frames);
  }

  function show(n) {
    const e = cache.get(n);
    if (!e || !e.ready) return false;
    if (n !== shown) {
      frame.src = e.url;
      shown = n;
      frame.dataset.frame = String(n);
      describe();
    }
    return true;
  }

  function setClock(n) { clockFrame = n; clockStart = performance.now(); }

  function play() {
    if (frames === 0) return;
    live = false;
    if (whole && shown >= frames - 1) { want = 0; shown = -1; started = false; }
    playing = true;
    setClock(Math.max(0, shown));
    describe();
  }

  function pause() { playing = false; want = Math.max(0, shown); describe(); }

  function goTo(n) {
    playing = false;
    live = false;
    want = clamp(n);
    load(want);
    describe();
  }

  function step(d) { goTo((playing ? shown : want) + d); }

  function setSpeed(s) {
    if (playing) setClock(Math.max(0, shown));
    speed = s;
    speedSelect.value = String(s);
  }

  function tick() {
    const now = performance.now();
    if (frames > 0 && playing && !started) {
      load(want);
      if (show(want)) { started = true; setClock(want); }
    } else if (frames > 0 && playing) {
      const last = frames - 1;
      const target = Math.min(last, clockFrame + Math.floor((now - clockStart) / 1000 * fps * speed));
      // Late frames are skipped: the newest one ready between the shown one and the clock.
      for (let n = target; n > shown && n >= target - 240; --n) if (ready(n) && show(n)) break;
      load(target);
      fetchAhead(target + 1);
      if (target >= last && shown === last && (whole || now - grewAt > 3000)) pause();
      else if (target >= last && shown === last) setClock(last); // waits for the recording
    } else if (frames > 0) {
      if (live) want = frames - 1;
      load(want);
      show(want);
      fetchAhead(want + 1);
    }
    prune(Math.max(0, shown));
    requestAnimationFrame(tick);
  }

  function follow() {
    if (whole) return;
    fetch(infoUrl, {credentials: 'same-origin', cache: 'no-store'})
      .then(r => { if (!r.ok) throw new Error(String(r.status)); return r.json(); })
      .then(m => {
        if (m.frames > frames) grewAt = performance.now();
        frames = m.frames;
        whole = m.whole;
        stateText.hidden = true;
        describe();
      })
      .catch(() => { stateText.textContent = 'This movie is no longer there.'; stateText.hidden = false; })
      .finally(() => { if (!whole) setTimeout(follow, 500); });
  }

  function fromHash() {
    const m = /(?:^#|&)frame=(\d+)/.exec(location.hash);
    if (!m) return false;
    goTo(Number(m[1]));
    return true;
  }

  playButton.addEventListener('click', () => (playing ? pause() : play()));
  document.getElementById('back').addEventListener('click', () => step(-1));
  document.getElementById('forward').addEventListener('click', () => step(1));
  speedSelect.addEventListener('change', () => setSpeed(Number(speedSelect.value)));
  liveButton.addEventListener('click', () => { live = !live; playing = false; describe(); });
  seek.addEventListener('input', () => goTo(Number(seek.value)));
  window.addEventListener('hashchange', fromHash);
  document.addEventListener('keydown', e => {
    if (e.target === speedSelect || e.altKey || e.ctrlKey || e.metaKey) return;
    const second = Math.max(1, Math.round(fps));
    const speeds = [1, 2, 4, 8];
    const at = speeds.indexOf(speed);
    if (e.key === ' ') playing ? pause() : play();
    else if (e.key === 'ArrowLeft') step(e.shiftKey ? -second : -1);
    else if (e.key === 'ArrowRight') step(e.shiftKey ? second : 1);
    else if (e.key === 'ArrowUp') setSpeed(speeds[Math.min(3, at + 1)]);
    else if (e.key === 'ArrowDown') setSpeed(speeds[Math.max(0, at - 1)]);
    else if (e.key === 'Home') goTo(0);
    else if (e.key === 'End') goTo(frames - 1);
    else return;
    e.preventDefault();
  });
  // A tap plays or pauses; a swipe steps through the frames (left: on).
  const stage = document.getElementById('stage');
  let touch = null;
  stage.addEventListener('touchstart', e => {
    const t = e.changedTouches[0];
    touch = {x: t.clientX, y: t.clientY, from: playing ? shown : want};
  }, {passive: true});
  stage.addEventListener('touchmove', e => {
    if (!touch) return;
    const dx = e.changedTouches[0].clientX - touch.x;
    if (Math.abs(dx) > 12) goTo(touch.from - Math.round(dx / 12));
  }, {passive: true});
  stage.addEventListener('touchend', e => {
    if (!touch) return;
    const t = e.changedTouches[0];
    if (Math.abs(t.clientX - touch.x) < 10 && Math.abs(t.clientY - touch.y) < 10) playing ? pause() : play();
    touch = null;
    e.preventDefault();
  });
  stage.addEventListener('click', () => (playing ? pause() : play()));

  document.getElementById('audio').hidden = !info.audio;
  if (frames === 0 && whole) { stateText.textContent = 'This movie holds no frames.'; stateText.hidden = false; }
  if (!fromHash()) playing = true;
  describe();
  follow();
  requestAnimationFrame(tick);
})();
)js";

} // namespace

// Neither argument is escaped here: both go into the page as HTML. The caller must pass the folder
// already escaped as text, and the rows as finished markup.
std::string list_page_html(const std::string &folder, const std::string &rows)
{
    // The order is fixed, since each piece closes tags the one before left open. A folder "Trips"
    // ends up as the content of the span after the "Movies" heading.
    return std::string(LIST_HEAD) + folder + LIST_MIDDLE + rows + LIST_TAIL;
}

// The title must already be escaped for HTML. The info is a JSON object from which SCRIPT reads
// name, frames, whole, rate and audio. The rate is a fraction in text: "30000/1001" plays at about
// 29.97 frames a second, while a value without a positive denominator, such as "30", falls back to
// 25.
std::string player_page_html(const std::string &title, const std::string &info)
{
    return std::string(PLAYER_HEAD) + title + PLAYER_MIDDLE + title + PLAYER_INFO + info + PLAYER_TAIL;
}

// The text is the same whichever movie is played, because what differs comes from the page's JSON
// block. In the browser it keeps fetched frames as object URLs, which hold memory until revoked.
// prune() therefore drops loaded frames more than 60 behind or 400 ahead of the shown one: at
// frame 500 it keeps 440 to 900.
const char *player_js()
{
    // The array has static storage, so the pointer stays valid while the program runs and the
    // caller must not free it.
    return SCRIPT;
}

// The player and list pages both request this text as /style.css, so it has to be served under
// that path.
const char *style_css()
{
    // As with the script, only a pointer is returned: the length has to be found from the
    // terminating zero.
    return STYLE;
}
