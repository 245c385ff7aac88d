// The three theme choices, their resolution to "light" or "dark" on the root
// element, and their persistence (local storage at once, the server unless
// told not to).
import { saveConfig } from "./api.js";
import { storageGet, storageSet } from "./util.js";

export const THEME_KEY = "quillmarsh.theme";
export const THEMES = ["dark", "light", "system"];

const lightQuery = window.matchMedia ? window.matchMedia("(prefers-color-scheme: light)") : null;
const changeListeners = [];
let current = "dark";

export function normalizeTheme(choice) {
  return THEMES.includes(choice) ? choice : "dark";
}

export function storedTheme() {
  return normalizeTheme(storageGet(THEME_KEY));
}

export function currentTheme() {
  return current;
}

export function onThemeChange(fn) {
  changeListeners.push(fn);
}

function resolve(choice) {
  if (choice === "system") return lightQuery && lightQuery.matches ? "light" : "dark";
  return choice;
}

export function applyTheme(choice, { save = true } = {}) {
  current = normalizeTheme(choice);
  document.documentElement.setAttribute("data-theme", resolve(current));
  storageSet(THEME_KEY, current); // refused: the theme still applies for this page
  if (save) saveConfig({ theme: current }).catch(() => {});
  for (const fn of changeListeners) fn(current);
}

if (lightQuery) {
  lightQuery.addEventListener("change", () => {
    if (current === "system") applyTheme("system", { save: false });
  });
}
