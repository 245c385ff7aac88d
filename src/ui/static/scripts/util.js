// Small helpers every screen shares: elements, number and time formatting,
// toasts, dropdown menus, push results, desktop detection and export saving.

export const $ = (id) => document.getElementById(id);

// el("button", {class: "btn", onclick: fn}, "text", child...)
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") {
      node.addEventListener(key.slice(2), value);
    } else if (key === "class") {
      node.className = value;
    } else if (key === "text") {
      node.textContent = value;
    } else {
      node.setAttribute(key, value === true ? "" : String(value));
    }
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

const grouping = new Intl.NumberFormat("en-US");
const wholeGrouping = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

function isNumber(n) {
  return typeof n === "number" && Number.isFinite(n);
}

export function formatNumber(n) {
  return isNumber(n) ? grouping.format(n) : "—";
}

export function formatRate(rate) {
  return isNumber(rate) ? `${wholeGrouping.format(Math.round(rate))}/s` : "—";
}

// A part as a share of parsed: two decimals below one per cent, where one
// decimal would round small but real counts down to 0.0%.
export function formatShare(part, parsed) {
  if (!isNumber(parsed) || parsed === 0 || !isNumber(part)) return "—";
  const ratio = part / parsed;
  return `${(ratio * 100).toFixed(ratio < 0.01 ? 2 : 1)}%`;
}

// The clock part of an RFC 3339 time as written: hours, minutes, seconds and
// up to three fraction digits.
export function formatClock(at) {
  const m = /T(\d{2}:\d{2}:\d{2})(\.\d{1,3})?/.exec(String(at ?? ""));
  return m ? m[1] + (m[2] ?? "") : "—";
}

// Left and right arrows move between the tabs of a tab list.
export function tabKeys(ev) {
  if (ev.key !== "ArrowRight" && ev.key !== "ArrowLeft") return;
  const tabs = [...ev.currentTarget.querySelectorAll('[role="tab"]')];
  const at = tabs.indexOf(document.activeElement);
  if (at < 0) return;
  ev.preventDefault();
  const next = tabs[(at + (ev.key === "ArrowRight" ? 1 : -1) + tabs.length) % tabs.length];
  next.focus();
  next.click();
}

// ---- toasts ----------------------------------------------------------------

export const TOAST_MS = 5000;

export function toast(message, { error = false } = {}) {
  const box = $("toasts");
  if (!box) return null;
  const item = el("div", { class: error ? "toast toast-err" : "toast toast-ok", role: error ? "alert" : "status" },
    String(message));
  box.append(item);
  setTimeout(() => item.remove(), TOAST_MS);
  return item;
}

export function errorText(err) {
  return err && err.message ? err.message : String(err);
}

export function toastError(err) {
  return toast(errorText(err), { error: true });
}

// ---- dropdown menus --------------------------------------------------------

const openMenus = new Set();

export function closeMenus(except) {
  for (const m of [...openMenus]) {
    if (m !== except) m.close();
  }
}

document.addEventListener("click", (ev) => {
  for (const m of [...openMenus]) {
    if (!m.root.contains(ev.target)) m.close();
  }
});
document.addEventListener("keydown", (ev) => {
  if (ev.key === "Escape" && openMenus.size) {
    const m = [...openMenus][0];
    m.close();
    m.button.focus();
  }
});

// A toolbar menu: a button that opens a list of items below it.
// items: [{label, onSelect}] or a function filling the menu when it opens
// (fill(menu) may be async and calls menu.setItems). enabled() decides
// whether the button works at all.
export function dropdown(label, { items = [], enabled = () => true, fill = null, id } = {}) {
  const button = el("button", { type: "button", class: "btn", "aria-haspopup": "menu", "aria-expanded": "false", id },
    label);
  const list = el("div", { class: "menu", role: "menu", hidden: true });
  const root = el("div", { class: "menu-wrap" }, button, list);
  const menu = {
    root, button, list,
    isOpen: () => !list.hidden,
    setItems(entries) {
      list.replaceChildren(...entries.map((it) => {
        const item = el("button", { type: "button", class: "menu-item", role: "menuitem", tabindex: "-1",
          disabled: it.disabled || undefined }, it.label);
        item.addEventListener("click", (ev) => {
          ev.stopPropagation();
          menu.close();
          if (!it.disabled && it.onSelect) it.onSelect();
        });
        return item;
      }));
    },
    refresh() {
      const ok = enabled();
      button.disabled = !ok;
      if (!ok) menu.close();
    },
    async open() {
      if (!enabled()) return;
      closeMenus(menu);
      if (fill && (await fill(menu)) === false) return;
      list.hidden = false;
      button.setAttribute("aria-expanded", "true");
      openMenus.add(menu);
      const first = list.querySelector(".menu-item:not([disabled])");
      if (first) first.focus();
    },
    close() {
      list.hidden = true;
      button.setAttribute("aria-expanded", "false");
      openMenus.delete(menu);
    },
  };
  menu.setItems(items);
  button.addEventListener("click", (ev) => {
    ev.stopPropagation();
    if (menu.isOpen()) menu.close();
    else menu.open();
  });
  list.addEventListener("keydown", (ev) => {
    const entries = [...list.querySelectorAll(".menu-item:not([disabled])")];
    const at = entries.indexOf(document.activeElement);
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      const step = ev.key === "ArrowDown" ? 1 : -1;
      const next = entries[(at + step + entries.length) % entries.length];
      if (next) next.focus();
    } else if (ev.key === "Tab") {
      menu.close();
    }
  });
  menu.refresh();
  return menu;
}

