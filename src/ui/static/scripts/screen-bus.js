// Who draws the toolbar of each screen, and who wants to hear about screen
// changes. The toolbar is rebuilt on every navigation by the renderer of the
// screen being shown.

const renderers = new Map();
const listeners = [];

export function registerToolbar(screen, render) {
  renderers.set(screen, render);
}

export function renderToolbar(screen, container) {
  container.replaceChildren();
  const render = renderers.get(screen);
  if (render) render(container);
}

export function onScreenChange(fn) {
  listeners.push(fn);
}

// One failing listener is logged and does not keep the others from hearing.
export function emitScreenChange(screen) {
  for (const fn of listeners) {
    try {
      fn(screen);
    } catch (err) {
      console.error("screen-change listener failed:", err);
    }
  }
}