export function separator() {
  return el("span", { class: "tb-sep", role: "separator", "aria-orientation": "vertical" });
}

export function spacer() {
  return el("span", { class: "tb-fill" });
}

// ---- push results ----------------------------------------------------------

const PUSH_TARGETS = [["Splunk", ["splunk"]], ["Elastic", ["elastic"]], ["Both", ["splunk", "elastic"]]];

// A toolbar menu of the push targets; send(targets) makes the push.
export function pushMenu(label, { id, enabled, send }) {
  return dropdown(label, {
    id,
    enabled,
    items: PUSH_TARGETS.map(([name, targets]) => ({ label: name, onSelect: () => send(targets) })),
  });
}

export function pushSummary(result) {
  const parts = [];
  let failed = false;
  for (const [key, name] of [["splunk", "Splunk"], ["elastic", "Elastic"]]) {
    const t = result ? result[key] : undefined;
    if (!t) continue;
    let text = `${name}: ${t.sent ?? 0}↑ ${t.failed ?? 0}✗`;
    if (t.error) {
      text += ` (${t.error})`;
      failed = true;
    }
    parts.push(text);
  }
  return { text: parts.length ? parts.join(" · ") : "Pushed.", error: failed };
}

// One push at a time per screen: a second request while the first runs is
// ignored rather than queued, so an impatient double click sends once.
export function makePusher() {
  let busy = false;
  return async function push(call) {
    if (busy) return false;
    busy = true;
    try {
      toast("Pushing…");
      const summary = pushSummary(await call());
      toast(summary.text, { error: summary.error });
    } catch (err) {
      toastError(err);
    } finally {
      busy = false;
    }
    return true;
  };
}

// ---- desktop shell ---------------------------------------------------------

export function isDesktop() {
  return typeof window !== "undefined" && window.__quillmarsh_bridge !== undefined &&
    window.__quillmarsh_bridge !== null;
}

let shellPromise = null;

// The window shell's scripting module, or null in the browser or when it
// cannot be loaded.
export function loadShell() {
  if (!isDesktop()) return Promise.resolve(null);
  if (!shellPromise) {
    shellPromise = import("/qm-shell/runtime.js").catch((err) => {
      console.warn("desktop shell module unavailable:", errorText(err));
      return null;
    });
  }
  return shellPromise;
}

export const EXPORT_DIR_KEY = "quillmarsh.export_dir";

// The directory to offer next time: everything before the last separator,
// "/" for a file in the root, and a bare drive completed to its root.
export function exportDirOf(path) {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut < 0) return "";
  let dir = path.slice(0, cut);
  if (dir === "") dir = path[cut] === "\\" ? "\\" : "/";
  if (/^[A-Za-z]:$/.test(dir)) dir += "\\";
  return dir;
}

function toBytes(content) {
  if (content instanceof Uint8Array) return content;
  if (content instanceof ArrayBuffer) return new Uint8Array(content);
  return new TextEncoder().encode(String(content));
}

export function base64Encode(bytes) {
  let out = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    out += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
  }
  return btoa(out);
}

// Local storage that may be refused (private windows, a full quota): a read
// gives null, a write is dropped.
export function storageGet(key) {
  try { return localStorage.getItem(key); } catch { return null; }
}

export function storageSet(key, value) {
  try { localStorage.setItem(key, value); } catch { /* storage full or refused */ }
}

function browserDownload(filename, bytes, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = el("a", { href: url, download: filename, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// Saves export content: a download in the browser, the window's save dialog
// and export service in the desktop. Failures become toasts; cancelling is
// silent. Resolves to the saved path in the desktop, "" otherwise.
export async function saveExport({ filename, content, type = "text/plain", title = "Export", filter }) {
  const bytes = toBytes(content);
  const shell = await loadShell();
  if (!shell) {
    browserDownload(filename, bytes, type);
    return "";
  }
  let path;
  try {
    const options = {
      filename,
      title,
      buttonText: "Save",
      canCreateDirectories: true,
      filters: filter ? [filter] : [],
    };
    const dir = storageGet(EXPORT_DIR_KEY);
    if (dir) options.directory = dir;
    path = await shell.SaveFileDialog(options);
  } catch (err) {
    toastError(err);
    return "";
  }
  if (!path) return "";
  try {
    await shell.WriteFile(path, base64Encode(bytes));
  } catch (err) {
    toastError(err);
    return "";
  }
  const dir = exportDirOf(path);
  if (dir) storageSet(EXPORT_DIR_KEY, dir);
  toast(`Saved to ${path}`);
  try {
    await shell.RevealPath(path);
  } catch {
    // The file is written; not being able to show it changes nothing.
  }
  return path;
}

// Opens a link outside the page: the system browser in the desktop, a new
// tab otherwise.
export async function openExternal(url) {
  const shell = await loadShell();
  if (shell && typeof shell.OpenURL === "function") {
    try {
      await shell.OpenURL(url);
      return;
    } catch {
      // fall through to a new window
    }
  }
  window.open(url, "_blank", "noopener");
}
